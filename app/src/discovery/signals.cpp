/*
 * Builds the rescan signal from a one-slot channel and hands out both its ends.
 */
#include "discovery/signals.hpp"

namespace tolvo::discovery {

RescanChannel new_rescan_channel() {
  auto channel = util::make_channel<RescanRequest>(util::Backlog::one);
  return {RescanHandle(std::move(channel.sender)), std::move(channel.receiver)};
}

}  // namespace tolvo::discovery
