// The presence socket on UDP port 2405 and sending a probe on it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>

#include "util/result.hpp"

namespace tolvo::gorlen_network {

inline constexpr std::size_t kReceiveBufferSize = 1024;

// The receive buffer asked for: the kernel doubles it for its bookkeeping, so
// it holds about 2 500 small announcements (some 830 bytes each as the kernel
// counts them), room for a burst from 1 000 boards. The kernel caps the
// request at net.core.rmem_max (212 992 by default, which gives about 500);
// the program takes what it gets and asks for no privilege to exceed it.
inline constexpr int kPresenceReceiveBuffer = 1 << 20;

// An IPv4 UDP socket with SO_REUSEADDR, SO_BROADCAST and a receive buffer of
// kPresenceReceiveBuffer (as far as the kernel allows), bound to 0.0.0.0:port,
// non-blocking. Returns the file descriptor, or the system's error text; a
// half-made socket is closed.
[[nodiscard]] Result<int> create_udp_socket(std::uint16_t port = 2405);

// Sends one probe to target, waiting until the socket is writable; the number
// of bytes sent or the send error.
[[nodiscard]] boost::asio::awaitable<Result<std::size_t>> send_presence_probe(
    boost::asio::ip::udp::socket& socket, boost::asio::ip::udp::endpoint target);

}  // namespace tolvo::gorlen_network
