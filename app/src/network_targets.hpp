// Where the backend sends to boards. The program uses program_targets();
// tests that run outside a namespace aim them at loopback.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "config.hpp"

namespace tolvo {

struct NetworkTargets {
  // Where presence probes go.
  boost::asio::ip::udp::endpoint probe_target;
};

// The protocol's own: probes to 255.255.255.255:2405.
[[nodiscard]] inline NetworkTargets program_targets() {
  return {{boost::asio::ip::address_v4::broadcast(), config::kPresencePort}};
}

}  // namespace tolvo
