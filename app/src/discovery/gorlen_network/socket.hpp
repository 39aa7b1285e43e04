// The presence socket on UDP port 2405 and sending a probe on it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "result.hpp"
#include "util/descriptors.hpp"

namespace tolvo::gorlen_network {

// Each datagram is read into a buffer of this size; a longer one is cut to it.
inline constexpr std::size_t kReceiveBufferSize = 1024;

// The receive buffer asked for: the kernel doubles it for its bookkeeping, so
// it holds about 10 000 small announcements (some 830 bytes each as the
// kernel counts them), room for the answers of 5 000 boards to one probe with
// as many again to spare. The kernel caps the request at net.core.rmem_max
// (212 992 by default, which gives about 500; 5 000 answers need at least
// 2 100 000); the program takes what it gets and asks for no privilege to
// exceed it.
inline constexpr int kPresenceReceiveBuffer = 4 << 20;

// An IPv4 UDP socket with SO_REUSEADDR, SO_BROADCAST and a receive buffer of
// kPresenceReceiveBuffer (as far as the kernel allows), bound to 0.0.0.0:port,
// non-blocking. Returns its descriptor, or the system's error text; a
// half-made socket is closed.
[[nodiscard]] Result<util::UniqueFd> create_udp_socket(std::uint16_t port = 2405);

// Datagrams taken from a socket in one system call (recvmmsg): at a probe's
// answer burst, one call per batch instead of one per datagram. The buffers
// are allocated and zeroed once and reused for every batch.
class DatagramBatch {
 public:
  static constexpr std::size_t kCapacity = 64;

  DatagramBatch();
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // Receives what is waiting on the non-blocking socket fd, up to kCapacity
  // datagrams, without waiting: how many (0 when none waits), or the
  // receive's error, after which the batch is empty.
  [[nodiscard]] Result<std::size_t> receive(int fd);
  [[nodiscard]] std::size_t size() const { return count_; }
  // The i-th datagram's bytes (at most kReceiveBufferSize) and its sender's address.
  [[nodiscard]] std::span<const std::uint8_t> bytes(std::size_t i) const;
  [[nodiscard]] boost::asio::ip::address_v4 sender(std::size_t i) const;

 private:
  std::vector<std::uint8_t> buffers_;
  std::vector<sockaddr_in> senders_;
  std::vector<iovec> iovecs_;
  std::vector<mmsghdr> headers_;
  std::size_t count_ = 0;
};

// Sends one probe to target, waiting until the socket is writable; the number
// of bytes sent or the send error.
[[nodiscard]] boost::asio::awaitable<Result<std::size_t>> send_presence_probe(
    boost::asio::ip::udp::socket& socket, boost::asio::ip::udp::endpoint target);

}  // namespace tolvo::gorlen_network
