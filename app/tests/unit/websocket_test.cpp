// The WebSocket client against boards that send more than a report: every
// message has a bound, whatever its framing.
#include "net/websocket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>

#include "fake_board.hpp"
#include "http_server.hpp"
#include "raw_peer.hpp"
#include "test_support.hpp"

namespace tolvo::net {
namespace {

using namespace std::chrono_literals;
using test::serve;
using test::ws_frame;
using test::WsMode;
using test::WsStep;
using Kind = WsStep::Kind;

// A frame header that announces n payload bytes (64-bit length form).
std::string frame_header(std::uint64_t n, std::uint8_t opcode = 1, bool fin = true) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
  out.push_back(static_cast<char>(127));
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  return out;
}

struct Read {
  WebSocketMessage::Kind kind;
  std::size_t size = 0;
};

// Opens the board's /ws and reads one message with a long deadline, so that a
// message refused by its bound shows as "failed", never as "timed_out".
Read read_one(boost::asio::thread_pool& pool, const std::string& ip, std::uint16_t port) {
  auto strand = boost::asio::make_strand(pool.get_executor());
  return test::run_async(
      strand,
      [ip, port]() -> boost::asio::awaitable<Read> {
        WebSocketOptions options(Schedule{}.ws_connect_timeout, Schedule{}.ws_close_wait);
        options.host = ip;
        options.port = port;
        options.target = "/ws";
        options.subprotocol = "corvanel";
        auto ws = co_await open_websocket(options);
        if (!ws) {
          co_return Read{WebSocketMessage::Kind::failed, 0};
        }
        auto msg = co_await ws->read(30s);
        co_return Read{msg.kind, msg.data.size()};
      }(),
      20s);
}

TEST(WebSocket, EveryMessageIsBounded) {
  using K = WebSocketMessage::Kind;
  const std::size_t max = kWebSocketMessageMax;
  const std::string at_max(max, 'a');
  struct Case {
    const char* name;
    std::string ip;
    std::vector<WsStep> script;
    K expected;
    std::size_t size = 0;
  };
  const std::vector<Case> cases = {
      {"a message of exactly the bound",
       "127.0.93.2",
       {{Kind::raw, ws_frame(at_max)}},
       K::text,
       max},
      {"one byte past the bound", "127.0.93.3", {{Kind::raw, ws_frame(at_max + "a")}}, K::failed},
      // Refused on its header: the 16 MiB never have to arrive.
      {"a frame that announces 16 MiB",
       "127.0.93.4",
       {{Kind::raw, frame_header(16u << 20) + std::string(1u << 20, '[')}},
       K::failed},
      {"fragments that add up past the bound",
       "127.0.93.5",
       {{Kind::raw, ws_frame(std::string(max / 2, 'a'), 1, false) +
                        ws_frame(std::string(max / 2, 'b'), 0, false) + ws_frame("c", 0, true)}},
       K::failed},
      {"a binary message past the bound",
       "127.0.93.6",
       {{Kind::raw, ws_frame(at_max + "a", 2)}},
       K::failed},
  };
  boost::asio::thread_pool pool(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto board = serve({.ip = c.ip, .ws = WsMode::corvanel, .ws_script = c.script});
    ASSERT_TRUE(board);
    const test::PeakRss peak;
    const Read r = read_one(pool, c.ip, board->port());
    std::printf("%-40s peak growth %6ld KiB\n", c.name, peak.growth_kib());
    EXPECT_EQ(r.kind, c.expected);
    EXPECT_EQ(r.size, c.size);
  }
}

// Text is checked as a whole message: a UTF-8 sequence may be split across
// fragments, but one left open by the last fragment with data fails the read,
// also when an empty final fragment follows.
TEST(WebSocket, TextMessagesAreWholeUtf8) {
  using K = WebSocketMessage::Kind;
  struct Case {
    const char* name;
    std::string ip;
    std::string frames;
    K expected;
    std::size_t size = 0;
  };
  const std::vector<Case> cases = {
      {"a sequence split across fragments", "127.0.93.7",
       ws_frame("\xe2", 1, false) + ws_frame("\x82", 0, false) + ws_frame("\xac", 0, true), K::text,
       3},
      {"whole text before an empty final fragment", "127.0.93.8",
       ws_frame("ok", 1, false) + ws_frame("", 0, true), K::text, 2},
      {"a sequence left open before an empty final fragment", "127.0.93.9",
       ws_frame("\xe2\x82", 1, false) + ws_frame("", 0, true), K::failed},
      {"a sequence left open in the final fragment", "127.0.93.10", ws_frame("\xe2\x82", 1, true),
       K::failed},
  };
  boost::asio::thread_pool pool(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto board = serve({.ip = c.ip, .ws = WsMode::corvanel, .ws_script = {{Kind::raw, c.frames}}});
    ASSERT_TRUE(board);
    const Read r = read_one(pool, c.ip, board->port());
    EXPECT_EQ(r.kind, c.expected);
    EXPECT_EQ(r.size, c.size);
  }
}

}  // namespace
}  // namespace tolvo::net
