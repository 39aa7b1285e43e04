// The one shared map of known boards, behind one lock, and the rules by which
// sightings are merged, pruned and listed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "board/board.hpp"
#include "schedule.hpp"

namespace tolvo::registry {

using Clock = std::chrono::steady_clock;

struct BoardEntry {
  board::Board board;
  Clock::time_point last_seen;
};

// Addresses whose update is being started or followed. Until that update
// ends, the update fields of the board at such an address are its own: no
// sighting or enrichment changes them.
using UpdateSet = std::unordered_set<std::string>;

// The most boards the registry holds: a sighting of a new board beyond it is
// refused, so that a flood of made-up boards costs neither memory nor the
// page without bound.
inline constexpr std::size_t kMaxBoards = 10'000;

struct RegistryLimits {
  // A board keeps its address against another board's claim while its own
  // sightings (under its MAC-based key) are this recent: the stale window,
  // the schedule's stale_after (registry_limits).
  Clock::duration stale_after;
  std::size_t capacity = kMaxBoards;
  // The most boards between the start of their update and its end at once
  // (the schedule's update_slots); the others wait in the update queue.
  std::size_t update_slots = Schedule{}.update_slots;
};

// The limits of a registry that runs on this schedule.
[[nodiscard]] inline RegistryLimits registry_limits(const Schedule& schedule) {
  return {schedule.stale_after, kMaxBoards, schedule.update_slots};
}

// A board given an update slot: its start request is to be sent now.
struct UpdateJob {
  std::string ip;
  board::UpdateTarget target;  // what it was offered when it was queued
};

// How an update ended, told by the registry to whoever speaks of it.
struct UpdateEnded {
  std::string name;  // the board's name as the table shows it
  std::optional<board::UpdateOutcome> outcome;
};

// Why a sighting was not stored.
enum class Refusal {
  none,
  // It waits under key until it answers a read: a new board while the
  // registry holds its limit, or its MAC's board answers at another address.
  proving,
  set_aside,      // it waits, but did not answer lately; or no room to wait
  address_taken,  // its address is another MAC's board, which still answers
};

// Where one sighting went.
struct Stored {
  std::string key;             // where the board is stored now, or waits (empty when refused)
  bool address_known = false;  // a board with its ip was stored before
  Refusal refused = Refusal::none;
  [[nodiscard]] bool stored() const { return refused == Refusal::none; }
};

// A sighting held back until its board answers a read: a candidate (a new
// board while the registry is full) or a contender (its MAC's row answers at
// another address; rival is that row's key).
struct Pending {
  board::Board board;
  Clock::time_point seen;
  std::string rival;
  bool answered = false;  // a contender that answered: its rival's read decides
  // Not read again before then (it did not answer); zero: to be read.
  Clock::time_point set_aside_until{};
  Clock::time_point held{};  // when it came to wait
  [[nodiscard]] bool to_read() const { return !answered && set_aside_until == Clock::time_point{}; }
};

// Boards waiting to prove themselves, at most.
inline constexpr std::size_t kMaxPending = 64;

// The boards by key, indexed by ip and kept in sorted order as well, so that
// a sighting never walks the map; each board's JSON text is made when it
// changes, and the list's text once per generation. Not safe for concurrent
// use: the registry's lock guards it.
class BoardMap {
 public:
  BoardMap() = default;
  BoardMap(const BoardMap&) = delete;
  BoardMap& operator=(const BoardMap&) = delete;
  BoardMap(BoardMap&&) = default;
  BoardMap& operator=(BoardMap&&) = default;

  [[nodiscard]] std::size_t size() const { return slots_.size(); }
  [[nodiscard]] bool empty() const { return slots_.empty(); }
  [[nodiscard]] const BoardEntry* find(const std::string& key) const;
  [[nodiscard]] const BoardEntry& at(const std::string& key) const;
  // The key of an entry whose board has exactly this ip (one of them when
  // several share it).
  [[nodiscard]] const std::string* key_at(std::string_view ip) const;
  // Every (key, entry), in no particular order.
  class Entries;
  [[nodiscard]] Entries entries() const;

  // upsert_board: merges one sighting, seen at now; see the free function.
  Stored upsert(board::Board board, Clock::time_point now, const UpdateSet& updates,
                const RegistryLimits& limits);

  // A read of the board stored under key, begun at began, merged back
  // (merge_enriched): a sighting that came meanwhile keeps what it brought,
  // and a read of an address the board has left is dropped; answered is when
  // it answered, if it did. A row of a clashing pair that no longer answers
  // gives its MAC up to the other.
  void merge_read(const std::string& key, board::Board read,
                  std::optional<Clock::time_point> answered, Clock::time_point began,
                  const UpdateSet& updates);

  // ---- boards that prove themselves
  [[nodiscard]] const Pending* pending(const std::string& key) const;
  // The waiting board to read next, not one of busy: the latest to come, so
  // that a flood of boards that never answer cannot keep a new one waiting.
  [[nodiscard]] std::optional<std::string> next_to_prove(
      const std::unordered_set<std::string>& busy) const;
  // The read of a waiting board. A candidate that answered takes the place of
  // the row longest without an answer (one that never answered first; never
  // one whose last read answered, nor one being updated); a contender that
  // answered returns its rival, whose read decides (settle_contender). One
  // that did not answer is set aside for a while.
  std::optional<std::string> prove(const std::string& key, board::Board read, bool answered,
                                   Clock::time_point now, const UpdateSet& updates,
                                   const RegistryLimits& limits);
  // Both answer for one MAC: both are listed, each naming the other's
  // address. Only the contender does: its MAC's row moves to its address.
  void settle_contender(const std::string& key, bool rival_answered, Clock::time_point now,
                        const UpdateSet& updates);
  // Waiting boards not sighted for stale_after go; the count of boards set
  // aside starts again once there is room.
  void prune_pending(Clock::time_point now, Clock::duration stale_after, std::size_t capacity);
  // Boards set aside (not admitted, or displaced) while the map was full.
  [[nodiscard]] std::size_t set_aside() const { return set_aside_.size(); }
  [[nodiscard]] std::size_t waiting_candidates() const;
  // Stores entry under key, replacing whatever was there.
  void insert_or_assign(const std::string& key, BoardEntry entry);
  // Lets change work on the entry under key (in-memory work only); false
  // when there is none.
  bool update(const std::string& key, const std::function<void(BoardEntry&)>& change);
  // Removes every entry for which stale is true.
  void erase_if(const std::function<bool(const BoardEntry&)>& stale);

  // Moves on with every change of a stored board, insertion and removal (not
  // with last_seen alone).
  [[nodiscard]] std::uint64_t generation() const { return generation_; }
  // Sorted copies (get_boards' order) and their JSON text, the text made once
  // per generation.
  [[nodiscard]] std::vector<board::Board> sorted() const;
  [[nodiscard]] std::shared_ptr<const std::string> sorted_json() const;

 private:
  struct Slot {
    BoardEntry entry;
    std::string sort_key;  // the lower-cased host name
    std::string json;      // the board's JSON object
    // When a sighting under this key's own id (its MAC) last came.
    Clock::time_point own_seen;
    // When a sighting last came (last_seen also moves with answers).
    Clock::time_point sighted;
    // When the board last answered a read, and whether its last read did.
    std::optional<Clock::time_point> answered;
    bool answering = false;
    // The key of the other row of its MAC while both answer.
    std::string clash_with;
  };

  // Stores board under key (replacing an entry there), seen at now; own:
  // the sighting carried the key's own id.
  void put(const std::string& key, board::Board board, Clock::time_point now, bool own);
  void erase(const std::string& key);
  Stored hold(board::Board board, Clock::time_point now, std::string rival);
  // Puts a board that answered a read just now under key.
  void admit(const std::string& key, board::Board board, Clock::time_point now);
  void note_set_aside(const std::string& key);
  // Sets or clears the clash text of the row under key, its times unchanged.
  void set_clash(const std::string& key, std::optional<std::string> other_ip,
                 std::string other_key);
  void index(const std::string& key, const std::string& ip);
  void unindex(const std::string& key, const std::string& ip);
  static std::string describe(const board::Board& board);

  std::unordered_map<std::string, Slot> slots_;
  std::unordered_multimap<std::string, std::string> by_ip_;  // ip -> key
  // Every slot in get_boards' order: by sort key, then by key.
  std::map<std::pair<std::string, std::string>, const Slot*> sorted_;
  std::unordered_map<std::string, Pending> pending_;
  std::unordered_set<std::string> set_aside_;
  std::uint64_t generation_ = 0;
  // The last list text made, and for which generation.
  mutable std::optional<std::uint64_t> json_generation_;
  mutable std::shared_ptr<const std::string> json_;
};

// A plain iterator pair rather than a ranges view: clang 14 cannot use
// libstdc++ 12's views, and the fuzz build compiles this header with it.
class BoardMap::Entries {
 public:
  using Slots = std::unordered_map<std::string, Slot>;
  class iterator {
   public:
    explicit iterator(Slots::const_iterator it) : it_(it) {}
    std::pair<const std::string&, const BoardEntry&> operator*() const {
      return {it_->first, it_->second.entry};
    }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator==(const iterator& other) const { return it_ == other.it_; }

   private:
    Slots::const_iterator it_;
  };
  explicit Entries(const Slots& slots) : slots_(slots) {}
  [[nodiscard]] iterator begin() const { return iterator(slots_.begin()); }
  [[nodiscard]] iterator end() const { return iterator(slots_.end()); }

 private:
  const Slots& slots_;
};

inline BoardMap::Entries BoardMap::entries() const {
  return Entries(slots_);
}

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
  explicit Registry(RegistryLimits limits) : limits_(limits) {}
  // A registry that starts with these entries.
  Registry(BoardMap boards, RegistryLimits limits) : limits_(limits), boards_(std::move(boards)) {}

  // ---- sightings

  using Stored = registry::Stored;
  // Merges one sighting (upsert_board, keeping the update fields of boards
  // whose update is running), last seen at now; a refused one is counted.
  Stored upsert(board::Board board, Clock::time_point now = Clock::now());
  // Boards set aside while the registry was full, and new ones waiting to
  // answer a read.
  [[nodiscard]] std::uint64_t refused_full();
  [[nodiscard]] std::size_t waiting_candidates();
  [[nodiscard]] const RegistryLimits& limits() const { return limits_; }
  // The non-empty addresses of the stored boards.
  [[nodiscard]] std::vector<std::string> addresses();

  // ---- copies

  // The JSON text of get_boards' list ("boards-updated", "list_boards"),
  // made once per change of the registry and shared until the next.
  [[nodiscard]] std::shared_ptr<const std::string> boards_json();

  [[nodiscard]] std::optional<BoardEntry> entry(const std::string& key);
  [[nodiscard]] std::optional<board::Board> board(const std::string& key);
  // An entry whose board has exactly this ip (one of them when several share it).
  [[nodiscard]] std::optional<BoardEntry> entry_at(std::string_view ip);
  [[nodiscard]] std::vector<std::string> keys();

  // ---- enrichment

  // Merges an enriched copy, read from began on (without one: after every
  // sighting), into the entry under key, if
  // it is still there (BoardMap::merge_read, keeping the update fields of a
  // running update). seen is when the board answered its read, if it did: an
  // answer is a sighting, so a board that keeps answering is never pruned,
  // whichever source found it.
  void merge_enriched_into(const std::string& key, board::Board enriched,
                           std::optional<Clock::time_point> seen,
                           Clock::time_point began = Clock::time_point::max());

  // ---- boards that prove themselves (BoardMap::prove)

  [[nodiscard]] bool is_pending(const std::string& key);
  // A copy of the board waiting under key to be read, unless it is read
  // already or max_reads such reads run.
  [[nodiscard]] std::optional<board::Board> begin_proof(const std::string& key,
                                                        std::size_t max_reads);
  // Its read: the key of a row to read next (a contender's rival), or nothing.
  [[nodiscard]] std::optional<std::string> end_proof(const std::string& key, board::Board read,
                                                     bool answered);
  // Called by a reader whose proof of key has ended: the next waiting board
  // it is to read (now marked as read), or nothing, and the reader is gone.
  [[nodiscard]] std::optional<std::pair<std::string, board::Board>> next_proof();
  void settle_contender(const std::string& key, bool rival_answered);
  // Asks for an enrichment of key. True when the caller is to start a runner
  // for it; otherwise it is queued, or marked to run once more if it runs now.
  [[nodiscard]] bool request_enrichment(const std::string& key, std::size_t max_runners);
  // Called by a runner whose enrichment of key has ended: the key it runs next
  // (key again when more was asked meanwhile, or the first waiting one), or
  // nothing, and the runner is gone.
  [[nodiscard]] std::optional<std::string> next_enrichment(const std::string& key);
  [[nodiscard]] EnrichmentCounts enrichment_counts();

  // ---- updates
  //
  // One first-in, first-out queue: a queued board waits, "queued" with its
  // place, until one of the update slots is free; it then holds its slot
  // from its start request until its update ends (back, given up, or its
  // start failed or was refused). From queued to its end a board is in the
  // update set: never queued twice, and its update fields are its own.

  enum class UpdateStart { queued, not_found, already_running };
  // Puts the board at ip at the end of the queue, with what it is offered now;
  // its last outcome goes (and comes back if it is taken out again).
  [[nodiscard]] UpdateStart queue_update(const std::string& ip);
  // Gives free slots to the first queued boards, marks each "starting"
  // (0 of 100, nothing offered) and returns them, to be started now.
  [[nodiscard]] std::vector<UpdateJob> take_starts();
  // Both under one hold of the lock: each board at ips queued, then the free
  // slots' starts taken, so that no list made meanwhile shows a board waiting
  // for a slot that is free. One result per address, in their order.
  struct QueuedUpdates {
    std::vector<UpdateStart> results;
    std::vector<UpdateJob> starts;
  };
  [[nodiscard]] QueuedUpdates queue_updates(const std::vector<std::string>& ips);
  // Takes the boards at ips out of the queue (not those whose update has
  // started); how many were taken out.
  std::uint32_t cancel_queued(const std::vector<std::string>& ips);
  // The addresses of the listed boards whose last update failed and which are
  // neither queued nor being updated now.
  [[nodiscard]] std::vector<std::string> failed_addresses();
  // A start that was refused: the board's slot is free at once and its
  // outcome recorded, while its update is still followed in case it started.
  UpdateEnded release_slot(const std::string& ip, board::UpdateOutcome outcome);
  // Writes the update state and progress of the board at ip and clears its
  // offer; false when no board has that ip.
  bool set_update_state(std::string_view ip, std::string_view state, std::uint32_t progress,
                        std::uint32_t total);
  // Marks the board at ip "reconnecting", keeping its progress; returns that
  // progress (0 of 100 when it had none or is unknown).
  board::UpdateProgress mark_reconnecting(std::string_view ip);
  // Clears the update state and progress of the board at ip.
  void clear_update_state(std::string_view ip);
  // Judges an ended update: the board as refresh left it and what it was offered.
  using OutcomeRule =
      std::function<board::UpdateOutcome(const board::Board& after, const board::UpdateTarget&)>;
  // Ends the update at ip: it is no longer running, its slot is free, and the
  // board's update state and progress go; then refresh, if given, works on
  // the entry under the same hold of the lock (in-memory work only) and rule,
  // if given, gives the outcome recorded beside the board (a refused start
  // keeps its own unless the board updated after all).
  UpdateEnded end_update(const std::string& ip,
                         const std::function<void(BoardEntry&)>& refresh = {},
                         const OutcomeRule& rule = {});
  // Boards queued or between start and end.
  [[nodiscard]] std::size_t running_updates();
  struct UpdateCounts {
    std::size_t queued = 0;
    std::size_t in_slots = 0;
  };
  [[nodiscard]] UpdateCounts update_counts();

  friend std::vector<board::Board> get_boards(Registry& registry);
  friend std::size_t board_count(Registry& registry);
  friend bool prune_stale_boards(Registry& registry, Clock::time_point now,
                                 Clock::duration stale_after);

 private:
  // Enrichment tasks of single boards: the keys being enriched (true when
  // another request came while it ran, so it runs once more), the keys waiting
  // for a free runner in their order (and as a set: after a probe thousands
  // wait, each announced again), and how many runners there are.
  struct EnrichmentQueue {
    std::unordered_map<std::string, bool> active;
    std::deque<std::string> waiting;
    std::unordered_set<std::string> queued;
    std::size_t runners = 0;
  };

  // A board queued or being updated: what it was offered, and whether it
  // holds a slot (a refused start gave its slot up).
  struct ActiveUpdate {
    board::UpdateTarget target;
    bool in_slot = false;
    std::optional<board::UpdateOutcome> refused;
    // The outcome of the update before, given back if this one is cancelled.
    std::optional<board::UpdateOutcome> previous;
  };

  void number_queue();
  UpdateStart queue_update_locked(const std::string& ip);
  std::vector<UpdateJob> take_starts_locked();
  // Lets change work on the board at ip; false when there is none.
  bool update_at(std::string_view ip, const std::function<void(BoardEntry&)>& change);
  Stored upsert_locked(board::Board board, Clock::time_point now);

  const RegistryLimits limits_;
  std::mutex mutex_;
  BoardMap boards_;
  UpdateSet updates_;
  std::deque<std::string> update_queue_;  // ips, first in first out
  std::unordered_map<std::string, ActiveUpdate> active_updates_;
  std::size_t slots_taken_ = 0;
  std::unordered_set<std::string> proving_;
  std::size_t max_proofs_ = 0;
  EnrichmentQueue enrichments_;
};

using SharedRegistry = std::shared_ptr<Registry>;

[[nodiscard]] SharedRegistry new_registry(RegistryLimits limits);

// Merges one sighting, last seen at now, into a map that only the caller uses
// (the registry's own, under its lock), keeping the update fields of boards
// whose address is in updates; returns the key under which the board is now
// stored (empty when it was refused). A sighting that carries no read (still
// "pending") over a board whose read has ended at least once keeps that
// read's status, data, up time and offer until the next read ends. Beyond the
// merge rule, refusals keep made-up sightings from costing the real boards: a
// new board when the map holds limits.capacity; a sighting under one MAC at the address of another
// MAC's board while that board's own sightings are fresh (within
// limits.stale_after); and a sighting under a MAC from another address than
// that MAC's board has while the board's own sightings are fresh. A board
// whose own sightings have stopped for that long gives its address up (its
// entry goes and the sighting is stored under its own key) and follows its
// MAC to a new one.
std::string upsert_board(BoardMap& map, const RegistryLimits& limits, board::Board board,
                         Clock::time_point now = Clock::now(), const UpdateSet& updates = {});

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

}  // namespace tolvo::registry
