// The one shared map of known boards, behind one lock, and the rules by which
// sightings are merged, pruned and listed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// How many single-board enrichments are running and waiting.
struct EnrichmentCounts {
  std::size_t active = 0;
  std::size_t waiting = 0;
  std::size_t runners = 0;
};

// The one shared map of known boards and its lock. The lock is the
// registry's own: every operation takes it once, for in-memory work only (never
// across a wait), and takes no other lock while it holds it. A check followed
// by an action (board_count, then a push) is therefore not atomic; callers
// tolerate a registry that changed in between.
class Registry : public std::enable_shared_from_this<Registry> {
 public:
  Registry() = default;
  // A registry that starts with these entries.
  explicit Registry(BoardMap boards) : boards_(std::move(boards)) {}

  // ---- sightings

  struct Stored {
    std::string key;             // where the board is stored now
    bool address_known = false;  // a board with its ip was stored before
  };
  // Merges one sighting (upsert_board, keeping the update fields of boards
  // whose update is running), last seen at now.
  Stored upsert(board::Board board, Clock::time_point now = Clock::now());
  // Several sightings under one hold of the lock.
  void upsert_all(std::vector<board::Board> boards);
  // The non-empty addresses of the stored boards.
  [[nodiscard]] std::vector<std::string> addresses();

  // ---- copies

  [[nodiscard]] std::optional<BoardEntry> entry(const std::string& key);
  [[nodiscard]] std::optional<board::Board> board(const std::string& key);
  // The first entry (in map order) whose board has exactly this ip.
  [[nodiscard]] std::optional<BoardEntry> entry_at(std::string_view ip);
  [[nodiscard]] std::vector<std::string> keys();

  // ---- enrichment

  // Merges an enriched copy into the entry under key, if it is still there
  // (merge_enriched, keeping the update fields of a running update). seen is
  // when the board answered its read, if it did: an answer is a sighting, so a
  // board that keeps answering is never pruned, whichever source found it.
  void merge_enriched_into(const std::string& key, board::Board enriched,
                           std::optional<Clock::time_point> seen);
  // Asks for an enrichment of key. True when the caller is to start a runner
  // for it; otherwise it is queued, or marked to run once more if it runs now.
  [[nodiscard]] bool request_enrichment(const std::string& key, std::size_t max_runners);
  // Called by a runner whose enrichment of key has ended: the key it runs next
  // (key again when more was asked meanwhile, or the first waiting one), or
  // nothing, and the runner is gone.
  [[nodiscard]] std::optional<std::string> next_enrichment(const std::string& key);
  [[nodiscard]] EnrichmentCounts enrichment_counts();

  // ---- updates

  enum class UpdateStart { started, not_found, already_running };
  // Marks the board at ip "starting" (0 of 100, nothing offered) and its
  // update running, unless it is unknown or its update runs already.
  [[nodiscard]] UpdateStart begin_update(const std::string& ip);
  // Writes the update state and progress of the board at ip and clears its
  // offer; false when no board has that ip.
  bool set_update_state(std::string_view ip, std::string_view state, std::uint32_t progress,
                        std::uint32_t total);
  // Marks the board at ip "reconnecting", keeping its progress; returns that
  // progress (0 of 100 when it had none or is unknown).
  board::UpdateProgress mark_reconnecting(std::string_view ip);
  // Clears the update state and progress of the board at ip.
  void clear_update_state(std::string_view ip);
  // Ends the update at ip: it is no longer running and the board's update
  // state and progress go; then refresh, if given, works on the entry under
  // the same hold of the lock (in-memory work only).
  void end_update(const std::string& ip, const std::function<void(BoardEntry&)>& refresh = {});
  [[nodiscard]] std::size_t running_updates();

  friend std::vector<board::Board> get_boards(Registry& registry);
  friend std::size_t board_count(Registry& registry);
  friend bool prune_stale_boards(Registry& registry, Clock::time_point now,
                                 Clock::duration stale_after);

 private:
  // Enrichment tasks of single boards: the keys being enriched (true when
  // another request came while it ran, so it runs once more), the keys waiting
  // for a free runner, and how many runners there are.
  struct EnrichmentQueue {
    std::unordered_map<std::string, bool> active;
    std::deque<std::string> waiting;
    std::size_t runners = 0;
  };

  BoardEntry* find_by_ip(std::string_view ip);

  std::mutex mutex_;
  BoardMap boards_;
  UpdateSet updates_;
  EnrichmentQueue enrichments_;
};

using RegistryHandle = std::shared_ptr<Registry>;

[[nodiscard]] RegistryHandle new_board_map();

// Merges one sighting, last seen at now, into a map that only the caller uses
// (the registry's own, under its lock), keeping the update fields of boards
// whose address is in updates; returns the key under which the board is now
// stored.
std::string upsert_board(BoardMap& map, board::Board board, Clock::time_point now = Clock::now(),
                         const UpdateSet& updates = {});

// The enriched copy, with the stored board type, host name and firmware where
// it has none. While an update of the stored board's address runs (it is in
// updates), the update fields (state, progress, offer) stay the stored ones.
[[nodiscard]] board::Board merge_enriched(const board::Board& existing, board::Board enriched,
                                          const UpdateSet& updates = {});

// Sorted copies of every stored board (by full Unicode lower-case of hostname,
// compared byte-wise; stable).
[[nodiscard]] std::vector<board::Board> get_boards(Registry& registry);
[[nodiscard]] std::size_t board_count(Registry& registry);

// Removes entries whose last sighting is stale_after (the schedule's) or more
// before now, except boards whose update is running; true when the registry
// held entries before and holds none after. For the program's 60 s that is
// exactly "60 whole seconds or more", so 59.9 s stays.
bool prune_stale_boards(Registry& registry, Clock::time_point now, Clock::duration stale_after);

// The full Unicode lower-case mapping of UTF-8 text (the sort key of get_boards).
[[nodiscard]] std::string unicode_lower(std::string_view text);

}  // namespace tolvo::discovery
