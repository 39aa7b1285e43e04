#include "discovery/gorlen_network/socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "discovery/gorlen_network/codec.hpp"

namespace tolvo::gorlen_network {

namespace {

Error system_error_now() {
  return Error{std::error_code(errno, std::system_category()).message()};
}

}  // namespace

Result<int> create_udp_socket(std::uint16_t port) {
  // Close-on-exec: the browser and other launched programs must not inherit it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return system_error_now();
  }
  auto fail = [fd]() -> Result<int> {
    Error error = system_error_now();
    ::close(fd);
    return error;
  };
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return fail();
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return fail();
  }
  // Never fails for a size above the cap: the kernel lowers it to the cap.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kPresenceReceiveBuffer,
                   sizeof kPresenceReceiveBuffer) != 0) {
    return fail();
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail();
  }
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail();
  }
  return fd;
}

boost::asio::awaitable<Result<std::size_t>> send_presence_probe(
    boost::asio::ip::udp::socket& socket, boost::asio::ip::udp::endpoint target) {
  const auto probe = probe_datagram();
  // Tries at once; when the send buffer is full, waits until the socket is writable.
  auto [ec, n] = co_await socket.async_send_to(boost::asio::buffer(probe), target,
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) {
    co_return Error{ec.message()};
  }
  co_return n;
}

}  // namespace tolvo::gorlen_network
