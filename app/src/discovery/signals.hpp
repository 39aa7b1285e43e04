// The loop's wake-up signal for rescans and the receiving end of the
// probe-request queue.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "discovery/gorlen_network/probe_queue.hpp"

namespace tolvo::discovery {

// A wake-up signal that keeps at most one pending wake-up. Safe from any thread.
class RescanSignal {
 public:
  // Stores the wake-up (a second one before it is taken changes nothing) and
  // pokes the waiting loop.
  void signal();
  // Takes the pending wake-up, if any.
  [[nodiscard]] bool try_take();
  // The loop's wake-up, called outside the lock after every signal.
  void set_notify(std::function<void()> notify);

 private:
  std::mutex mutex_;
  bool pending_ = false;
  std::function<void()> notify_;
};

class RescanHandle {
 public:
  explicit RescanHandle(std::shared_ptr<RescanSignal> signal) : signal_(std::move(signal)) {}
  void signal() const;
  [[nodiscard]] const std::shared_ptr<RescanSignal>& shared() const { return signal_; }

 private:
  std::shared_ptr<RescanSignal> signal_;
};

[[nodiscard]] std::shared_ptr<RescanSignal> new_rescan_signal();

// The receiving end of the probe-request queue; dropping it closes the queue,
// after which every ProbeHandle send fails.
class ProbeReceiver {
 public:
  explicit ProbeReceiver(std::shared_ptr<gorlen_network::ProbeQueue> queue)
      : queue_(std::move(queue)) {}
  ~ProbeReceiver();
  ProbeReceiver(const ProbeReceiver&) = delete;
  ProbeReceiver& operator=(const ProbeReceiver&) = delete;

  [[nodiscard]] bool try_receive() { return queue_->try_pop(); }
  [[nodiscard]] const std::shared_ptr<gorlen_network::ProbeQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<gorlen_network::ProbeQueue> queue_;
};

struct ProbeChannel {
  gorlen_network::ProbeHandle sender;
  std::unique_ptr<ProbeReceiver> receiver;
};
[[nodiscard]] ProbeChannel new_probe_channel();

}  // namespace tolvo::discovery
