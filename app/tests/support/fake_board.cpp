/*
 * Runs an HTTP and WebSocket server on one io_context driven by one background thread. start()
 * binds and listens, and an accept loop then gives each connection its own serve() coroutine,
 * which answers a single request or passes an accepted upgrade to serve_websocket(). There a
 * script of steps writes while a second coroutine reads. The test's thread learns what happened
 * only through accessors that copy the records under a mutex. The configuration is fixed before
 * the thread starts, and its callbacks run on that thread.
 */
#include "fake_board.hpp"

#include "http_server.hpp"
#include "net/asio.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <thread>

namespace tolvo::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct FakeBoard::Impl {
  FakeBoardConfig config;
  asio::io_context io;
  // Declared after io because it is built from it; members are destroyed in reverse, so the
  // acceptor goes first.
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;  // the bound one
  std::thread thread;

  // Guards the four members below, which the server thread writes and the test's thread reads.
  // config and port need no lock, as they are set before the thread starts.
  mutable std::mutex mutex;
  std::vector<SeenRequest> seen;
  std::vector<std::string> pongs;
  std::vector<Session> sessions;
  std::size_t system_state_count = 0;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  asio::awaitable<void> serve_websocket(beast::tcp_stream stream,
                                        http::request<http::string_body> req);
};

namespace {

// Suspends only the calling coroutine, so the one server thread goes on serving other connections
// meanwhile.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  (void)co_await t.async_wait(use_nothrow_awaitable);
}

}  // namespace

// Sessions are spawned detached, so a connection that is held unanswered does not delay the next
// accept. The first accept error ends the loop.
asio::awaitable<void> FakeBoard::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_nothrow_awaitable);
    if (ec) {
      co_return;
    }
    asio::co_spawn(io, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> FakeBoard::Impl::serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [ec, n] = co_await http::async_read(stream, buffer, req, use_nothrow_awaitable);
  if (ec) {
    co_return;
  }
  // Tested before the general upgrade branch, which would otherwise accept this mode too. The
  // request is recorded first, so a test can see that it arrived while the client is still
  // waiting; after 30 s the connection closes unanswered.
  if (websocket::is_upgrade(req) && config.ws == WsMode::no_answer) {
    {
      std::lock_guard lock(mutex);
      seen.push_back(
          {std::string(req.method_string()), std::string(req.target()), "", "", Clock::now()});
    }
    co_await sleep_for(std::chrono::seconds(30));
    co_return;
  }
  // An accepted upgrade shows up in sessions() and not in requests(); refused and unanswered ones
  // are listed in requests().
  if (websocket::is_upgrade(req) && config.ws != WsMode::refuse) {
    co_await serve_websocket(std::move(stream), std::move(req));
    co_return;
  }
  // The reply for whatever matches no branch below, such as a GET of the start path, which only a
  // POST reaches.
  HttpReply reply{404, "not found", false};
  {
    // config.system_state is called with this mutex held, so it must not use the board's
    // accessors, which lock the same non-recursive mutex. The scope ends before the next co_await,
    // so the lock is not held while the coroutine is suspended.
    std::lock_guard lock(mutex);
    seen.push_back({std::string(req.method_string()), std::string(req.target()),
                    std::string(req[http::field::content_type]), req.body(), Clock::now()});
    if (websocket::is_upgrade(req)) {
      // no WebSocket endpoint: 404
    } else if (req.method() == http::verb::post && req.target() == "/gorlen_ota/start_update") {
      reply = config.start_reply;
    } else if (req.method() == http::verb::get && req.target() == "/system_state") {
      // The first request gets index 0 and the third gets 2; the count also advances when no
      // callback is set.
      const std::size_t index = system_state_count++;
      reply = config.system_state ? config.system_state(index)
                                  : HttpReply{200, R"({"board_model":"Gorlen X2"})", false};
    }
  }
  if (reply.hang) {
    co_await sleep_for(std::chrono::seconds(30));
    co_return;
  }
  // 11 is Beast's notation for HTTP/1.1. prepare_payload() below derives Content-Length from the
  // body, so the body has to be set before it.
  http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
  res.set(http::field::content_type, "application/json");
  res.keep_alive(false);
  res.body() = reply.body;
  res.prepare_payload();
  (void)co_await http::async_write(stream, res, use_nothrow_awaitable);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Plays the script on an accepted connection while a detached reader watches for the client
// leaving. Both run on the one io thread, which is why the flag they share needs no lock.
asio::awaitable<void> FakeBoard::Impl::serve_websocket(beast::tcp_stream stream,
                                                       http::request<http::string_body> req) {
  // Shared because either side may finish first: the script can return on a close, a drop or a
  // failed write while the reader still waits on the stream.
  auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(stream));
  if (config.ws == WsMode::corvanel || config.ws == WsMode::wrong_accept) {
    ws->set_option(
        websocket::stream_base::decorator([mode = config.ws](websocket::response_type& res) {
          res.set(http::field::sec_websocket_protocol, "corvanel");
          if (mode == WsMode::wrong_accept) {
            // Well formed, but not the hash of the client's key.
            res.set(http::field::sec_websocket_accept, "AAAAAAAAAAAAAAAAAAAAAAAAAAA=");
          }
        }));
  }
  // Beast calls this from within a read, so Pongs are recorded only when the reader below uses
  // async_read, that is, when ws_answers_close is true.
  ws->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) {
      std::lock_guard lock(mutex);
      pongs.emplace_back(payload);
    }
  });
  // Stamped before the answer is written: whatever the client times from the
  // open then starts after this moment, however late this thread runs again.
  const auto asked = Clock::now();
  auto [aec] = co_await ws->async_accept(req, use_nothrow_awaitable);
  if (aec) {
    co_return;
  }
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex);
    // The reader keeps an index and not a reference, because a later session may reallocate the
    // vector. Entries are only appended, so the index stays valid.
    index = sessions.size();
    sessions.push_back({.opened = asked});
  }
  // A reader runs beside the script so that Pongs and the client's Close are seen.
  auto reading = std::make_shared<bool>(true);
  asio::co_spawn(
      io,
      [ws, reading, this, index]() -> asio::awaitable<void> {
        bool got_close = false;
        std::uint16_t close_code = 0;
        if (config.ws_answers_close) {
          beast::flat_buffer buf;
          for (;;) {
            // async_read answers Pings and the client's Close by itself. Only a completed Close
            // gives error::closed; a reset or a bare end of stream leaves got_close false and the
            // code 0.
            auto [ec, n] = co_await ws->async_read(buf, use_nothrow_awaitable);
            if (ec) {
              got_close = ec == websocket::error::closed;
              close_code = got_close ? ws->reason().code : 0;
              break;
            }
            // Messages are discarded; without this the buffer would grow with each one.
            buf.clear();
          }
        } else {
          // Bytes only, until the client ends the connection: a masked Close
          // frame from the client begins with 0x88, and its status code is
          // the first two payload bytes after the 4-byte mask.
          auto& socket = beast::get_lowest_layer(*ws).socket();
          std::array<unsigned char, 512> bytes{};
          for (;;) {
            auto [ec, n] =
                co_await socket.async_read_some(asio::buffer(bytes), use_nothrow_awaitable);
            if (ec) {
              break;
            }
            if (!got_close && n > 0 && bytes[0] == 0x88) {
              got_close = true;
              if (n >= 8 && (bytes[1] & 0x7f) >= 2) {
                // For a Close with status 1000, bytes[1] is 0x82 (mask bit plus length 2),
                // bytes[2] to bytes[5] are the mask, and unmasking bytes[6] and bytes[7] gives
                // 0x03 and 0xE8, hence 0x03E8 = 1000.
                close_code =
                    static_cast<std::uint16_t>((bytes[6] ^ bytes[2]) << 8 | (bytes[7] ^ bytes[3]));
              }
            }
          }
        }
        *reading = false;
        // All four fields change under one lock, so a test that sees ended set can take the others
        // as final.
        std::lock_guard lock(mutex);
        sessions[index].ended = true;
        sessions[index].got_close = got_close;
        sessions[index].close_code = close_code;
        sessions[index].ended_at = Clock::now();
      },
      asio::detached);

  for (const auto& step : config.ws_script) {
    // Checked before each step, so the script stops once the client has gone; a pause already
    // under way runs to its end.
    if (!*reading) {
      co_return;
    }
    beast::error_code ec;
    switch (step.kind) {
      case WsStep::Kind::text:
        ws->text(true);
        std::tie(ec, std::ignore) =
            co_await ws->async_write(asio::buffer(step.data), use_nothrow_awaitable);
        break;
      case WsStep::Kind::binary:
        ws->binary(true);
        std::tie(ec, std::ignore) =
            co_await ws->async_write(asio::buffer(step.data), use_nothrow_awaitable);
        break;
      case WsStep::Kind::ping:
        // Taken through c_str(), so the payload stops at the first zero byte. A Ping can carry at
        // most 125 bytes.
        std::tie(ec) =
            co_await ws->async_ping(websocket::ping_data(step.data.c_str()), use_nothrow_awaitable);
        break;
      case WsStep::Kind::close:
        std::tie(ec) =
            co_await ws->async_close(websocket::close_code::normal, use_nothrow_awaitable);
        // No data may follow a Close frame, so later steps are not played.
        co_return;
      case WsStep::Kind::pause:
        co_await sleep_for(step.delay);
        break;
      case WsStep::Kind::raw: {
        // Not through the stream: its reader above may be answering the
        // client's Close at this very moment, and a stream takes one write at
        // a time. The bytes go out on a second descriptor of the connection.
        auto& socket = beast::get_lowest_layer(*ws).socket();
        const auto protocol = socket.local_endpoint(ec).protocol();
        // side takes ownership of the duplicate and closes it at the end of this case; the
        // original descriptor keeps the connection open.
        const int fd = ec ? -1 : ::dup(socket.native_handle());
        if (fd < 0) {
          co_return;
        }
        tcp::socket side(io);
        (void)side.assign(protocol, fd, ec);
        if (!ec) {
          std::tie(ec, std::ignore) =
              co_await asio::async_write(side, asio::buffer(step.data), use_nothrow_awaitable);
        }
        break;
      }
      case WsStep::Kind::drop:
        // Closing aborts the reader's pending read, and the reader then marks the session as
        // ended.
        beast::get_lowest_layer(*ws).socket().close(ec);
        co_return;
      // until must be set. It is called without the mutex, so it may use the board's accessors.
      // Running out of time is no error: the script goes on to the next step.
      case WsStep::Kind::wait_until: {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline && !step.until()) {
          co_await sleep_for(std::chrono::milliseconds(2));
        }
        break;
      }
    }
    if (ec) {
      co_return;
    }
  }
  // Silent from here on; the reader keeps the session until the client leaves.
  while (*reading) {
    co_await sleep_for(std::chrono::milliseconds(5));
  }
}

FakeBoard::FakeBoard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Each stage runs only while ec is clear, so a malformed address is reported through *why just
// like a port in use. On success the socket is already listening, and a client may connect at
// once.
std::unique_ptr<FakeBoard> FakeBoard::start(FakeBoardConfig config, std::string* why) {
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  beast::error_code ec;
  const auto address = asio::ip::make_address(impl->config.ip, ec);
  const tcp::endpoint endpoint(address, impl->config.port);
  if (!ec) {
    (void)impl->acceptor.open(endpoint.protocol(), ec);
  }
  if (!ec) {
    (void)impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    (void)impl->acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    (void)impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (!ec) {
    // Read back because port 0 lets the system choose. Keeping the number means port() never
    // touches the acceptor, which the server thread uses.
    impl->port = impl->acceptor.local_endpoint(ec).port();
  }
  if (ec) {
    if (why != nullptr) {
      *why = "cannot listen on " + impl->config.ip + ":" + std::to_string(impl->config.port) +
             ": " + ec.message();
    }
    return nullptr;
  }
  // Queued before the thread starts, since run() returns at once when the context has no work.
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  impl->thread = std::thread([io = &impl->io] { io->run(); });
  return std::unique_ptr<FakeBoard>(new FakeBoard(std::move(impl)));
}

// stop() abandons pending accepts and sleeps, so a held connection does not delay the join. The
// join must come before the members the thread uses are destroyed.
FakeBoard::~FakeBoard() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t FakeBoard::port() const {
  return impl_->port;
}

std::vector<SeenRequest> FakeBoard::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::vector<SeenRequest> FakeBoard::requests_for(const std::string& target) const {
  std::vector<SeenRequest> out;
  // Filters a copy, so the lock is not held during the loop. The match covers the whole target:
  // "/a?x=1" is not found under "/a".
  for (auto& r : requests()) {
    if (r.target == target) {
      out.push_back(r);
    }
  }
  return out;
}

std::vector<std::string> FakeBoard::pongs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pongs;
}

std::vector<FakeBoard::Session> FakeBoard::sessions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions;
}

// Builds header and payload without checking them against the protocol, so a script can also send
// irregular frames. "hello" as final text becomes 0x81 0x05 and the five bytes.
std::string ws_frame(std::string_view payload, std::uint8_t opcode, bool fin) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0F)));
  const std::uint64_t n = payload.size();
  // Length values 126 and 127 announce a longer field in network byte order, so 125 is the largest
  // direct length. A payload of 300 bytes gives 126, 0x01, 0x2C; one of 65536 gives 127 and eight
  // bytes.
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
  }
  out.append(payload);
  return out;
}

}  // namespace tolvo::test
