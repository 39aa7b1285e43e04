// The WebSocket client's side of a connection, over any stream: how a stream is
// set up, the opening handshake and the reading of messages. The program's
// connections run it over TCP, the fuzz target over an in-memory stream.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "net/asio.hpp"
#include "net/deadline.hpp"
#include "net/websocket.hpp"
#include "result.hpp"
#include "util/utf8.hpp"

namespace tolvo::net {

// The deadline of the read in progress. Kept apart from the stream's own
// expiry, so that a Ping can push it out while the read is still pending.
struct ReadDeadline : Deadline {
  std::chrono::milliseconds timeout{0};
  Clock::time_point not_after = Clock::time_point::max();

  void start(std::chrono::milliseconds t, Clock::time_point limit) {
    timeout = t;
    not_after = limit;
    passed = false;
    restart();
  }
  void restart() { at = std::min(Clock::now() + timeout, not_after); }
};

namespace websocket_detail {

inline std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace websocket_detail

// Before the handshake: the message bound, no timeouts of the stream's own
// (the caller's deadlines rule), the requested subprotocol, and control
// frames restarting the read's deadline.
template <class NextLayer>
void prepare_client(boost::beast::websocket::stream<NextLayer>& ws, ReadDeadline& deadline,
                    const std::string& subprotocol) {
  namespace websocket = boost::beast::websocket;
  ws.read_message_max(kWebSocketMessageMax);
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  if (!subprotocol.empty()) {
    ws.set_option(
        websocket::stream_base::decorator([protocol = subprotocol](websocket::request_type& req) {
          req.set(boost::beast::http::field::sec_websocket_protocol, protocol);
        }));
  }
  // Beast answers each Ping with a Pong of the same payload while reading;
  // any control frame shows the peer is alive, so the message deadline restarts.
  ws.control_callback([&deadline](websocket::frame_type kind, boost::beast::string_view) {
    if (kind != websocket::frame_type::close) {
      deadline.restart();
    }
  });
}

// The opening handshake; the answer must name the requested subprotocol.
template <class NextLayer>
boost::asio::awaitable<Status> client_handshake(boost::beast::websocket::stream<NextLayer>& ws,
                                                const std::string& host, const std::string& target,
                                                const std::string& subprotocol) {
  boost::beast::websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, host, target, use_nothrow_awaitable);
  if (ec) {
    co_return Error{"WebSocket handshake: " + ec.message()};
  }
  if (!subprotocol.empty() &&
      websocket_detail::trim_ows(response[boost::beast::http::field::sec_websocket_protocol]) !=
          subprotocol) {
    co_return Error{"WebSocket: the server did not accept the subprotocol " + subprotocol};
  }
  co_return Ok{};
}

namespace websocket_detail {

// The closing handshake, bounded: a Close frame with code, the peer's Close
// within wait (a deadline of its own, which control frames do not extend),
// then the TCP connection goes. A peer that never answers costs wait, no more.
template <class NextLayer, class Shut>
boost::asio::awaitable<void> close_within(boost::beast::websocket::stream<NextLayer>& ws,
                                          boost::beast::websocket::close_code code,
                                          std::chrono::milliseconds wait, Shut shut) {
  using namespace asio::experimental::awaitable_operators;
  if (ws.is_open()) {
    Deadline close_by{.at = Deadline::Clock::now() + wait};
    (void)co_await (ws.async_close(code, use_nothrow_awaitable) ||
                    enforce_deadline(close_by, shut));
  }
  shut();
}

// Watches a pending read. Once its deadline has passed the connection is
// closed politely beside it: the stream sends Close while the read waits,
// and the read ends with the peer's Close, or when the TCP connection goes
// close_wait later. "Going away": the reader leaves a connection whose peer
// fell silent; nothing the peer sent was wrong.
template <class NextLayer, class Shut>
boost::asio::awaitable<void> close_at_deadline(boost::beast::websocket::stream<NextLayer>& ws,
                                               ReadDeadline& deadline,
                                               std::chrono::milliseconds close_wait, Shut shut) {
  co_await enforce_deadline(deadline, [] {});
  if (deadline.passed) {
    co_await close_within(ws, boost::beast::websocket::close_code::going_away, close_wait, shut);
  }
}

}  // namespace websocket_detail

// Waits for the next data message within the deadline. When the deadline
// passes the connection ends with a Close frame (waiting at most close_wait
// for the peer's), and shut() ends it whatever the peer does.
template <class NextLayer, class Shut>
boost::asio::awaitable<WebSocketMessage> read_message(
    boost::beast::websocket::stream<NextLayer>& ws, boost::beast::flat_buffer& buffer,
    ReadDeadline& deadline, std::chrono::milliseconds timeout,
    ReadDeadline::Clock::time_point not_after, std::chrono::milliseconds close_wait, Shut shut) {
  using namespace asio::experimental::awaitable_operators;
  deadline.start(timeout, not_after);
  buffer.clear();

  // The first to end cancels the other; both have ended when this resumes.
  auto outcome = co_await (ws.async_read(buffer, use_nothrow_awaitable) ||
                           websocket_detail::close_at_deadline(ws, deadline, close_wait, shut));

  WebSocketMessage msg;
  if (deadline.passed) {
    // A message that arrived just as the deadline passed may have won the
    // race against the closing; the connection goes all the same.
    shut();
    msg.kind = WebSocketMessage::Kind::timed_out;
    co_return msg;
  }
  const auto [ec, n] = std::get<0>(outcome);
  (void)n;
  if (ec == boost::beast::websocket::error::closed) {
    msg.kind = WebSocketMessage::Kind::closed;
  } else if (ec) {
    msg.kind = WebSocketMessage::Kind::failed;
  } else {
    msg.kind = ws.got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary;
    msg.data = boost::beast::buffers_to_string(buffer.data());
  }
  // The stream checks text frame by frame, but a sequence left open by the
  // last non-empty fragment passes when the final fragment is empty: the whole
  // message is checked here, and fails the connection as bad text does.
  if (msg.kind == WebSocketMessage::Kind::text && !util::is_valid_utf8(msg.data)) {
    msg = WebSocketMessage{};
    shut();
  }
  co_return msg;
}

// Ends the connection politely: a Close frame (normal closure), then the
// peer's Close within wait, then the TCP connection goes.
template <class NextLayer, class Shut>
boost::asio::awaitable<void> close_connection(boost::beast::websocket::stream<NextLayer>& ws,
                                              std::chrono::milliseconds wait, Shut shut) {
  co_await websocket_detail::close_within(ws, boost::beast::websocket::close_code::normal, wait,
                                          shut);
}

}  // namespace tolvo::net
