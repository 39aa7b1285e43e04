/*
 * Builds the UDP endpoint from the IPv4 limited broadcast address and the presence port.
 */
#include "app_handle.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include "config.hpp"

namespace tolvo {

boost::asio::ip::udp::endpoint default_probe_target() {
  return {boost::asio::ip::address_v4::broadcast(), config::kPresencePort};
}

}  // namespace tolvo
