// Sockets that are close-on-exec from the moment they exist: a program that
// another thread starts meanwhile (the web view's helper processes) never
// inherits one. Asio opens its sockets without the flag.
#pragma once

#include <sys/socket.h>

#include <boost/system/error_code.hpp>
#include <cerrno>

#include "util/descriptors.hpp"

namespace tolvo::net {

// Opens socket (closed before) for protocol with SOCK_CLOEXEC.
template <class Socket, class Protocol>
[[nodiscard]] boost::system::error_code open_cloexec(Socket& socket, const Protocol& protocol) {
  util::UniqueFd fd(
      ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol()));
  if (fd.get() < 0) {
    return {errno, boost::system::system_category()};
  }
  boost::system::error_code ec;
  socket.assign(protocol, fd.get(), ec);
  if (!ec) {
    (void)fd.release();  // the socket owns it now
  }
  return ec;
}

}  // namespace tolvo::net
