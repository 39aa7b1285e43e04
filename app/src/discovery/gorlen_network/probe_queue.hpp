// The probe-request queue: an unbounded queue of empty messages, each asking
// the discovery loop for one presence probe. Both its ends and their factory.
#pragma once

#include <utility>

#include "result.hpp"
#include "util/channel.hpp"

namespace tolvo::gorlen_network {

struct ProbeRequest {};

inline constexpr const char* kProbeQueueClosed = "channel closed";

// The sending end of the probe-request queue; safe from any thread, never blocks.
class ProbeSender {
 public:
  // Connected to no queue: every send fails.
  ProbeSender() = default;
  explicit ProbeSender(util::Sender<ProbeRequest> sender) : sender_(std::move(sender)) {}
  // Fails only when the discovery loop has ended (the queue is closed).
  Status send() const;

 private:
  util::Sender<ProbeRequest> sender_;
};

// The receiving end, the loop's; dropping it closes the queue, after which
// every ProbeSender send fails.
using ProbeReceiver = util::Receiver<ProbeRequest>;

struct ProbeChannel {
  ProbeSender sender;
  ProbeReceiver receiver;
};
[[nodiscard]] ProbeChannel new_probe_channel();

}  // namespace tolvo::gorlen_network
