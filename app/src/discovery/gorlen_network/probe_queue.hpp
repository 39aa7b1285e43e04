// The probe-request queue and its sending end.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "util/result.hpp"

namespace tolvo::gorlen_network {

// The probe-request queue: many writers, one reader, never blocks a writer.
// Closed when the reader is gone; a writer then gets an error.
class ProbeQueue {
 public:
  Status push();
  // Takes one request if there is one.
  [[nodiscard]] bool try_pop();
  void close();
  // Called (outside the lock) after every accepted push; the reader's wake-up.
  void set_notify(std::function<void()> notify);

 private:
  struct Request {};
  std::mutex mutex_;
  std::deque<Request> requests_;
  bool closed_ = false;
  std::function<void()> notify_;
};

inline constexpr const char* kProbeQueueClosed = "channel closed";

// The sending end of the probe-request queue; safe from any thread, never blocks.
class ProbeHandle {
 public:
  explicit ProbeHandle(std::shared_ptr<ProbeQueue> queue) : queue_(std::move(queue)) {}
  // Fails only when the discovery loop has ended (the queue is closed).
  Status send() const;
  [[nodiscard]] const std::shared_ptr<ProbeQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<ProbeQueue> queue_;
};

}  // namespace tolvo::gorlen_network
