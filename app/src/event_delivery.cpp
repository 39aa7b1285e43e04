#include "event_delivery.hpp"

#include <algorithm>
#include <utility>

namespace tolvo {

std::shared_ptr<EventDelivery> EventDelivery::create(std::shared_ptr<PageEnd> page,
                                                     RunLater run_later, Options options) {
  return std::shared_ptr<EventDelivery>(
      new EventDelivery(std::move(page), std::move(run_later), std::move(options)));
}

EventDelivery::EventDelivery(std::shared_ptr<PageEnd> page, RunLater run_later, Options options)
    : page_(std::move(page)), run_later_(std::move(run_later)), options_(std::move(options)) {}

void EventDelivery::push(Push p) {
  if (p.tally) {
    p.tally->add();
  }
  // A replaced snapshot is destroyed outside the lock: its text source may
  // hold what it reads from.
  std::deque<Entry> replaced;
  bool drain_wanted = false;
  bool repeated = false;
  {
    std::lock_guard lock(mutex_);
    if (!p.make && p.event == events::kScanState) {
      // A state: the page has this one already, or will have it in order.
      const std::uint64_t document = page_->document();
      repeated = last_scan_state_ == p.json && last_scan_document_ == document;
      last_scan_state_ = p.json;
      last_scan_document_ = document;
    }
    if (p.make) {
      // Every push of a snapshot removes the older one here, so the queue holds at most one per
      // event and the first match is the only one.
      const auto old = std::find_if(queue_.begin(), queue_.end(),
                                    [&](const Entry& e) { return e.make && e.event == p.event; });
      if (old != queue_.end()) {
        replaced.push_back(std::move(*old));
        queue_.erase(old);
      }
    }
    if (!repeated) {
      queue_.push_back(
          {std::move(p.event), std::move(p.json), std::move(p.make), std::move(p.tally)});
      drain_wanted = want_drain_locked();
    }
  }
  // A repeat was not moved into the queue, so its tally is still in p, and this balances the add()
  // above.
  if (repeated && p.tally) {
    p.tally->taken();
  }
  for (const auto& e : replaced) {
    if (e.tally) {
      e.tally->taken();
    }
  }
  if (drain_wanted) {
    request_drain(std::chrono::milliseconds(0));
  }
}

std::size_t EventDelivery::backlog() const {
  std::lock_guard lock(mutex_);
  return queue_.size() + handed_over_;
}

bool EventDelivery::want_drain_locked() {
  // A drain that is requested or running will find the new entry by itself, as it checks the queue
  // under this mutex before it stops.
  if (drain_requested_ || draining_ || queue_.empty()) {
    return false;
  }
  if (queue_.front().make && snapshot_in_flight_) {
    return false;  // the page's taking the last snapshot drains again
  }
  if (queue_.front().make && queue_.size() == 1 && spacing_timer_) {
    return false;  // a newer list waits for the timer the older one set
  }
  drain_requested_ = true;
  return true;
}

void EventDelivery::request_drain(std::chrono::milliseconds delay) {
  run_later_(
      [weak = weak_from_this(), timer = delay.count() > 0] {
        if (auto self = weak.lock()) {
          if (timer) {
            std::lock_guard lock(self->mutex_);
            // Cleared before the drain, which may find that another snapshot went out meanwhile
            // and need a new timer.
            self->spacing_timer_ = false;
          }
          self->drain();
        }
      },
      delay);
}

void EventDelivery::drain() {
  std::unique_lock lock(mutex_);
  drain_requested_ = false;
  if (draining_) {
    return;
  }
  draining_ = true;
  std::optional<std::chrono::milliseconds> wait_for_spacing;
  while (!queue_.empty()) {
    if (queue_.front().make && snapshot_in_flight_) {
      break;
    }
    if (queue_.front().make && queue_.size() == 1 && last_snapshot_) {
      const auto now = options_.now();
      // A list of thousands of boards at most once a second: each costs the
      // web process megabytes until its collector runs.
      const auto spacing = last_snapshot_size_ >= kLargeSnapshot
                               ? std::max(options_.spacing, kLargeSnapshotSpacing)
                               : options_.spacing;
      const auto due = *last_snapshot_ + spacing;
      if (now < due) {
        if (!spacing_timer_) {
          spacing_timer_ = true;
          wait_for_spacing = std::chrono::ceil<std::chrono::milliseconds>(due - now);
        }
        break;
      }
    }
    Entry e = std::move(queue_.front());
    queue_.pop_front();
    const bool snapshot = static_cast<bool>(e.make);
    if (snapshot) {
      snapshot_in_flight_ = true;
      last_snapshot_ = options_.now();
    }
    ++handed_over_;
    lock.unlock();
    std::string text = snapshot ? e.make() : std::move(e.json);
    e.make = nullptr;
    if (snapshot) {
      std::lock_guard size_lock(mutex_);
      last_snapshot_size_ = text.size();
    }
    if (snapshot && unchanged(e.event, text)) {
      // The page has this very list: at 10 000 boards each copy costs the web
      // process megabytes until its collector runs.
      taken(snapshot, e.tally);
      lock.lock();
      continue;
    }
    page_->hand_over(e.event, std::move(text),
                     [self = shared_from_this(), snapshot, tally = std::move(e.tally)] {
                       self->taken(snapshot, tally);
                     });
    lock.lock();
  }
  draining_ = false;
  lock.unlock();
  if (wait_for_spacing) {
    request_drain(*wait_for_spacing);
  }
}

bool EventDelivery::unchanged(const std::string& event, const std::string& text) {
  const std::uint64_t document = page_->document();
  LastSnapshot& last = last_snapshots_[event];
  if (last.document == document && last.text && *last.text == text) {
    return true;
  }
  last.document = document;
  last.text = text;
  return false;
}

void EventDelivery::taken(bool snapshot, const std::shared_ptr<PushTally>& tally) {
  if (tally) {
    tally->taken();
  }
  bool drain_now = false;
  {
    std::lock_guard lock(mutex_);
    --handed_over_;
    // Only a snapshot in flight holds up the queue, so taking another event needs no drain.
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
