#include "net/websocket.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include "net/cloexec.hpp"

namespace tolvo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

struct WebSocket::Impl {
  explicit Impl(const asio::any_io_executor& ex) : ws(ex) {}

  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  // The deadline of the read in progress. Kept here rather than as the
  // stream's own expiry, so that a Ping can push it out while the read is
  // still pending.
  Clock::time_point deadline;
  std::chrono::milliseconds timeout{0};
  Clock::time_point not_after = Clock::time_point::max();
  bool timed_out = false;

  void shut() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
};

namespace {

// Waits until the read's deadline has passed, then ends the connection, which
// ends the read. The deadline may move later while this waits, so each
// wake-up looks at it again. The read ending first cancels the wait.
//
// Closing the socket rather than cancelling the read: a cancellation that
// arrives while the stream is between two steps of its read (answering a
// Ping, say) would be lost, and the read would wait on.
asio::awaitable<void> watchdog(WebSocket::Impl& self) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (Clock::now() < self.deadline) {
    timer.expires_at(self.deadline);
    auto [ec] = co_await timer.async_wait(as_tuple(use_awaitable));
    // The timer may have fired just as the read ended and cancelled this.
    if (ec || state.cancelled() != asio::cancellation_type::none) {
      co_return;
    }
  }
  self.timed_out = true;
  self.shut();
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
  if (this != &other) {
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

asio::awaitable<WebSocketMessage> WebSocket::read(std::chrono::milliseconds timeout,
                                                  Clock::time_point not_after) {
  auto self = impl_;
  if (!self) {
    co_return WebSocketMessage{};
  }
  self->timeout = timeout;
  self->not_after = not_after;
  self->deadline = std::min(Clock::now() + timeout, not_after);
  self->timed_out = false;
  self->buffer.clear();

  // The first to end cancels the other; both have ended when this resumes.
  auto outcome =
      co_await (self->ws.async_read(self->buffer, as_tuple(use_awaitable)) || watchdog(*self));

  WebSocketMessage msg;
  if (self->timed_out) {
    msg.kind = WebSocketMessage::Kind::timed_out;
    co_return msg;
  }
  const auto [ec, n] = std::get<0>(outcome);
  (void)n;
  if (ec == websocket::error::closed) {
    msg.kind = WebSocketMessage::Kind::closed;
  } else if (ec) {
    msg.kind = WebSocketMessage::Kind::failed;
  } else {
    msg.kind = self->ws.got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary;
    msg.data = beast::buffers_to_string(self->buffer.data());
  }
  co_return msg;
}

asio::awaitable<Result<WebSocket>> open_websocket(WebSocketOptions options) {
  beast::error_code ec;
  const auto address = asio::ip::make_address_v4(options.host, ec);
  if (ec) {
    co_return Error{"WebSocket: not an IPv4 address: " + options.host};
  }
  auto impl = std::make_shared<WebSocket::Impl>(co_await asio::this_coro::executor);
  auto& tcp = beast::get_lowest_layer(impl->ws);

  // One deadline for connecting and the opening handshake together.
  tcp.expires_after(options.open_timeout);
  if (const auto oec = net::open_cloexec(tcp.socket(), asio::ip::tcp::v4()); oec) {
    impl->shut();
    co_return Error{"WebSocket connect: " + oec.message()};
  }
  auto [cec] = co_await tcp.async_connect(asio::ip::tcp::endpoint(address, options.port),
                                          as_tuple(use_awaitable));
  if (cec) {
    impl->shut();
    co_return Error{"WebSocket connect: " + cec.message()};
  }

  impl->ws.read_message_max(kWebSocketMessageMax);
  impl->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                      websocket::stream_base::none(), false});
  if (!options.subprotocol.empty()) {
    impl->ws.set_option(websocket::stream_base::decorator(
        [protocol = options.subprotocol](websocket::request_type& req) {
          req.set(beast::http::field::sec_websocket_protocol, protocol);
        }));
  }
  // Beast answers each Ping with a Pong of the same payload while reading;
  // any control frame shows the peer is alive, so the message deadline restarts.
  WebSocket::Impl* raw = impl.get();
  impl->ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) {
      raw->deadline = std::min(Clock::now() + raw->timeout, raw->not_after);
    }
  });

  std::string host = options.host;
  if (options.port != 80) {
    host += ":" + std::to_string(options.port);
  }
  websocket::response_type response;
  auto [hec] =
      co_await impl->ws.async_handshake(response, host, options.target, as_tuple(use_awaitable));
  if (hec) {
    impl->shut();
    co_return Error{"WebSocket handshake: " + hec.message()};
  }
  tcp.expires_never();

  if (!options.subprotocol.empty() &&
      trim_ows(response[beast::http::field::sec_websocket_protocol]) != options.subprotocol) {
    impl->shut();
    co_return Error{"WebSocket: the server did not accept the subprotocol " + options.subprotocol};
  }
  co_return WebSocket(std::move(impl));
}

}  // namespace tolvo::net
