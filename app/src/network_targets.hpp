// Where the backend sends to boards. The program uses program_targets();
// tests that run outside a namespace aim them at loopback.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>

#include "board/address.hpp"
#include "tolvo/build_config.hpp"

namespace tolvo {

struct NetworkTargets {
  // Where presence probes go. Unset (0.0.0.0:0) unless a caller aims it, so
  // that nothing broadcasts by default.
  boost::asio::ip::udp::endpoint probe_target;
  // Boards' HTTP and WebSocket port.
  std::uint16_t board_port = config::kBoardHttpPort;
  // Which addresses count as boards': never loopback unless a test that runs
  // its boards on 127.x sets it.
  board::AddressRule board_addresses;
};

// The protocol's own: probes to 255.255.255.255:2405, boards on port 80.
[[nodiscard]] inline NetworkTargets program_targets() {
  return {{boost::asio::ip::address_v4::broadcast(), config::kPresencePort},
          config::kBoardHttpPort,
          board::AddressRule{.loopback = false}};
}

}  // namespace tolvo
