#include "event_delivery.hpp"

#include <algorithm>
#include <utility>

namespace tolvo {

std::shared_ptr<EventDelivery> EventDelivery::create(std::shared_ptr<PageEnd> page,
                                                     RunLater run_later) {
  return std::shared_ptr<EventDelivery>(new EventDelivery(std::move(page), std::move(run_later)));
}

EventDelivery::EventDelivery(std::shared_ptr<PageEnd> page, RunLater run_later)
    : page_(std::move(page)), run_later_(std::move(run_later)) {}

void EventDelivery::push(Push p) {
  if (p.tally) {
    p.tally->add();
  }
  // A replaced snapshot is destroyed outside the lock: its text source may
  // hold what it reads from.
  std::deque<Entry> replaced;
  bool drain_wanted = false;
  {
    std::lock_guard lock(mutex_);
    if (p.make) {
      const auto old = std::find_if(queue_.begin(), queue_.end(),
                                    [&](const Entry& e) { return e.make && e.event == p.event; });
      if (old != queue_.end()) {
        replaced.push_back(std::move(*old));
        queue_.erase(old);
      }
    }
    queue_.push_back(
        {std::move(p.event), std::move(p.json), std::move(p.make), std::move(p.tally)});
    drain_wanted = want_drain_locked();
  }
  for (const auto& e : replaced) {
    if (e.tally) {
      e.tally->taken();
    }
  }
  if (drain_wanted) {
    request_drain();
  }
}

std::size_t EventDelivery::backlog() const {
  std::lock_guard lock(mutex_);
  return queue_.size() + handed_over_;
}

bool EventDelivery::want_drain_locked() {
  if (drain_requested_ || draining_ || queue_.empty()) {
    return false;
  }
  if (queue_.front().make && snapshot_in_flight_) {
    return false;  // the page's taking the last snapshot drains again
  }
  drain_requested_ = true;
  return true;
}

void EventDelivery::request_drain() {
  run_later_([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->drain();
    }
  });
}

void EventDelivery::drain() {
  std::unique_lock lock(mutex_);
  drain_requested_ = false;
  if (draining_) {
    return;
  }
  draining_ = true;
  while (!queue_.empty()) {
    if (queue_.front().make && snapshot_in_flight_) {
      break;
    }
    Entry e = std::move(queue_.front());
    queue_.pop_front();
    const bool snapshot = static_cast<bool>(e.make);
    snapshot_in_flight_ = snapshot_in_flight_ || snapshot;
    ++handed_over_;
    lock.unlock();
    std::string text = snapshot ? e.make() : std::move(e.json);
    e.make = nullptr;
    page_->hand_over(e.event, std::move(text),
                     [self = shared_from_this(), snapshot, tally = std::move(e.tally)] {
                       self->taken(snapshot, tally);
                     });
    lock.lock();
  }
  draining_ = false;
}

void EventDelivery::taken(bool snapshot, const std::shared_ptr<PushTally>& tally) {
  if (tally) {
    tally->taken();
  }
  bool drain_now = false;
  {
    std::lock_guard lock(mutex_);
    --handed_over_;
    if (snapshot) {
      snapshot_in_flight_ = false;
      // Inside a drain, its loop goes on by itself.
      drain_now = !draining_ && !queue_.empty();
    }
  }
  if (drain_now) {
    drain();  // already on the delivering thread
  }
}

}  // namespace tolvo
