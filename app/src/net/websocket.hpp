// A minimal WebSocket client (Boost.Beast over tcp_stream): open with a
// requested subprotocol inside one deadline, then read whole messages, each
// with its own deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "result.hpp"

namespace tolvo::net {

// The largest message a peer may send, whatever its framing; a report is a
// few hundred bytes. A longer message fails the read.
inline constexpr std::size_t kWebSocketMessageMax = 64 * 1024;

struct WebSocketOptions {
  // The time-outs come from the caller's schedule: there are no defaults.
  WebSocketOptions(std::chrono::milliseconds open, std::chrono::milliseconds close)
      : open_timeout(open), close_wait(close) {}

  std::string host;  // an IPv4 address in dotted decimal
  std::uint16_t port = 80;
  std::string target = "/";
  // Sent as Sec-WebSocket-Protocol; the answer must name it, or opening fails.
  std::string subprotocol;
  // Connecting and the opening handshake together.
  std::chrono::milliseconds open_timeout;
  // How long close() waits for the peer's Close.
  std::chrono::milliseconds close_wait;
};

struct WebSocketMessage {
  enum class Kind {
    text,
    binary,
    closed,     // the peer sent Close (already answered)
    timed_out,  // nothing arrived within the deadline
    failed,     // the connection broke or the data was not WebSocket
  };
  Kind kind = Kind::failed;
  std::string data;  // the message, for text and binary
};

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  // Waits for the next data message. Pings are answered with a Pong carrying
  // the same payload and, like Pongs, restart the deadline: the peer is alive.
  // A read that times out ends the connection as close() does (Close 1001).
  [[nodiscard]] boost::asio::awaitable<WebSocketMessage> read(std::chrono::milliseconds timeout);
  // The same, but no control frame pushes the deadline past not_after.
  [[nodiscard]] boost::asio::awaitable<WebSocketMessage> read(
      std::chrono::milliseconds timeout, std::chrono::steady_clock::time_point not_after);
  // Sends Close and waits for the peer's (at most the options' close_wait),
  // then ends the connection; nothing can be read afterwards.
  [[nodiscard]] boost::asio::awaitable<void> close();

 private:
  std::shared_ptr<Impl> impl_;
};

// Opens ws://host:port/target on the calling coroutine's executor. The
// executor must not run handlers concurrently (use a strand on a thread pool).
[[nodiscard]] boost::asio::awaitable<Result<WebSocket>> open_websocket(WebSocketOptions options);

}  // namespace tolvo::net
