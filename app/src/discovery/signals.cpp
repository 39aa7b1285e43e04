#include "discovery/signals.hpp"

#include <utility>

namespace tolvo::discovery {

using gorlen_network::ProbeHandle;

void RescanSignal::signal() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
    notify = notify_;
  }
  if (notify) {
    notify();
  }
}

bool RescanSignal::try_take() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, false);
}

void RescanSignal::set_notify(std::function<void()> notify) {
  std::lock_guard lock(mutex_);
  notify_ = std::move(notify);
}

void RescanHandle::signal() const {
  if (signal_) {
    signal_->signal();
  }
}

std::shared_ptr<RescanSignal> new_rescan_signal() {
  return std::make_shared<RescanSignal>();
}

ProbeReceiver::~ProbeReceiver() {
  if (queue_) {
    queue_->close();
  }
}

ProbeChannel new_probe_channel() {
  auto queue = std::make_shared<gorlen_network::ProbeQueue>();
  return {ProbeHandle(queue), std::make_unique<ProbeReceiver>(queue)};
}

}  // namespace tolvo::discovery
