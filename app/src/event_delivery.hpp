// Delivery of pushed events to a receiver that takes them one after another
// at its own pace (the page): events keep their order, and of a snapshot only
// the latest one is ever handed over.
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
#include <unordered_map>

#include "app_handle.hpp"

namespace tolvo {

// The receiving end. Called on the delivering thread only.
class PageEnd {
 public:
  virtual ~PageEnd() = default;
  // Hands one event over. `taken` must be called exactly once, on the
  // delivering thread, when the receiver has taken the event or it was
  // dropped; it may be called before hand_over returns.
  virtual void hand_over(const std::string& event, std::string json,
                         std::function<void()> taken) = 0;
  // Which document the receiver shows now; it moves on when the page is
  // loaded again, which forgets every state it had. Called from any thread.
  [[nodiscard]] virtual std::uint64_t document() const { return 0; }
};

// Accepts pushes from any thread and hands them to the page end on the
// delivering thread, in the order they were pushed, with three rules:
//  - a snapshot not yet handed over is replaced by a newer one of the same
//    event (it moves to the newer one's place), and its text is made only
//    when it is handed over, so a burst of snapshots costs one text;
//  - while the page has not taken the last snapshot, the next one waits (and
//    with it whatever was pushed after it), so the page never has more than
//    one list to work through;
//  - a snapshot whose text is the one last handed to the same document is
//    not handed over again: the page has it;
//  - a snapshot with nothing pushed after it waits until `spacing` has passed
//    since the last one was handed over: a list that changes all the time
//    reaches the page a few times a second, not at every change. Anything
//    pushed after it sends it on at once. After a text of kLargeSnapshot bytes
//    or more the wait is at least kLargeSnapshotSpacing.
// Other events are handed over as soon as nothing pushed before them waits,
// except a "scan-state" equal to the last one accepted for the same document:
// it is a state, which the page has already (or will have, in order), so the
// repeat is dropped. A page loaded again has none, and gets the next one.
// `run_later` runs a function on the delivering thread after a delay (zero:
// soon); a burst of pushes asks for it once.
// A list of about 2 500 boards and more.
inline constexpr std::size_t kLargeSnapshot = 1 << 20;
inline constexpr std::chrono::milliseconds kLargeSnapshotSpacing{1000};

class EventDelivery : public std::enable_shared_from_this<EventDelivery> {
 public:
  using Clock = std::chrono::steady_clock;
  using RunLater = std::function<void(std::function<void()>, std::chrono::milliseconds)>;

  struct Options {
    std::chrono::milliseconds spacing{0};
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  [[nodiscard]] static std::shared_ptr<EventDelivery> create(std::shared_ptr<PageEnd> page,
                                                             RunLater run_later, Options options);
  [[nodiscard]] static std::shared_ptr<EventDelivery> create(std::shared_ptr<PageEnd> page,
                                                             RunLater run_later) {
    return create(std::move(page), std::move(run_later), Options{});
  }

  void push(Push p);
  // Accepted pushes the page has not taken yet (replaced snapshots are gone).
  [[nodiscard]] std::size_t backlog() const;

 private:
  EventDelivery(std::shared_ptr<PageEnd> page, RunLater run_later, Options options);

  struct Entry {
    std::string event;
    std::string json;
    SnapshotText make;
    std::shared_ptr<PushTally> tally;
  };
  // True when the caller is to call run_later_ (outside the lock).
  [[nodiscard]] bool want_drain_locked();
  void request_drain(std::chrono::milliseconds delay);
  void drain();
  void taken(bool snapshot, const std::shared_ptr<PushTally>& tally);
  // Whether text is the snapshot of event last handed to the page's current
  // document; otherwise it is kept as that. On the delivering thread only.
  [[nodiscard]] bool unchanged(const std::string& event, const std::string& text);

  struct LastSnapshot {
    std::uint64_t document = 0;
    std::optional<std::string> text;
  };
  std::unordered_map<std::string, LastSnapshot> last_snapshots_;  // delivering thread only

  std::shared_ptr<PageEnd> page_;
  RunLater run_later_;
  Options options_;
  mutable std::mutex mutex_;
  std::deque<Entry> queue_;
  std::size_t handed_over_ = 0;  // handed over, not yet taken
  bool snapshot_in_flight_ = false;
  std::optional<Clock::time_point> last_snapshot_;  // when one was last handed over
  std::size_t last_snapshot_size_ = 0;              // and how long its text was
  std::optional<std::string> last_scan_state_;      // the last one accepted
  std::uint64_t last_scan_document_ = 0;            // the document it was accepted for
  bool spacing_timer_ = false;
  bool drain_requested_ = false;
  bool draining_ = false;
};

}  // namespace tolvo
