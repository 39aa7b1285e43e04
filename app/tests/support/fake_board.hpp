// A board on a loopback address for update tests: answers
// /system_state and the start request, and speaks a scripted WebSocket on /ws.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::test {

struct HttpReply {
  unsigned status = 200;
  std::string body;
  bool hang = false;  // read the request, never answer
};

struct WsStep {
  // raw: data goes out on the connection as it is, in one write (see ws_frame).
  // drop: the TCP connection is closed without a Close frame.
  enum class Kind { text, binary, ping, close, wait_until, pause, raw, drop };
  Kind kind = Kind::text;
  std::string data = {};               // message, ping payload or raw bytes
  std::function<bool()> until = {};    // wait_until: polled, at most 5 s
  std::chrono::milliseconds delay{0};  // pause
};

enum class WsMode {
  refuse,          // the upgrade is answered with 404
  no_subprotocol,  // accepted, but the answer names no subprotocol
  corvanel,        // accepted with Sec-WebSocket-Protocol: corvanel
  no_answer,       // the upgrade request is read and never answered
  wrong_accept,    // accepted with the subprotocol, but Sec-WebSocket-Accept is wrong
};

// One unmasked frame as a board sends it: FIN set unless fin is false,
// opcode 1 text, 0 continuation, 2 binary, 8 Close, 9 Ping, 10 Pong.
[[nodiscard]] std::string ws_frame(std::string_view payload, std::uint8_t opcode = 1,
                                   bool fin = true);

struct FakeBoardConfig {
  std::string ip;
  // 0: a free port. Boards of one test share a port (the program asks every
  // board on the same one): the first picks it, the others are given it.
  std::uint16_t port = 0;
  WsMode ws = WsMode::refuse;
  // After the last step the board keeps the connection open and silent.
  std::vector<WsStep> ws_script = {};
  // Answer to the n-th GET /system_state (n counts from 0); empty: a plain board.
  std::function<HttpReply(std::size_t n)> system_state = {};
  HttpReply start_reply{200, "{}", false};
  // false: the client's frames are read as bytes and its Close goes unanswered.
  bool ws_answers_close = true;
};

struct SeenRequest {
  std::string method;
  std::string target;
  std::string content_type;
  std::string body;
  std::chrono::steady_clock::time_point at;
};

class FakeBoard {
 public:
  // Empty with *why set when the address cannot be bound.
  static std::unique_ptr<FakeBoard> start(FakeBoardConfig config, std::string* why);
  ~FakeBoard();

  [[nodiscard]] std::uint16_t port() const;

  [[nodiscard]] std::vector<SeenRequest> requests() const;
  // Requests whose target is exactly this path.
  [[nodiscard]] std::vector<SeenRequest> requests_for(const std::string& target) const;
  [[nodiscard]] std::vector<std::string> pongs() const;
  // WebSocket sessions accepted, with the moment each upgrade request was read and whether it
  // has ended.
  struct Session {
    std::chrono::steady_clock::time_point opened;
    bool ended = false;
    bool got_close = false;        // the client sent a Close frame
    std::uint16_t close_code = 0;  // its status code, when it had one
    std::chrono::steady_clock::time_point ended_at = {};
  };
  [[nodiscard]] std::vector<Session> sessions() const;

  struct Impl;

 private:
  explicit FakeBoard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts a board; a failure to start fails the calling test with the reason.
inline std::unique_ptr<FakeBoard> serve(FakeBoardConfig config) {
  std::string why;
  auto board = FakeBoard::start(std::move(config), &why);
  EXPECT_TRUE(board) << why;
  return board;
}

}  // namespace tolvo::test
