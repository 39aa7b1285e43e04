/*
 * Keeps the known boards in one map behind a mutex and folds repeated sightings of a board into
 * one entry, matched by address first and by id second. A sighting goes through upsert_entry to
 * merge_enriched and merge_fields; the result of an enrichment joins at merge_enriched. Between
 * begin_update and end_update an address sits in a second set, which makes merges keep the stored
 * update fields and pruning spare the board. Enrichment runners take a slot in request_enrichment
 * and then call next_enrichment after each run until it returns nothing. Readers get copies, so no
 * pointer into the map leaves the lock.
 */
#include "discovery/registry.hpp"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <memory>

namespace tolvo::discovery {

RegistryHandle new_board_map() {
  return std::make_shared<Registry>();
}

namespace {

// What the enriched copy lacks comes from the stored record; a board being
// updated keeps or gives up its update fields by what the copy says.
board::Board merge_fields(const board::Board& existing, board::Board enriched) {
  if (enriched.board_type.empty()) {
    enriched.board_type = existing.board_type;
  }
  if (enriched.hostname.empty()) {
    enriched.hostname = existing.hostname;
  }
  if (enriched.firmware_version.empty()) {
    enriched.firmware_version = existing.firmware_version;
  }
  // The stored record decides whether an update is under way; the fresh copy only decides how it
  // goes on.
  if (board::is_being_updated(existing)) {
    // A failed read during an update is taken as a restart: stored progress of 40 of 100 stays,
    // and only the state changes to reconnecting.
    if (enriched.enrichment_status == board::EnrichmentStatus::failed) {
      enriched.update_state = "reconnecting";
      enriched.update_progress = existing.update_progress;
      enriched.update_available = false;
    } else if (enriched.enrichment_status == board::EnrichmentStatus::ok &&
               !enriched.update_available) {
      // The board answered and offers nothing more, so the update counts as over.
      enriched.update_state.reset();
      enriched.update_progress.reset();
    } else {
      // Either the board answered but still offers an update, or its read has neither succeeded
      // nor failed. The stored state stays and the offer is withheld while the update lasts.
      enriched.update_state = existing.update_state;
      enriched.update_progress = existing.update_progress;
      enriched.update_available = false;
    }
  }
  return enriched;
}

}  // namespace

board::Board merge_enriched(const board::Board& existing, board::Board enriched,
                            const UpdateSet& updates) {
  if (existing.ip.empty() || !updates.contains(existing.ip)) {
    return merge_fields(existing, std::move(enriched));
  }
  board::Board merged = merge_fields(existing, std::move(enriched));
  // These assignments must follow merge_fields, which may have reset or rewritten the same fields
  // from the fresh copy.
  merged.update_state = existing.update_state;
  merged.update_progress = existing.update_progress;
  merged.update_available = existing.update_available;
  merged.update_label = existing.update_label;
  merged.available_firmware = existing.available_firmware;
  merged.is_system_update = existing.is_system_update;
  return merged;
}

namespace {

// upsert_board, and whether the board's ip was stored before.
Registry::Stored upsert_entry(BoardMap& map, board::Board board, Clock::time_point now,
                              const UpdateSet& updates) {
  const auto merge = [&updates](const board::Board& existing, board::Board fresh) {
    return merge_enriched(existing, std::move(fresh), updates);
  };
  // The address goes first because two sources may give one board different ids; matching by id
  // alone would store it twice.
  if (!board.ip.empty()) {
    auto it = std::find_if(map.begin(), map.end(),
                           [&](const auto& kv) { return kv.second.board.ip == board.ip; });
    if (it != map.end()) {
      // A copy, since erasing the entry below would destroy the string that it->first refers to.
      std::string key = it->first;
      board::Board merged = merge(it->second.board, std::move(board));
      // A provisional key gives way to the first id without the prefix: an entry under "mdns-a"
      // sighted again as "b" moves to "b". Any other key stays, even if the new sighting has a
      // different id, so key and board.id can differ.
      if (key.starts_with("mdns-") && !merged.id.starts_with("mdns-")) {
        map.erase(it);
        key = merged.id;
      }
      // If the new key is already taken by another entry, that entry is replaced, not merged.
      map.insert_or_assign(key, BoardEntry{std::move(merged), now});
      return {std::move(key), true};
    }
  }
  // Reached when the sighting has no address or one not stored yet. A board known by id that
  // changed its address is merged here, and address_known is still false. The id is copied before
  // board is moved from.
  std::string key = board.id;
  if (auto it = map.find(key); it != map.end()) {
    it->second.board = merge(it->second.board, std::move(board));
    it->second.last_seen = now;
  } else {
    map.emplace(key, BoardEntry{std::move(board), now});
  }
  return {std::move(key), false};
}

}  // namespace

std::string upsert_board(BoardMap& map, board::Board board, Clock::time_point now,
                         const UpdateSet& updates) {
  return upsert_entry(map, std::move(board), now, updates).key;
}

// ---- Registry -------------------------------------------------------------------

BoardEntry* Registry::find_by_ip(std::string_view ip) {
  // The caller must hold mutex_, and the pointer is good only while it does. An empty ip would
  // match the first board without an address.
  for (auto& [key, entry] : boards_) {
    if (entry.board.ip == ip) {
      return &entry;
    }
  }
  return nullptr;
}

Registry::Stored Registry::upsert(board::Board board, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return upsert_entry(boards_, std::move(board), now, updates_);
}

void Registry::upsert_all(std::vector<board::Board> boards) {
  // Read once before taking the lock, so the whole batch shares one time.
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  for (board::Board& b : boards) {
    (void)upsert_board(boards_, std::move(b), now, updates_);
  }
}

std::vector<std::string> Registry::addresses() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [key, entry] : boards_) {
    if (!entry.board.ip.empty()) {
      out.push_back(entry.board.ip);
    }
  }
  return out;
}

std::optional<BoardEntry> Registry::entry(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (const auto it = boards_.find(key); it != boards_.end()) {
    return it->second;
  }
  return std::nullopt;
}

std::optional<board::Board> Registry::board(const std::string& key) {
  // entry takes the lock itself, so locking here as well would deadlock. The move empties only the
  // local copy.
  if (auto e = entry(key)) {
    return std::move(e->board);
  }
  return std::nullopt;
}

std::optional<BoardEntry> Registry::entry_at(std::string_view ip) {
  std::lock_guard lock(mutex_);
  if (const BoardEntry* e = find_by_ip(ip)) {
    return *e;
  }
  return std::nullopt;
}

std::vector<std::string> Registry::keys() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(boards_.size());
  for (const auto& [key, entry] : boards_) {
    out.push_back(key);
  }
  return out;
}

void Registry::merge_enriched_into(const std::string& key, board::Board enriched,
                                   std::optional<Clock::time_point> seen) {
  std::lock_guard lock(mutex_);
  const auto it = boards_.find(key);
  // The entry may have been pruned or moved to another key while the enrichment ran; its result is
  // then dropped, not stored anew.
  if (it != boards_.end()) {
    it->second.board = merge_enriched(it->second.board, std::move(enriched), updates_);
    // A newer sighting may have arrived during the read, so the time only moves forward.
    if (seen && *seen > it->second.last_seen) {
      it->second.last_seen = *seen;
    }
  }
}

bool Registry::request_enrichment(const std::string& key, std::size_t max_runners) {
  std::lock_guard lock(mutex_);
  auto& queue = enrichments_;
  if (auto it = queue.active.find(key); it != queue.active.end()) {
    // Its result may predate what was just announced: read it once more.
    it->second = true;
    return false;
  }
  if (queue.runners >= max_runners) {
    // With a limit of 2 and A and B running, C waits here; asking for C again adds nothing.
    if (std::find(queue.waiting.begin(), queue.waiting.end(), key) == queue.waiting.end()) {
      queue.waiting.push_back(key);
    }
    return false;
  }
  // The slot is taken before the runner starts, so a caller that gets true must run it and go on
  // to next_enrichment, or the slot is never freed.
  ++queue.runners;
  queue.active.emplace(key, false);
  return true;
}

std::optional<std::string> Registry::next_enrichment(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& queue = enrichments_;
  if (auto it = queue.active.find(key); it != queue.active.end() && it->second) {
    // The key stays active with its mark cleared, so a request during the second run can set it
    // again. Any number of requests during one run lead to a single repeat.
    it->second = false;
    return key;
  }
  queue.active.erase(key);
  if (queue.waiting.empty()) {
    // Finding the queue empty and giving up the slot happen under one hold of the lock, so no
    // request can queue behind a runner that is just leaving. When a key waits, the runner count
    // stays and the slot passes on.
    --queue.runners;
    return std::nullopt;
  }
  std::string next = std::move(queue.waiting.front());
  queue.waiting.pop_front();
  queue.active.emplace(next, false);
  return next;
}

EnrichmentCounts Registry::enrichment_counts() {
  std::lock_guard lock(mutex_);
  return {enrichments_.active.size(), enrichments_.waiting.size(), enrichments_.runners};
}

Registry::UpdateStart Registry::begin_update(const std::string& ip) {
  std::lock_guard lock(mutex_);
  BoardEntry* entry = find_by_ip(ip);
  // Checked before the insert, so an unknown address never stays marked as updating.
  if (entry == nullptr) {
    return UpdateStart::not_found;
  }
  // The insert is both test and mark: of two callers at once, only one gets started.
  if (!updates_.insert(ip).second) {
    return UpdateStart::already_running;
  }
  entry->board.update_state = "starting";
  entry->board.update_progress = board::UpdateProgress{0, 100};
  entry->board.update_available = false;
  return UpdateStart::started;
}

bool Registry::set_update_state(std::string_view ip, std::string_view state, std::uint32_t progress,
                                std::uint32_t total) {
  std::lock_guard lock(mutex_);
  BoardEntry* entry = find_by_ip(ip);
  if (entry == nullptr) {
    return false;
  }
  entry->board.update_state = std::string(state);
  entry->board.update_progress = board::UpdateProgress{progress, total};
  entry->board.update_available = false;
  return true;
}

board::UpdateProgress Registry::mark_reconnecting(std::string_view ip) {
  std::lock_guard lock(mutex_);
  board::UpdateProgress kept{0, 100};
  if (BoardEntry* entry = find_by_ip(ip)) {
    if (entry->board.update_progress) {
      kept = *entry->board.update_progress;
    }
    entry->board.update_state = "reconnecting";
    entry->board.update_progress = kept;
    entry->board.update_available = false;
  }
  return kept;
}

void Registry::clear_update_state(std::string_view ip) {
  std::lock_guard lock(mutex_);
  if (BoardEntry* entry = find_by_ip(ip)) {
    // The address stays in updates_, so pruning still spares the board and begin_update still
    // answers already_running until end_update.
    entry->board.update_state.reset();
    entry->board.update_progress.reset();
  }
}

void Registry::end_update(const std::string& ip, const std::function<void(BoardEntry&)>& refresh) {
  std::lock_guard lock(mutex_);
  // Done even when the board is gone, so that a later update at this address can start.
  updates_.erase(ip);
  if (BoardEntry* entry = find_by_ip(ip)) {
    entry->board.update_state.reset();
    entry->board.update_progress.reset();
    if (refresh) {
      // Runs after the resets, so what it writes stays. It must not call the registry's locking
      // methods, as the mutex is not recursive.
      refresh(*entry);
    }
  }
}

std::size_t Registry::running_updates() {
  std::lock_guard lock(mutex_);
  return updates_.size();
}

std::string unicode_lower(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // A case map is not safe to share between threads; one per thread, closed
  // with it. The root locale: the sort must not depend on the user's language.
  struct Close {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
  };
  thread_local std::unique_ptr<UCaseMap, Close> owned(ucasemap_open("", 0, &status));
  UCaseMap* csm = owned.get();
  // The map is opened once per thread; if that failed, each later call on the thread also returns
  // the text unchanged.
  if (csm == nullptr) {
    return std::string(text);
  }
  // A first guess that usually spares a second pass: 10 bytes of text get a buffer of 34.
  std::string out(text.size() * 3 + 4, '\0');
  status = U_ZERO_ERROR;
  auto n = ucasemap_utf8ToLower(csm, out.data(), static_cast<std::int32_t>(out.size()), text.data(),
                                static_cast<std::int32_t>(text.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), '\0');
    // ICU functions do nothing when status already holds a failure, so it is cleared before the
    // retry with the length the first call reported.
    status = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(csm, out.data(), static_cast<std::int32_t>(out.size()), text.data(),
                             static_cast<std::int32_t>(text.size()), &status);
  }
  if (U_FAILURE(status)) {
    return std::string(text);
  }
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::vector<board::Board> get_boards(Registry& registry) {
  std::lock_guard lock(registry.mutex_);
  std::vector<std::pair<std::string, board::Board>> keyed;
  keyed.reserve(registry.boards_.size());
  for (const auto& [key, entry] : registry.boards_) {
    // The sort key is computed once per board instead of in each comparison. Boards with equal
    // keys stay in map order, which is unspecified.
    keyed.emplace_back(unicode_lower(entry.board.hostname), entry.board);
  }
  // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp order).
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<board::Board> out;
  out.reserve(keyed.size());
  for (auto& [lower, b] : keyed) {
    out.push_back(std::move(b));
  }
  return out;
}

std::size_t board_count(Registry& registry) {
  std::lock_guard lock(registry.mutex_);
  return registry.boards_.size();
}

bool prune_stale_boards(Registry& registry, Clock::time_point now, Clock::duration stale_after) {
  std::lock_guard lock(registry.mutex_);
  const auto before = registry.boards_.size();
  // A board restarting for its update is silent by design; its update's wait
  // decides when it is given up, not the prune.
  std::erase_if(registry.boards_, [&](const auto& kv) {
    // Clock is steady, so setting the system time ages no entry. A last_seen later than now gives
    // a negative age, and the entry stays.
    return now - kv.second.last_seen >= stale_after &&
           !registry.updates_.contains(kv.second.board.ip);
  });
  // Reports the change to empty, not the state: pruning the last three boards gives true, the next
  // call on the empty map false.
  return before != 0 && registry.boards_.empty();
}

}  // namespace tolvo::discovery
