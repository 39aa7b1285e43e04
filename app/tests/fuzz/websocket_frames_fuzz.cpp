// What a board sends on an opened WebSocket, read by the client's own reader
// with the client's own message bound: after a real opening handshake over an
// in-memory stream pair, the input arrives as the board's frames. Whatever
// they are (control frames, fragments, reserved bits, masks, bad UTF-8, huge
// lengths, Close), every read ends with a bounded message, Close or failure,
// and the messages are the same however the stream is cut.
//
// Input: byte 0 picks how the stream is cut; the rest is what the board sends.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "net/asio.hpp"
#include "net/websocket_reader.hpp"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tolvo::use_nothrow_awaitable;
using tolvo::net::WebSocketMessage;
using Kind = WebSocketMessage::Kind;
using namespace std::chrono_literals;

constexpr std::string_view kSubprotocol = "corvanel";

struct Outcome {
  std::vector<WebSocketMessage> messages;  // the last one ends the reading
  bool operator==(const Outcome& other) const {
    if (messages.size() != other.messages.size()) {
      return false;
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].kind != other.messages[i].kind ||
          messages[i].data != other.messages[i].data) {
        return false;
      }
    }
    return true;
  }
};

// Runs the coroutine to its end; an exception escaping it is a finding.
void run(asio::io_context& ioc, asio::awaitable<void> work) {
  std::exception_ptr thrown;
  bool done = false;
  asio::co_spawn(ioc, std::move(work), [&](std::exception_ptr e) {
    thrown = e;
    done = true;
  });
  ioc.restart();
  ioc.run();
  if (thrown) {
    std::rethrow_exception(thrown);
  }
  // Work still waiting on a stream that has ended would never end.
  FUZZ_CHECK(done);
}

Outcome read_all(std::string_view sent, std::size_t piece) {
  asio::io_context ioc;
  beast::test::stream client_end(ioc);
  beast::test::stream board_end(ioc);
  client_end.connect(board_end);
  websocket::stream<beast::test::stream> client(std::move(client_end));
  websocket::stream<beast::test::stream> board(std::move(board_end));

  tolvo::net::ReadDeadline deadline;
  const std::string subprotocol(kSubprotocol);
  tolvo::net::prepare_client(client, deadline, subprotocol);
  board.set_option(websocket::stream_base::decorator([&](websocket::response_type& res) {
    res.set(beast::http::field::sec_websocket_protocol, subprotocol);
  }));

  bool accepted = false;
  bool opened = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto [ec] = co_await board.async_accept(use_nothrow_awaitable);
        accepted = !ec;
      },
      asio::detached);
  run(ioc, [&]() -> asio::awaitable<void> {
    opened = (co_await tolvo::net::client_handshake(client, "192.0.2.7", "/ws", subprotocol)).ok();
  }());
  FUZZ_CHECK(accepted && opened);

  // From here on the board's side is the input, raw, followed by the end of
  // the connection; what the client writes back (Pongs, its Close) still
  // reaches the board's end.
  client.next_layer().append(sent);
  client.next_layer().close_remote();
  client.next_layer().read_size(piece);

  Outcome out;
  beast::flat_buffer buffer;
  run(ioc, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto msg = co_await tolvo::net::read_message(client, buffer, deadline, 5s,
                                                   std::chrono::steady_clock::time_point::max(), 1s,
                                                   [&] { client.next_layer().close(); });
      const bool data = msg.kind == Kind::text || msg.kind == Kind::binary;
      out.messages.push_back(std::move(msg));
      if (!data) {
        co_return;
      }
      // Every message takes at least a frame header from the stream.
      FUZZ_CHECK(out.messages.size() <= sent.size() / 2);
    }
  }());
  return out;
}

std::string describe(const Outcome& outcome) {
  static constexpr const char* kNames[] = {"text", "binary", "closed", "timed out", "failed"};
  std::string out;
  for (const auto& msg : outcome.messages) {
    out += std::string(kNames[static_cast<int>(msg.kind)]) + " (" +
           std::to_string(msg.data.size()) + " bytes) ";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t piece = 1 + data[0] % 31;
  const std::string_view sent = tolvo::fuzz::as_text(data + 1, size - 1);

  const Outcome whole = read_all(sent, sent.size() + 1);
  const Outcome cut = read_all(sent, piece);
  // FUZZ_SHOW=1 prints what each input read to, for a look at a seed.
  if (std::getenv("FUZZ_SHOW")) {
    std::fprintf(stderr, "%s\n", describe(whole).c_str());
  }
  if (!(whole == cut)) {
    std::fprintf(stderr, "read whole: %s\nread in pieces of %zu: %s\n", describe(whole).c_str(),
                 piece, describe(cut).c_str());
  }
  FUZZ_CHECK(whole == cut);

  std::size_t total = 0;
  for (const auto& msg : whole.messages) {
    FUZZ_CHECK(msg.data.size() <= tolvo::net::kWebSocketMessageMax);
    if (msg.kind == Kind::text) {
      FUZZ_CHECK(tolvo::fuzz::is_valid_utf8(msg.data));
    }
    if (msg.kind != Kind::text && msg.kind != Kind::binary) {
      FUZZ_CHECK(msg.data.empty());
    }
    total += msg.data.size();
  }
  // Messages come from what was sent, never from more.
  FUZZ_CHECK(total <= sent.size());
  // The stream ends, so the reading ends by Close or failure, not by waiting.
  FUZZ_CHECK(!whole.messages.empty());
  const Kind last = whole.messages.back().kind;
  FUZZ_CHECK(last == Kind::closed || last == Kind::failed);
  return 0;
}
