// The one shared map of known boards, behind one lock, and the rules by which
// sightings are merged, pruned and listed.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "discovery/board/board.hpp"

namespace tolvo::discovery {

using Clock = std::chrono::steady_clock;

struct BoardEntry {
  board::Board board;
  Clock::time_point last_seen;
};

using BoardMap = std::unordered_map<std::string, BoardEntry>;

// Addresses whose update is being started or followed. Until that update
// ends, the update fields of the board at such an address are its own: no
// sighting or enrichment changes them.
using UpdateSet = std::unordered_set<std::string>;

// Enrichment tasks of single boards: the keys being enriched (true when
// another request came while it ran, so it runs once more), the keys waiting
// for a free runner, and how many runners there are.
struct EnrichmentQueue {
  std::unordered_map<std::string, bool> active;
  std::deque<std::string> waiting;
  std::size_t runners = 0;
};

// The map and its lock. Hold the lock for in-memory work only.
struct Registry : std::enable_shared_from_this<Registry> {
  std::mutex mutex;
  BoardMap boards;
  UpdateSet updates;
  EnrichmentQueue enrichments;
};

using RegistryHandle = std::shared_ptr<Registry>;

inline constexpr std::chrono::seconds kStaleAfter{60};

[[nodiscard]] RegistryHandle new_board_map();

// Merges one sighting into a map the caller has locked; returns the key under
// which the board is now stored.
std::string upsert_board(BoardMap& map, board::Board board);
std::string upsert_board(BoardMap& map, board::Board board, Clock::time_point now,
                         const UpdateSet* updates = nullptr);
// The same for a registry the caller has locked, keeping the update fields of
// boards whose update is running.
std::string upsert_board(Registry& registry, board::Board board);

[[nodiscard]] board::Board merge_enriched(const board::Board& existing, board::Board enriched);
// merge_enriched, except that the update fields (state, progress, offer) stay
// the stored ones while an update of the stored board's address runs.
[[nodiscard]] board::Board merge_enriched(const board::Board& existing, board::Board enriched,
                                          const UpdateSet& updates);
// Merges an enriched copy into the entry under key, if it is still there.
// The caller holds the lock.
void merge_enriched_into(Registry& registry, const std::string& key, board::Board enriched);

// Sorted copies of every stored board (by full Unicode lower-case of hostname,
// compared byte-wise; stable).
[[nodiscard]] std::vector<board::Board> get_boards(Registry& registry);
[[nodiscard]] std::size_t board_count(Registry& registry);

// Removes entries last seen 60 whole seconds ago or more, except boards whose
// update is running; true when the registry held entries before and holds
// none after.
bool prune_stale_boards(Registry& registry, Clock::time_point now);
// The same with another limit (a scaled schedule). An entry goes once the time
// since its last sighting reaches stale_after: for 60 s that is exactly "60 whole
// seconds or more", so 59.9 s stays.
bool prune_stale_boards(Registry& registry, Clock::time_point now, Clock::duration stale_after);

// The full Unicode lower-case mapping of UTF-8 text (the sort key of get_boards).
[[nodiscard]] std::string unicode_lower(std::string_view text);

// First entry (in map order) whose board has exactly this ip, or nullptr.
[[nodiscard]] BoardEntry* find_by_ip(BoardMap& map, std::string_view ip);

}  // namespace tolvo::discovery
