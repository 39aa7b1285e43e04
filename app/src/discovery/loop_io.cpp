/*
 * Splits two new channels into the loop's ends and the callers' ends.
 */
#include "discovery/loop_io.hpp"

#include <utility>

namespace tolvo::discovery {

LoopIo new_loop_io(util::UniqueFd presence_socket) {
  auto probes = gorlen_network::new_probe_channel();
  auto rescans = new_rescan_channel();
  // Filled by position, so the order must match the fields of LoopIo's structs.
  return {{std::move(presence_socket), std::move(probes.receiver), std::move(rescans.receiver)},
          {std::move(probes.sender), std::move(rescans.sender)}};
}

}  // namespace tolvo::discovery
