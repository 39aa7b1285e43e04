#include "registry/registry.hpp"

#include "board/json.hpp"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <memory>

namespace tolvo::registry {

SharedRegistry new_registry(RegistryLimits limits) {
  return std::make_shared<Registry>(limits);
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
  // Whether another address answers for its MAC is the registry's to say.
  enriched.mac_clash = existing.mac_clash;
  if (board::is_being_updated(existing)) {
    if (enriched.enrichment_status == board::EnrichmentStatus::failed) {
      enriched.update_state = "reconnecting";
      enriched.update_progress = existing.update_progress;
      enriched.update_available = false;
    } else if (enriched.enrichment_status == board::EnrichmentStatus::ok &&
               !enriched.update_available) {
      enriched.update_state.reset();
      enriched.update_progress.reset();
    } else {
      enriched.update_state = existing.update_state;
      enriched.update_progress = existing.update_progress;
      enriched.update_available = false;
    }
  }
  return enriched;
}

// The update a board offers, as the stored record has it.
void keep_offer(board::Board& merged, const board::Board& existing) {
  merged.update_available = existing.update_available;
  merged.update_label = existing.update_label;
  merged.available_firmware = existing.available_firmware;
  merged.is_system_update = existing.is_system_update;
}

// A sighting that brings no read of its own (a presence announcement: still
// "pending") over a board whose read has ended at least once: what the reads
// found (status, data, up time, the offer) stays until the read this sighting
// starts has ended, so a known board never shows as unread, nor its offer as
// gone, for the length of a read. A board whose first read has not ended
// takes the sighting as it is.
board::Board merge_sighting(const board::Board& existing, board::Board fresh,
                            const UpdateSet& updates) {
  const bool unread = fresh.enrichment_status == board::EnrichmentStatus::pending;
  board::Board merged = merge_enriched(existing, std::move(fresh), updates);
  if (!unread || existing.enrichment_status == board::EnrichmentStatus::pending) {
    return merged;
  }
  merged.enrichment_status = existing.enrichment_status;
  merged.last_read_failed = existing.last_read_failed;
  merged.uptime = existing.uptime;
  merged.uptime_seconds = existing.uptime_seconds;
  merged.frame_rate = existing.frame_rate;
  merged.receiving_data = existing.receiving_data;
  keep_offer(merged, existing);
  return merged;
}

bool is_address_key(std::string_view id) {
  return id.starts_with("mdns-");
}

// The second row of a MAC is keyed by MAC and address.
std::string clash_key(const std::string& mac, const std::string& ip) {
  return mac + "@" + ip;
}

std::string_view mac_of(std::string_view key) {
  return key.substr(0, key.find('@'));
}

bool is_clash_key(std::string_view key) {
  return key.find('@') != std::string_view::npos;
}

// Many boards set aside are counted; past this many the count says "at least".
constexpr std::size_t kSetAsideCounted = 1 << 16;

}  // namespace

board::Board merge_enriched(const board::Board& existing, board::Board enriched,
                            const UpdateSet& updates) {
  // The queue's place and the last outcome are the update queue's alone.
  enriched.queue_position = existing.queue_position;
  enriched.update_outcome = existing.update_outcome;
  if (existing.ip.empty() || !updates.contains(existing.ip)) {
    return merge_fields(existing, std::move(enriched));
  }
  board::Board merged = merge_fields(existing, std::move(enriched));
  merged.update_state = existing.update_state;
  merged.update_progress = existing.update_progress;
  keep_offer(merged, existing);
  return merged;
}

// ---- BoardMap -------------------------------------------------------------------

const BoardEntry* BoardMap::find(const std::string& key) const {
  const auto it = slots_.find(key);
  return it == slots_.end() ? nullptr : &it->second.entry;
}

const BoardEntry& BoardMap::at(const std::string& key) const {
  return slots_.at(key).entry;
}

const std::string* BoardMap::key_at(std::string_view ip) const {
  const auto it = by_ip_.find(std::string(ip));
  return it == by_ip_.end() ? nullptr : &it->second;
}

void BoardMap::index(const std::string& key, const std::string& ip) {
  if (!ip.empty()) {
    by_ip_.emplace(ip, key);
  }
}

void BoardMap::unindex(const std::string& key, const std::string& ip) {
  if (ip.empty()) {
    return;
  }
  auto [first, last] = by_ip_.equal_range(ip);
  for (auto it = first; it != last; ++it) {
    if (it->second == key) {
      by_ip_.erase(it);
      return;
    }
  }
}

std::string BoardMap::describe(const board::Board& board) {
  return board::board_json_text(board);
}

void BoardMap::put(const std::string& key, board::Board board, Clock::time_point now, bool own) {
  auto it = slots_.find(key);
  if (it == slots_.end()) {
    std::string sort_key = unicode_lower(board.hostname);
    std::string json = describe(board);
    index(key, board.ip);
    // A board stored as it answered its read (found by mDNS or LLDP) has answered.
    const bool read = board.enrichment_status == board::EnrichmentStatus::ok;
    Slot& slot = slots_
                     .emplace(key, Slot{.entry = BoardEntry{std::move(board), now},
                                        .sort_key = sort_key,
                                        .json = std::move(json),
                                        .own_seen = now,
                                        .sighted = {},
                                        .answered = std::nullopt,
                                        .answering = false,
                                        .clash_with = {}})
                     .first->second;
    if (read) {
      slot.answered = now;
      slot.answering = true;
    }
    sorted_.emplace(std::make_pair(std::move(sort_key), key), &slot);
    ++generation_;
    return;
  }
  Slot& slot = it->second;
  slot.entry.last_seen = now;
  if (own) {
    slot.own_seen = now;
  }
  if (slot.entry.board == board) {
    return;  // seen again, nothing to show
  }
  if (slot.entry.board.ip != board.ip) {
    unindex(key, slot.entry.board.ip);
    index(key, board.ip);
  }
  if (slot.entry.board.hostname != board.hostname) {
    sorted_.erase({slot.sort_key, key});
    slot.sort_key = unicode_lower(board.hostname);
    sorted_.emplace(std::make_pair(slot.sort_key, key), &slot);
  }
  slot.json = describe(board);
  slot.entry.board = std::move(board);
  ++generation_;
}

void BoardMap::set_clash(const std::string& key, std::optional<std::string> other_ip,
                         std::string other_key) {
  const auto it = slots_.find(key);
  if (it == slots_.end()) {
    return;
  }
  it->second.clash_with = std::move(other_key);
  board::Board b = it->second.entry.board;
  b.mac_clash = std::move(other_ip);
  put(key, std::move(b), it->second.entry.last_seen, /*own=*/false);
}

void BoardMap::erase(const std::string& key) {
  const auto it = slots_.find(key);
  if (it == slots_.end()) {
    return;
  }
  unindex(key, it->second.entry.board.ip);
  sorted_.erase({it->second.sort_key, key});
  const std::string partner = std::move(it->second.clash_with);
  slots_.erase(it);
  ++generation_;
  if (!partner.empty()) {
    set_clash(partner, std::nullopt, {});
  }
}

void BoardMap::insert_or_assign(const std::string& key, BoardEntry entry) {
  erase(key);
  put(key, std::move(entry.board), entry.last_seen, /*own=*/true);
}

bool BoardMap::update(const std::string& key, const std::function<void(BoardEntry&)>& change) {
  const auto it = slots_.find(key);
  if (it == slots_.end()) {
    return false;
  }
  Slot& slot = it->second;
  BoardEntry changed = slot.entry;
  change(changed);
  put(key, std::move(changed.board), changed.last_seen, /*own=*/false);
  return true;
}

void BoardMap::erase_if(const std::function<bool(const BoardEntry&)>& stale) {
  std::vector<std::string> partners;
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (stale(it->second.entry)) {
      if (!it->second.clash_with.empty()) {
        partners.push_back(std::move(it->second.clash_with));
      }
      unindex(it->first, it->second.entry.board.ip);
      sorted_.erase({it->second.sort_key, it->first});
      it = slots_.erase(it);
      ++generation_;
    } else {
      ++it;
    }
  }
  for (const std::string& partner : partners) {
    set_clash(partner, std::nullopt, {});  // gone with it, if stale too
  }
}

Stored BoardMap::upsert(board::Board board, Clock::time_point now, const UpdateSet& updates,
                        const RegistryLimits& limits) {
  const auto merge = [&updates](const board::Board& existing, board::Board fresh) {
    return merge_sighting(existing, std::move(fresh), updates);
  };
  if (!board.ip.empty()) {
    if (const std::string* at = key_at(board.ip)) {
      std::string key = *at;
      const Slot& slot = slots_.at(key);
      const bool other_mac =
          !is_address_key(board.id) && !is_address_key(key) && mac_of(key) != board.id;
      if (!other_mac) {
        board::Board merged = merge(slot.entry.board, std::move(board));
        if (is_address_key(key) && !is_address_key(merged.id)) {
          erase(key);
          key = merged.id;
        }
        const bool own = merged.id == mac_of(key);
        put(key, std::move(merged), now, own);
        slots_.at(key).sighted = now;
        return {std::move(key), true};
      }
      // The address belongs to another MAC's board: while that board still
      // answers under its own MAC, it keeps its row and its address.
      if (now - slot.own_seen < limits.stale_after) {
        return {{}, true, Refusal::address_taken};
      }
      erase(key);
    }
  }
  std::string key = board.id;
  if (const auto it = slots_.find(key); it != slots_.end()) {
    // The same MAC from another address: while its row's own sightings at
    // its address are fresh, that row stays where it is until a read shows
    // whether the board moved or two boards answer for one MAC.
    const Slot& slot = it->second;
    if (!board.ip.empty() && !slot.entry.board.ip.empty() && slot.entry.board.ip != board.ip &&
        !is_address_key(key) && now - slot.own_seen < limits.stale_after) {
      return hold(std::move(board), now, key);
    }
    board::Board merged = merge(it->second.entry.board, std::move(board));
    put(key, std::move(merged), now, /*own=*/true);
  } else {
    if (slots_.size() >= limits.capacity || pending_.contains(key)) {
      return hold(std::move(board), now, {});
    }
    put(key, std::move(board), now, /*own=*/true);
  }
  slots_.at(key).sighted = now;
  return {std::move(key), false};
}

Stored BoardMap::hold(board::Board board, Clock::time_point now, std::string rival) {
  std::string key = rival.empty() ? board.id : clash_key(rival, board.ip);
  auto it = pending_.find(key);
  if (it == pending_.end()) {
    if (pending_.size() >= kMaxPending) {
      // Room for the newcomer: first what is kept of one that did not answer,
      // else the one that has waited longest.
      auto drop = pending_.end();
      for (auto p = pending_.begin(); p != pending_.end(); ++p) {
        if (p->second.answered) {
          continue;
        }
        if (drop == pending_.end() || (!p->second.to_read() && drop->second.to_read()) ||
            (p->second.to_read() == drop->second.to_read() && p->second.held < drop->second.held)) {
          drop = p;
        }
      }
      if (drop == pending_.end()) {
        if (rival.empty()) {
          note_set_aside(key);
        }
        return {{}, false, Refusal::set_aside};
      }
      if (drop->second.rival.empty()) {
        note_set_aside(drop->first);
      }
      pending_.erase(drop);
    }
    pending_.emplace(key, Pending{.board = std::move(board),
                                  .seen = now,
                                  .rival = std::move(rival),
                                  .answered = false,
                                  .set_aside_until = {},
                                  .held = now});
    return {std::move(key), false, Refusal::proving};
  }
  Pending& p = it->second;
  if (!p.answered) {
    p.board = std::move(board);
  }
  p.seen = now;
  if (now < p.set_aside_until) {
    return {{}, false, Refusal::set_aside};
  }
  // Sighted again once its time aside is over: it is read again.
  p.set_aside_until = {};
  return {std::move(key), false, Refusal::proving};
}

void BoardMap::note_set_aside(const std::string& key) {
  if (set_aside_.size() < kSetAsideCounted) {
    set_aside_.insert(key);
  }
}

void BoardMap::admit(const std::string& key, board::Board board, Clock::time_point now) {
  put(key, std::move(board), now, /*own=*/true);
  Slot& slot = slots_.at(key);
  slot.sighted = now;
  slot.answered = now;
  slot.answering = true;
  set_aside_.erase(key);
}

std::size_t BoardMap::waiting_candidates() const {
  return static_cast<std::size_t>(
      std::count_if(pending_.begin(), pending_.end(), [](const auto& kv) {
        return kv.second.rival.empty() && kv.second.set_aside_until == Clock::time_point{};
      }));
}

std::optional<std::string> BoardMap::next_to_prove(
    const std::unordered_set<std::string>& busy) const {
  const std::string* next = nullptr;
  Clock::time_point latest{};
  for (const auto& [key, p] : pending_) {
    if (p.to_read() && !busy.contains(key) && (next == nullptr || p.held > latest)) {
      next = &key;
      latest = p.held;
    }
  }
  return next == nullptr ? std::nullopt : std::optional(*next);
}

const Pending* BoardMap::pending(const std::string& key) const {
  const auto it = pending_.find(key);
  return it == pending_.end() ? nullptr : &it->second;
}

std::optional<std::string> BoardMap::prove(const std::string& key, board::Board read, bool answered,
                                           Clock::time_point now, const UpdateSet& updates,
                                           const RegistryLimits& limits) {
  const auto it = pending_.find(key);
  if (it == pending_.end()) {
    return std::nullopt;
  }
  Pending& p = it->second;
  // Once in a probe period: a peer that keeps claiming is not read each time.
  const auto set_aside_for = limits.stale_after / 3;
  if (!answered) {
    p.answered = false;
    p.set_aside_until = now + set_aside_for;
    if (p.rival.empty()) {
      note_set_aside(key);
    }
    return std::nullopt;
  }
  if (!p.rival.empty()) {
    if (slots_.contains(p.rival)) {
      p.board = std::move(read);
      p.answered = true;
      return p.rival;
    }
    // Its MAC's row went meanwhile: this is that row now.
    const std::string rival = p.rival;
    pending_.erase(it);
    admit(rival, std::move(read), now);
    return std::nullopt;
  }
  if (slots_.size() >= limits.capacity) {
    // The row longest without an answer makes room: one that never answered
    // first. A row whose last read answered is never displaced.
    const std::string* victim = nullptr;
    std::optional<Clock::time_point> victim_answered;
    for (const auto& [k, slot] : slots_) {
      if (slot.answering || updates.contains(slot.entry.board.ip)) {
        continue;
      }
      if (!slot.answered) {
        victim = &k;
        break;
      }
      if (victim == nullptr || *slot.answered < *victim_answered) {
        victim = &k;
        victim_answered = slot.answered;
      }
    }
    if (victim == nullptr) {
      p.set_aside_until = now + set_aside_for;
      note_set_aside(key);
      return std::nullopt;
    }
    const std::string displaced = *victim;
    erase(displaced);
    note_set_aside(displaced);
  }
  pending_.erase(it);
  admit(key, std::move(read), now);
  return std::nullopt;
}

void BoardMap::settle_contender(const std::string& key, bool rival_answered, Clock::time_point now,
                                const UpdateSet& updates) {
  const auto it = pending_.find(key);
  if (it == pending_.end() || !it->second.answered) {
    return;
  }
  Pending p = std::move(it->second);
  pending_.erase(it);
  const auto rival = slots_.find(p.rival);
  if (rival == slots_.end()) {
    admit(p.rival, std::move(p.board), now);
    return;
  }
  if (rival_answered) {
    // Two boards answer for one MAC: both listed, each naming the other.
    const std::string rival_ip = rival->second.entry.board.ip;
    const std::string ip = p.board.ip;
    if (!rival->second.clash_with.empty() && rival->second.clash_with != key) {
      erase(std::string(rival->second.clash_with));  // one second row per MAC
    }
    p.board.mac_clash = rival_ip;
    admit(key, std::move(p.board), now);
    slots_.at(key).clash_with = p.rival;
    set_clash(p.rival, ip, key);
    return;
  }
  // Its row no longer answers where it was: the board moved.
  board::Board moved = merge_enriched(rival->second.entry.board, std::move(p.board), updates);
  moved.mac_clash.reset();
  const std::string partner = std::move(rival->second.clash_with);
  rival->second.clash_with.clear();
  admit(p.rival, std::move(moved), now);
  if (!partner.empty()) {
    erase(partner);
  }
}

void BoardMap::prune_pending(Clock::time_point now, Clock::duration stale_after,
                             std::size_t capacity) {
  std::erase_if(pending_, [&](const auto& kv) { return now - kv.second.seen >= stale_after; });
  if (slots_.size() < capacity) {
    set_aside_.clear();
  }
}

void BoardMap::merge_read(const std::string& key, board::Board read,
                          std::optional<Clock::time_point> answered, Clock::time_point began,
                          const UpdateSet& updates) {
  const auto it = slots_.find(key);
  if (it == slots_.end()) {
    return;
  }
  Slot& slot = it->second;
  const board::Board& stored = slot.entry.board;
  if (slot.sighted > began) {
    // A sighting came while the board was read: what it brought stands, and
    // a read of the address it has left says nothing about it.
    if (read.ip != stored.ip) {
      return;
    }
    read.id = stored.id;
    read.hostname = stored.hostname;
    if (!stored.board_type.empty()) {
      read.board_type = stored.board_type;
    }
  }
  const std::string own_ip = stored.ip;
  board::Board merged = merge_enriched(stored, std::move(read), updates);
  // Two rows never show one address: a board that claims another row's
  // stays at its own.
  if (merged.ip != own_ip) {
    if (const std::string* holder = key_at(merged.ip); holder && *holder != key) {
      merged.ip = own_ip;
    }
  }
  Clock::time_point last_seen = slot.entry.last_seen;
  if (answered) {
    last_seen = std::max(last_seen, *answered);
    slot.answered = answered;
  }
  slot.answering = answered.has_value();
  put(key, std::move(merged), last_seen, /*own=*/false);
  if (answered) {
    return;
  }
  // One of a clashing pair stopped answering while the other answers: the
  // clash is over, and the MAC's row is where the other answers.
  Slot& now_slot = slots_.at(key);
  const auto partner = slots_.find(now_slot.clash_with);
  if (now_slot.clash_with.empty() || partner == slots_.end() || !partner->second.answering) {
    return;
  }
  if (is_clash_key(key)) {
    erase(key);
    return;
  }
  const std::string second = partner->first;
  BoardEntry moved = partner->second.entry;
  moved.board.mac_clash.reset();
  const auto moved_answered = partner->second.answered;
  erase(second);
  put(key, std::move(moved.board), moved.last_seen, /*own=*/true);
  slots_.at(key).answered = moved_answered;
  slots_.at(key).answering = true;
}

std::vector<board::Board> BoardMap::sorted() const {
  std::vector<board::Board> out;
  out.reserve(slots_.size());
  for (const auto& [order, slot] : sorted_) {
    out.push_back(slot->entry.board);
  }
  return out;
}

std::shared_ptr<const std::string> BoardMap::sorted_json() const {
  if (json_ && json_generation_ == generation_) {
    return json_;
  }
  std::size_t size = 2 + slots_.size();
  for (const auto& [key, slot] : slots_) {
    size += slot.json.size();
  }
  auto text = std::make_shared<std::string>();
  text->reserve(size);
  *text += '[';
  for (const auto& [order, slot] : sorted_) {
    if (text->size() > 1) {
      *text += ',';
    }
    *text += slot->json;
  }
  *text += ']';
  json_ = std::move(text);
  json_generation_ = generation_;
  return json_;
}

std::string upsert_board(BoardMap& map, const RegistryLimits& limits, board::Board board,
                         Clock::time_point now, const UpdateSet& updates) {
  Stored stored = map.upsert(std::move(board), now, updates, limits);
  return stored.stored() ? std::move(stored.key) : std::string();
}

// ---- Registry -------------------------------------------------------------------

bool Registry::update_at(std::string_view ip, const std::function<void(BoardEntry&)>& change) {
  const std::string* key = boards_.key_at(ip);
  return key != nullptr && boards_.update(std::string(*key), change);
}

Stored Registry::upsert_locked(board::Board board, Clock::time_point now) {
  return boards_.upsert(std::move(board), now, updates_, limits_);
}

Registry::Stored Registry::upsert(board::Board board, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return upsert_locked(std::move(board), now);
}

std::uint64_t Registry::refused_full() {
  std::lock_guard lock(mutex_);
  return boards_.set_aside();
}

std::size_t Registry::waiting_candidates() {
  std::lock_guard lock(mutex_);
  return boards_.waiting_candidates();
}

std::shared_ptr<const std::string> Registry::boards_json() {
  std::lock_guard lock(mutex_);
  return boards_.sorted_json();
}

std::vector<std::string> Registry::addresses() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [key, entry] : boards_.entries()) {
    if (!entry.board.ip.empty()) {
      out.push_back(entry.board.ip);
    }
  }
  return out;
}

std::optional<BoardEntry> Registry::entry(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (const BoardEntry* e = boards_.find(key)) {
    return *e;
  }
  return std::nullopt;
}

std::optional<board::Board> Registry::board(const std::string& key) {
  if (auto e = entry(key)) {
    return std::move(e->board);
  }
  return std::nullopt;
}

std::optional<BoardEntry> Registry::entry_at(std::string_view ip) {
  std::lock_guard lock(mutex_);
  if (const std::string* key = boards_.key_at(ip)) {
    return boards_.at(*key);
  }
  return std::nullopt;
}

std::vector<std::string> Registry::keys() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(boards_.size());
  for (const auto& [key, entry] : boards_.entries()) {
    out.push_back(key);
  }
  return out;
}

void Registry::merge_enriched_into(const std::string& key, board::Board enriched,
                                   std::optional<Clock::time_point> seen, Clock::time_point began) {
  std::lock_guard lock(mutex_);
  boards_.merge_read(key, std::move(enriched), seen, began, updates_);
}

bool Registry::is_pending(const std::string& key) {
  std::lock_guard lock(mutex_);
  return boards_.pending(key) != nullptr;
}

std::optional<board::Board> Registry::begin_proof(const std::string& key, std::size_t max_reads) {
  std::lock_guard lock(mutex_);
  max_proofs_ = max_reads;
  const Pending* p = boards_.pending(key);
  // With every reader busy it stays to be read: a reader takes it when free.
  if (p == nullptr || !p->to_read() || proving_.size() >= max_reads ||
      !proving_.insert(key).second) {
    return std::nullopt;
  }
  return p->board;
}

std::optional<std::pair<std::string, board::Board>> Registry::next_proof() {
  std::lock_guard lock(mutex_);
  auto key = boards_.next_to_prove(proving_);
  if (!key || proving_.size() >= max_proofs_) {
    return std::nullopt;
  }
  proving_.insert(*key);
  return std::pair(*key, boards_.pending(*key)->board);
}

std::optional<std::string> Registry::end_proof(const std::string& key, board::Board read,
                                               bool answered) {
  std::lock_guard lock(mutex_);
  proving_.erase(key);
  return boards_.prove(key, std::move(read), answered, Clock::now(), updates_, limits_);
}

void Registry::settle_contender(const std::string& key, bool rival_answered) {
  std::lock_guard lock(mutex_);
  boards_.settle_contender(key, rival_answered, Clock::now(), updates_);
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
    if (queue.queued.insert(key).second) {
      queue.waiting.push_back(key);
    }
    return false;
  }
  ++queue.runners;
  queue.active.emplace(key, false);
  return true;
}

std::optional<std::string> Registry::next_enrichment(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& queue = enrichments_;
  if (auto it = queue.active.find(key); it != queue.active.end() && it->second) {
    it->second = false;
    return key;
  }
  queue.active.erase(key);
  if (queue.waiting.empty()) {
    --queue.runners;
    return std::nullopt;
  }
  std::string next = std::move(queue.waiting.front());
  queue.waiting.pop_front();
  queue.queued.erase(next);
  queue.active.emplace(next, false);
  return next;
}

EnrichmentCounts Registry::enrichment_counts() {
  std::lock_guard lock(mutex_);
  return {enrichments_.active.size(), enrichments_.waiting.size(), enrichments_.runners};
}

namespace {

std::string shown_name(const board::Board& b) {
  return b.hostname.empty() ? b.ip : b.hostname;
}

}  // namespace

Registry::UpdateStart Registry::queue_update(const std::string& ip) {
  std::lock_guard lock(mutex_);
  return queue_update_locked(ip);
}

std::vector<UpdateJob> Registry::take_starts() {
  std::lock_guard lock(mutex_);
  return take_starts_locked();
}

Registry::QueuedUpdates Registry::queue_updates(const std::vector<std::string>& ips) {
  std::lock_guard lock(mutex_);
  QueuedUpdates out;
  out.results.reserve(ips.size());
  for (const std::string& ip : ips) {
    out.results.push_back(queue_update_locked(ip));
  }
  out.starts = take_starts_locked();
  return out;
}

Registry::UpdateStart Registry::queue_update_locked(const std::string& ip) {
  const std::string* key = boards_.key_at(ip);
  if (key == nullptr) {
    return UpdateStart::not_found;
  }
  if (!updates_.insert(ip).second) {
    return UpdateStart::already_running;
  }
  const board::Board& queued = boards_.at(*key).board;
  active_updates_[ip] =
      ActiveUpdate{board::update_target(queued), false, {}, queued.update_outcome};
  update_queue_.push_back(ip);
  const auto place = static_cast<std::uint32_t>(update_queue_.size());
  // The offer stays: a board taken out of the queue offers it again. The
  // last outcome goes: the row now tells of this update.
  (void)update_at(ip, [place](BoardEntry& entry) {
    entry.board.update_state = "queued";
    entry.board.update_progress.reset();
    entry.board.queue_position = place;
    entry.board.update_outcome.reset();
  });
  return UpdateStart::queued;
}

void Registry::number_queue() {
  std::uint32_t place = 0;
  for (const std::string& ip : update_queue_) {
    ++place;
    (void)update_at(ip, [place](BoardEntry& entry) { entry.board.queue_position = place; });
  }
}

std::vector<UpdateJob> Registry::take_starts_locked() {
  std::vector<UpdateJob> out;
  while (slots_taken_ < limits_.update_slots && !update_queue_.empty()) {
    std::string ip = std::move(update_queue_.front());
    update_queue_.pop_front();
    const bool listed = update_at(ip, [](BoardEntry& entry) {
      entry.board.update_state = "starting";
      entry.board.update_progress = board::UpdateProgress{0, 100};
      entry.board.update_available = false;
      entry.board.queue_position.reset();
    });
    ActiveUpdate& active = active_updates_[ip];
    if (!listed) {
      active_updates_.erase(ip);
      updates_.erase(ip);
      continue;
    }
    active.in_slot = true;
    ++slots_taken_;
    out.push_back({std::move(ip), active.target});
  }
  if (!out.empty()) {
    number_queue();
  }
  return out;
}

std::uint32_t Registry::cancel_queued(const std::vector<std::string>& ips) {
  std::lock_guard lock(mutex_);
  const std::unordered_set<std::string> wanted(ips.begin(), ips.end());
  std::uint32_t taken = 0;
  for (auto it = update_queue_.begin(); it != update_queue_.end();) {
    if (!wanted.contains(*it)) {
      ++it;
      continue;
    }
    std::optional<board::UpdateOutcome> previous;
    if (auto active = active_updates_.find(*it); active != active_updates_.end()) {
      previous = std::move(active->second.previous);
    }
    (void)update_at(*it, [&previous](BoardEntry& entry) {
      entry.board.update_state.reset();
      entry.board.update_progress.reset();
      entry.board.queue_position.reset();
      entry.board.update_outcome = std::move(previous);
    });
    updates_.erase(*it);
    active_updates_.erase(*it);
    it = update_queue_.erase(it);
    ++taken;
  }
  if (taken > 0) {
    number_queue();
  }
  return taken;
}

std::vector<std::string> Registry::failed_addresses() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const board::Board& b : boards_.sorted()) {
    if (b.update_outcome && b.update_outcome->failed() && !b.ip.empty() &&
        !updates_.contains(b.ip)) {
      out.push_back(b.ip);
    }
  }
  return out;
}

UpdateEnded Registry::release_slot(const std::string& ip, board::UpdateOutcome outcome) {
  std::lock_guard lock(mutex_);
  UpdateEnded ended;
  if (auto it = active_updates_.find(ip); it != active_updates_.end() && it->second.in_slot) {
    it->second.in_slot = false;
    it->second.refused = outcome;
    --slots_taken_;
  }
  (void)update_at(ip, [&](BoardEntry& entry) {
    entry.board.update_outcome = outcome;
    ended.name = shown_name(entry.board);
  });
  ended.outcome = std::move(outcome);
  return ended;
}

bool Registry::set_update_state(std::string_view ip, std::string_view state, std::uint32_t progress,
                                std::uint32_t total) {
  std::lock_guard lock(mutex_);
  return update_at(ip, [&](BoardEntry& entry) {
    entry.board.update_state = std::string(state);
    entry.board.update_progress = board::UpdateProgress{progress, total};
    entry.board.update_available = false;
  });
}

board::UpdateProgress Registry::mark_reconnecting(std::string_view ip) {
  std::lock_guard lock(mutex_);
  board::UpdateProgress kept{0, 100};
  (void)update_at(ip, [&](BoardEntry& entry) {
    if (entry.board.update_progress) {
      kept = *entry.board.update_progress;
    }
    entry.board.update_state = "reconnecting";
    entry.board.update_progress = kept;
    entry.board.update_available = false;
  });
  return kept;
}

void Registry::clear_update_state(std::string_view ip) {
  std::lock_guard lock(mutex_);
  (void)update_at(ip, [](BoardEntry& entry) {
    entry.board.update_state.reset();
    entry.board.update_progress.reset();
  });
}

UpdateEnded Registry::end_update(const std::string& ip,
                                 const std::function<void(BoardEntry&)>& refresh,
                                 const OutcomeRule& rule) {
  std::lock_guard lock(mutex_);
  updates_.erase(ip);
  std::optional<ActiveUpdate> active;
  if (auto it = active_updates_.find(ip); it != active_updates_.end()) {
    active = std::move(it->second);
    active_updates_.erase(it);
    if (active->in_slot) {
      --slots_taken_;
    }
  }
  // An update that ends while queued (never started) leaves the queue too.
  if (auto it = std::find(update_queue_.begin(), update_queue_.end(), ip);
      it != update_queue_.end()) {
    update_queue_.erase(it);
    number_queue();
  }
  UpdateEnded ended;
  (void)update_at(ip, [&](BoardEntry& entry) {
    const board::UpdateTarget target = active ? active->target : board::update_target(entry.board);
    entry.board.update_state.reset();
    entry.board.update_progress.reset();
    entry.board.queue_position.reset();
    if (refresh) {
      refresh(entry);
    }
    ended.name = shown_name(entry.board);
    if (!rule) {
      return;
    }
    board::UpdateOutcome outcome = rule(entry.board, target);
    if (active && active->refused && outcome.kind != board::OutcomeKind::updated) {
      return;  // the refusal said it already
    }
    entry.board.update_outcome = outcome;
    ended.outcome = std::move(outcome);
  });
  return ended;
}

std::size_t Registry::running_updates() {
  std::lock_guard lock(mutex_);
  return updates_.size();
}

Registry::UpdateCounts Registry::update_counts() {
  std::lock_guard lock(mutex_);
  return {update_queue_.size(), slots_taken_};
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
  if (csm == nullptr) {
    return std::string(text);
  }
  std::string out(text.size() * 3 + 4, '\0');
  status = U_ZERO_ERROR;
  auto n = ucasemap_utf8ToLower(csm, out.data(), static_cast<std::int32_t>(out.size()), text.data(),
                                static_cast<std::int32_t>(text.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), '\0');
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
  return registry.boards_.sorted();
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
  registry.boards_.erase_if([&](const BoardEntry& entry) {
    return now - entry.last_seen >= stale_after && !registry.updates_.contains(entry.board.ip);
  });
  registry.boards_.prune_pending(now, stale_after, registry.limits_.capacity);
  return before != 0 && registry.boards_.empty();
}

}  // namespace tolvo::registry
