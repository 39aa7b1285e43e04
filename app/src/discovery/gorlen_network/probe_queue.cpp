#include "discovery/gorlen_network/probe_queue.hpp"

namespace tolvo::gorlen_network {

Status ProbeHandle::send() const {
  if (!sender_.send(ProbeRequest{})) {
    return Error{kProbeQueueClosed};
  }
  return Ok{};
}

}  // namespace tolvo::gorlen_network
