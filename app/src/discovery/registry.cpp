#include "discovery/registry.hpp"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <memory>

namespace tolvo::discovery {

RegistryHandle new_board_map() {
  return std::make_shared<Registry>();
}

board::Board merge_enriched(const board::Board& existing, board::Board enriched) {
  if (enriched.board_type.empty()) {
    enriched.board_type = existing.board_type;
  }
  if (enriched.hostname.empty()) {
    enriched.hostname = existing.hostname;
  }
  if (enriched.firmware_version.empty()) {
    enriched.firmware_version = existing.firmware_version;
  }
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

board::Board merge_enriched(const board::Board& existing, board::Board enriched,
                            const UpdateSet& updates) {
  if (existing.ip.empty() || !updates.contains(existing.ip)) {
    return merge_enriched(existing, std::move(enriched));
  }
  board::Board merged = merge_enriched(existing, std::move(enriched));
  merged.update_state = existing.update_state;
  merged.update_progress = existing.update_progress;
  merged.update_available = existing.update_available;
  merged.update_label = existing.update_label;
  merged.available_firmware = existing.available_firmware;
  merged.is_system_update = existing.is_system_update;
  return merged;
}

void merge_enriched_into(Registry& registry, const std::string& key, board::Board enriched) {
  const auto it = registry.boards.find(key);
  if (it != registry.boards.end()) {
    it->second.board = merge_enriched(it->second.board, std::move(enriched), registry.updates);
  }
}

BoardEntry* find_by_ip(BoardMap& map, std::string_view ip) {
  for (auto& [key, entry] : map) {
    if (entry.board.ip == ip) {
      return &entry;
    }
  }
  return nullptr;
}

std::string upsert_board(BoardMap& map, board::Board board) {
  return upsert_board(map, std::move(board), Clock::now());
}

std::string upsert_board(Registry& registry, board::Board board) {
  return upsert_board(registry.boards, std::move(board), Clock::now(), &registry.updates);
}

std::string upsert_board(BoardMap& map, board::Board board, Clock::time_point now,
                         const UpdateSet* updates) {
  const auto merge = [updates](const board::Board& existing, board::Board fresh) {
    return updates != nullptr ? merge_enriched(existing, std::move(fresh), *updates)
                              : merge_enriched(existing, std::move(fresh));
  };
  if (!board.ip.empty()) {
    auto it = std::find_if(map.begin(), map.end(),
                           [&](const auto& kv) { return kv.second.board.ip == board.ip; });
    if (it != map.end()) {
      std::string key = it->first;
      board::Board merged = merge(it->second.board, std::move(board));
      if (key.starts_with("mdns-") && !merged.id.starts_with("mdns-")) {
        map.erase(it);
        key = merged.id;
      }
      map.insert_or_assign(key, BoardEntry{std::move(merged), now});
      return key;
    }
  }
  std::string key = board.id;
  if (auto it = map.find(key); it != map.end()) {
    it->second.board = merge(it->second.board, std::move(board));
    it->second.last_seen = now;
  } else {
    map.emplace(key, BoardEntry{std::move(board), now});
  }
  return key;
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
  std::lock_guard lock(registry.mutex);
  std::vector<std::pair<std::string, board::Board>> keyed;
  keyed.reserve(registry.boards.size());
  for (const auto& [key, entry] : registry.boards) {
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
  std::lock_guard lock(registry.mutex);
  return registry.boards.size();
}

bool prune_stale_boards(Registry& registry, Clock::time_point now) {
  return prune_stale_boards(registry, now, kStaleAfter);
}

bool prune_stale_boards(Registry& registry, Clock::time_point now, Clock::duration stale_after) {
  std::lock_guard lock(registry.mutex);
  const auto before = registry.boards.size();
  // A board restarting for its update is silent by design; its update's wait
  // decides when it is given up, not the prune.
  std::erase_if(registry.boards, [&](const auto& kv) {
    return now - kv.second.last_seen >= stale_after &&
           !registry.updates.contains(kv.second.board.ip);
  });
  return before != 0 && registry.boards.empty();
}

}  // namespace tolvo::discovery
