#include "discovery/gorlen_network/socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "discovery/gorlen_network/codec.hpp"
#include "net/asio.hpp"

namespace tolvo::gorlen_network {

namespace {

Error system_error_now() {
  return Error{std::error_code(errno, std::system_category()).message()};
}

}  // namespace

Result<util::UniqueFd> create_udp_socket(std::uint16_t port) {
  // Close-on-exec: the browser and other launched programs must not inherit it.
  util::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int fd = socket.get();
  if (fd < 0) {
    return system_error_now();
  }
  // Each failure's text is read before the half-made socket closes.
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return system_error_now();
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return system_error_now();
  }
  // Never fails for a size above the cap: the kernel lowers it to the cap.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kPresenceReceiveBuffer,
                   sizeof kPresenceReceiveBuffer) != 0) {
    return system_error_now();
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return system_error_now();
  }
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return system_error_now();
  }
  return socket;
}

// The vectors get their full size here and are never resized, so the pointers that receive places
// in the headers stay valid during the call. Together the buffers take 64 * 1024 = 65 536 bytes.
DatagramBatch::DatagramBatch()
    : buffers_(kCapacity * kReceiveBufferSize, 0),
      senders_(kCapacity),
      iovecs_(kCapacity),
      headers_(kCapacity) {}

Result<std::size_t> DatagramBatch::receive(int fd) {
  // Cleared first, so that a failed or empty receive does not leave the previous batch's count.
  count_ = 0;
  for (std::size_t i = 0; i < kCapacity; ++i) {
    iovecs_[i] = {buffers_.data() + i * kReceiveBufferSize, kReceiveBufferSize};
    // The headers are rebuilt for each call because the kernel writes results into them, among
    // them msg_namelen, which must again hold the full address size.
    headers_[i] = {};
    headers_[i].msg_hdr.msg_name = &senders_[i];
    headers_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    headers_[i].msg_hdr.msg_iov = &iovecs_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
  }
  int n = -1;
  // A signal can interrupt the call before anything arrives; it is then simply repeated.
  do {
    n = ::recvmmsg(fd, headers_.data(), static_cast<unsigned>(kCapacity), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // An empty socket is a normal outcome and not an error: the caller gets 0.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::size_t{0};
    }
    return system_error_now();
  }
  count_ = static_cast<std::size_t>(n);
  return count_;
}

// i must be below size(). Slot i starts at i * 1024, so datagram 2 is at 2048. The span points
// into the batch and holds its bytes only until the next receive.
std::span<const std::uint8_t> DatagramBatch::bytes(std::size_t i) const {
  // A longer datagram was cut to its buffer (msg_len counts what was copied).
  const std::size_t n = std::min<std::size_t>(headers_[i].msg_len, kReceiveBufferSize);
  return {buffers_.data() + i * kReceiveBufferSize, n};
}

boost::asio::ip::address_v4 DatagramBatch::sender(std::size_t i) const {
  // Without a complete IPv4 sender address the result is 0.0.0.0.
  if (headers_[i].msg_hdr.msg_namelen < sizeof(sockaddr_in) || senders_[i].sin_family != AF_INET) {
    return {};
  }
  return boost::asio::ip::address_v4(ntohl(senders_[i].sin_addr.s_addr));
}

boost::asio::awaitable<Result<std::size_t>> send_presence_probe(
    boost::asio::ip::udp::socket& socket, boost::asio::ip::udp::endpoint target) {
  const auto probe = probe_datagram();
  // Tries at once; when the send buffer is full, waits until the socket is writable.
  auto [ec, n] =
      co_await socket.async_send_to(boost::asio::buffer(probe), target, use_nothrow_awaitable);
  if (ec) {
    co_return Error{ec.message()};
  }
  co_return n;
}

}  // namespace tolvo::gorlen_network
