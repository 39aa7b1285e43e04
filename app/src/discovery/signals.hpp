// The loop's wake-up signal for rescans: both its ends and their factory.
#pragma once

#include <utility>

#include "util/channel.hpp"

namespace tolvo::discovery {

struct RescanRequest {};

// A shared handle to the rescan signal, a wake-up signal that keeps at most
// one pending wake-up. Safe from any thread.
class RescanHandle {
 public:
  // Connected to no signal: signalling does nothing.
  RescanHandle() = default;
  explicit RescanHandle(util::Sender<RescanRequest> sender) : sender_(std::move(sender)) {}
  // Stores the wake-up (a second one before it is taken changes nothing) and
  // wakes the waiting loop.
  void signal() const { (void)sender_.send(RescanRequest{}); }

 private:
  util::Sender<RescanRequest> sender_;
};

// The loop's end of the rescan signal.
using RescanReceiver = util::Receiver<RescanRequest>;

struct RescanChannel {
  RescanHandle sender;
  RescanReceiver receiver;
};
[[nodiscard]] RescanChannel new_rescan_channel();

}  // namespace tolvo::discovery
