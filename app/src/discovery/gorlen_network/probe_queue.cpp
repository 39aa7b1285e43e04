#include "discovery/gorlen_network/probe_queue.hpp"

namespace tolvo::gorlen_network {

Status ProbeQueue::push() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return Error{kProbeQueueClosed};
    }
    requests_.push_back({});
    notify = notify_;
  }
  if (notify) {
    notify();
  }
  return Ok{};
}

bool ProbeQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (requests_.empty()) {
    return false;
  }
  requests_.pop_front();
  return true;
}

void ProbeQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  requests_.clear();
  notify_ = nullptr;
}

void ProbeQueue::set_notify(std::function<void()> notify) {
  std::lock_guard lock(mutex_);
  notify_ = std::move(notify);
}

Status ProbeHandle::send() const {
  if (!queue_) {
    return Error{kProbeQueueClosed};
  }
  return queue_->push();
}

}  // namespace tolvo::gorlen_network
