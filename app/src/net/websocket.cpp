/*
 * Runs the WebSocket client templates over a real TCP stream. Opening connects and does the
 * handshake under one deadline, then hands the connection out as a WebSocket; reads and closes
 * then work on the stream, buffer and deadline in its shared Impl. Each running read or close
 * holds its own reference to that state, so dropping the WebSocket closes the socket but leaves
 * the memory valid until the coroutine ends.
 */
#include "net/websocket.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "net/asio.hpp"
#include "net/cloexec.hpp"
#include "net/deadline.hpp"
#include "net/websocket_reader.hpp"

namespace tolvo::net {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

struct WebSocket::Impl {
  Impl(const asio::any_io_executor& ex, std::chrono::milliseconds close)
      : ws(ex), close_wait(close) {}

  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  // The stream's control callback keeps a reference to this, so Impl stays at one heap address
  // while WebSocket objects move.
  ReadDeadline deadline;
  std::chrono::milliseconds close_wait;

  // Closes the socket without a Close frame, which makes pending operations end with an error.
  // Calling it again is harmless.
  void shut() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
  if (this != &other) {
    // Dropping the pointer would not be enough: a read in progress may still hold the old Impl and
    // keep its socket open.
    if (impl_) {
      impl_->shut();
    }
    impl_ = std::move(other.impl_);
  }
  return *this;
}
WebSocket::~WebSocket() {
  if (impl_) {
    impl_->shut();
  }
}

asio::awaitable<WebSocketMessage> WebSocket::read(std::chrono::milliseconds timeout) {
  return read(timeout, Clock::time_point::max());
}

// With a timeout of 5 s, a Ping at 3 s moves the deadline to 8 s, or to 6 s if not_after lies
// there.
asio::awaitable<WebSocketMessage> WebSocket::read(std::chrono::milliseconds timeout,
                                                  Clock::time_point not_after) {
  auto self = impl_;
  if (!self) {
    // After a move there is no connection, and the default message has kind failed.
    co_return WebSocketMessage{};
  }
  co_return co_await read_message(self->ws, self->buffer, self->deadline, timeout, not_after,
                                  self->close_wait, [&self] { self->shut(); });
}

asio::awaitable<void> WebSocket::close() {
  auto self = impl_;
  if (!self) {
    co_return;
  }
  co_await close_connection(self->ws, self->close_wait, [&self] { self->shut(); });
}

namespace {

// Connecting and the opening handshake, on a socket opened close-on-exec.
asio::awaitable<Status> connect_and_open(WebSocket::Impl& impl, const WebSocketOptions& options,
                                         asio::ip::address_v4 address) {
  auto& tcp = beast::get_lowest_layer(impl.ws);
  // Must come before async_connect, which would otherwise open a socket itself, without this flag.
  if (const auto oec = net::open_cloexec(tcp.socket(), asio::ip::tcp::v4()); oec) {
    co_return Error{"WebSocket connect: " + oec.message()};
  }
  auto [cec] = co_await tcp.async_connect(asio::ip::tcp::endpoint(address, options.port),
                                          use_nothrow_awaitable);
  if (cec) {
    co_return Error{"WebSocket connect: " + cec.message()};
  }
  prepare_client(impl.ws, impl.deadline, options.subprotocol);
  std::string host = options.host;
  if (options.port != 80) {
    host += ":" + std::to_string(options.port);
  }
  co_return co_await client_handshake(impl.ws, host, options.target, options.subprotocol);
}

}  // namespace

asio::awaitable<Result<WebSocket>> open_websocket(WebSocketOptions options) {
  using namespace asio::experimental::awaitable_operators;
  beast::error_code ec;
  const auto address = asio::ip::make_address_v4(options.host, ec);
  if (ec) {
    co_return Error{"WebSocket: not an IPv4 address: " + options.host};
  }
  auto impl =
      std::make_shared<WebSocket::Impl>(co_await asio::this_coro::executor, options.close_wait);

  // One deadline for connecting and the opening handshake together.
  Deadline open_by{.at = Clock::now() + options.open_timeout};
  auto outcome = co_await (connect_and_open(*impl, options, address) ||
                           enforce_deadline(open_by, [&impl] { impl->shut(); }));
  // Tested before the outcome is read: if the deadline ended the wait, the variant may hold no
  // Status and std::get would throw.
  if (open_by.passed) {
    co_return Error{"WebSocket: not open within " + std::to_string(options.open_timeout.count()) +
                    " ms"};
  }
  if (const Status& opened = std::get<0>(outcome); !opened) {
    impl->shut();
    co_return Error{opened.error()};
  }
  co_return WebSocket(std::move(impl));
}

}  // namespace tolvo::net
