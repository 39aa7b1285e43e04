/*
 * Makes the probe-request channel and wraps its sending end, so that a failed send becomes an
 * error carrying the queue's fixed text.
 */
#include "discovery/gorlen_network/probe_queue.hpp"

namespace tolvo::gorlen_network {

Status ProbeSender::send() const {
  if (!sender_.send(ProbeRequest{})) {
    return Error{kProbeQueueClosed};
  }
  return Ok{};
}

ProbeChannel new_probe_channel() {
  auto channel = util::make_channel<ProbeRequest>(util::Backlog::unbounded);
  return {ProbeSender(std::move(channel.sender)), std::move(channel.receiver)};
}

}  // namespace tolvo::gorlen_network
