#include "http_server.hpp"

#include <iostream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace board_sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

// 20,971,520 characters of padding; the rest of the document comes on top.
constexpr std::size_t kHugeBody = 20 * 1024 * 1024;

// wake takes its executor from ws, which works because ws is declared, and so initialised, first.
WsSession::WsSession(beast::tcp_stream stream) : ws(std::move(stream)), wake(ws.get_executor()) {}

// Messages pushed after closed is set are discarded, as no writer will send them.
void WsSession::push(Outgoing message) {
  if (closed) {
    return;
  }
  queue.push_back(std::move(message));
  // Cancelling ends the writer's endless wait. The message must already be queued, because the
  // writer looks at the queue again as soon as it resumes.
  wake.cancel();
}

// Cuts the TCP connection without a WebSocket close frame. The pending read then fails, which ends
// ws_reader, and the cancelled timer lets ws_writer see closed and end too.
void WsSession::drop() {
  closed = true;
  beast::error_code ec;
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws).socket().close(ec);
  wake.cancel();
}

BoardServer::BoardServer(asio::any_io_executor ex, BoardConfig config, Log events)
    : ex_(ex),
      state_(std::move(config), Clock::now()),
      events_(std::move(events)),
      play_timer_(ex) {}

// The board must already be owned by a shared_ptr, since the spawned coroutines keep it alive
// through shared_from_this(). A listener error returns before LLDP is touched.
std::string BoardServer::start() {
  if (auto err = open_listener(); !err.empty()) {
    return err;
  }
  if (const auto& plan = state_.config().lldp) {
    lldp_.emplace(ex_);
    if (auto err = lldp_->open(*plan); !err.empty()) {
      std::cerr << "board-sim: " << state_.config().name << ": LLDP: " << err << "\n";
      lldp_.reset();
    } else {
      // The loop is spawned directly, its predicate (which keeps the board alive)
      // held in its own frame. Wrapped in a lambda coroutine, the predicate was a
      // temporary of a suspended co_await: GCC 12 destroys such temporaries twice
      // when the frame is destroyed at shutdown, which freed the board too early.
      asio::co_spawn(ex_, lldp_->run([self = shared_from_this()] {
        return !self->stopped_ && self->state_.online();
      }),
                     asio::detached);
    }
  }
  return {};
}

// stopped_ goes first: from then on open_listener() opens nothing and the LLDP predicate is false.
// The closes and cancels after it make the pending waits return, so the coroutines can finish and
// release the board.
void BoardServer::stop() {
  stopped_ = true;
  close_listener();
  drop_connections();
  play_timer_.cancel();
  if (lldp_) {
    lldp_->close();
  }
}

std::string BoardServer::open_listener() {
  const auto& c = state_.config();
  // A board without a listener is a valid setup, so this counts as success.
  if (!c.http || c.http_fault == HttpFault::refuse || stopped_) {
    return {};
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v4(c.ip, ec);
  if (!addr.is_loopback() && !in_private_netns()) {
    // Outside a lab namespace a simulated board must not be reachable from the
    // real network.
    return "board " + c.name + ": outside a private network namespace boards live on " +
           "127.0.0.0/8 only, not " + c.ip;
  }
  auto acc = std::make_shared<tcp::acceptor>(ex_);
  acc->open(tcp::v4(), ec);
  if (!ec) {
    // Lets the port be bound again while connections of an earlier listener linger in TIME_WAIT.
    acc->set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    acc->bind({addr, c.http_port}, ec);
  }
  if (!ec) {
    acc->listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    return "cannot listen on " + c.ip + ":" + std::to_string(c.http_port) + ": " + ec.message();
  }
  // accept_loop gets its own reference, so the acceptor outlives the reset in close_listener()
  // until the aborted accept has returned.
  acceptor_ = acc;
  asio::co_spawn(ex_, accept_loop(shared_from_this(), acc), asio::detached);
  return {};
}

void BoardServer::close_listener() {
  if (acceptor_) {
    boost::system::error_code ec;
    // Completes the pending async_accept with operation_aborted, on which accept_loop returns.
    acceptor_->close(ec);
    acceptor_.reset();
  }
}

// Closing the sockets makes reads and writes under way fail, and each session ends by itself.
// Entries whose session is already gone fail to lock and are passed over.
void BoardServer::drop_connections() {
  for (auto& weak : http_conns_) {
    if (auto s = weak.lock()) {
      beast::error_code ec;
      s->socket().shutdown(tcp::socket::shutdown_both, ec);
      s->socket().close(ec);
    }
  }
  http_conns_.clear();
  for (auto& weak : ws_sessions_) {
    if (auto s = weak.lock()) {
      s->drop();
    }
  }
  ws_sessions_.clear();
}

asio::awaitable<void> BoardServer::accept_loop([[maybe_unused]] std::shared_ptr<BoardServer> self,
                                               std::shared_ptr<tcp::acceptor> acc) {
  while (acc->is_open()) {
    auto [ec, socket] = co_await acc->async_accept(as_tuple(use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acc->is_open()) {
        co_return;
      }
      // Any other accept error concerns a single connection attempt, so the listener carries on.
      continue;
    }
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    // Pruning at each accept keeps the list from growing with connections long finished.
    http_conns_.remove_if([](const auto& w) { return w.expired(); });
    http_conns_.push_back(stream);
    asio::co_spawn(ex_, http_session(self, stream), asio::detached);
  }
}

asio::awaitable<void> BoardServer::http_session([[maybe_unused]] std::shared_ptr<BoardServer> self,
                                                std::shared_ptr<beast::tcp_stream> stream) {
  // The buffer outlives the single request: a read may already have taken in the start of the next
  // one.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles one message only, so each request gets a new one.
    http::request_parser<http::string_body> parser;
    // A body above 1 MiB makes the read fail, and the connection ends without an answer.
    parser.body_limit(1024 * 1024);
    auto [ec, n] = co_await http::async_read(*stream, buffer, parser, as_tuple(use_awaitable));
    if (ec) {
      co_return;
    }
    auto req = parser.release();
    // The target is compared with its query, so an upgrade to "/ws?x=1" is not taken here;
    // handle() strips the query and answers 400.
    if (websocket::is_upgrade(req) && req.target() == "/ws" &&
        state_.config().update.fault != UpdateFault::no_ws) {
      co_await upgrade(stream, std::move(req));
      // upgrade() has moved the socket out of the stream, so nothing may be read from it here any
      // more.
      co_return;
    }
    if (!co_await handle(stream, std::move(req))) {
      co_return;
    }
  }
}

// Takes HTTP version and keep-alive from the request, so the answer follows what the client asked
// for.
BoardServer::Response BoardServer::make(const Request& req, http::status status,
                                        std::string content_type, std::string body) const {
  Response res{status, req.version()};
  res.set(http::field::server, "gorlen-board");
  res.set(http::field::content_type, content_type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  // Sets Content-Length from the body, so it must come after the body is in place.
  res.prepare_payload();
  return res;
}

// Returns whether the connection may carry another request. A failed write gives false.
asio::awaitable<bool> BoardServer::send(beast::tcp_stream& stream, Response res) {
  bool keep = res.keep_alive();
  auto [ec, n] = co_await http::async_write(stream, res, as_tuple(use_awaitable));
  if (ec) {
    co_return false;
  }
  if (!keep) {
    beast::error_code ignored;
    // Closes only the sending side: the client gets the whole answer and then the end of the
    // stream.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  co_return keep;
}

asio::awaitable<void> BoardServer::wait_for_close(beast::tcp_stream& stream) {
  // Holds the connection without answering until the peer gives up (or the
  // board goes offline and closes it).
  char sink[512];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), as_tuple(use_awaitable));
    if (ec) {
      co_return;
    }
  }
}

namespace {

// "/system_state?x=1" gives "/system_state". Without a '?', find() returns npos and the whole
// target is kept.
std::string path_of(std::string_view target) {
  auto q = target.find('?');
  return std::string(target.substr(0, q));
}

// Works on one character at a time, so the '&' of an entity it has just written is not escaped
// again.
std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The document with its first key written twice.
std::string with_duplicate_key(const nlohmann::ordered_json& doc) {
  // An empty document has no first key to repeat, so a fixed one stands in.
  if (doc.empty()) {
    return R"({"board_model":"a","board_model":"b"})";
  }
  auto first = doc.begin();
  // {"a":1,"b":2} becomes {"a":1,"a":1,"b":2}: the first pair is written by hand, then the dump
  // follows without its opening brace.
  return "{" + nlohmann::json(first.key()).dump() + ":" + first.value().dump() + "," +
         doc.dump().substr(1);
}

}  // namespace

asio::awaitable<bool> BoardServer::handle(std::shared_ptr<beast::tcp_stream> stream, Request req) {
  auto self = shared_from_this();
  const auto path = path_of(req.target());
  const auto& c = state_.config();
  if (path == "/system_state") {
    // Its first reader, once: a lab waits for this to know the board is listed.
    if (events_ && !read_logged_) {
      read_logged_ = true;
      events_("read " + c.name);
    }
    if (req.method() != http::verb::get) {
      co_return co_await send(
          *stream, make(req, http::status::method_not_allowed, "text/plain", "GET only\n"));
    }
    co_return co_await answer_system_state(stream, req);
  }
  if (path == "/gorlen_ota/start_update") {
    if (req.method() != http::verb::post) {
      co_return co_await send(
          *stream, make(req, http::status::method_not_allowed, "text/plain", "POST only\n"));
    }
    if (events_) {
      events_("start " + c.name + " " + req.body());
    }
    if (c.update.fault == UpdateFault::start_hang) {
      co_await wait_for_close(*stream);
      co_return false;
    }
    if (c.update.fault == UpdateFault::start_503) {
      if (events_) {
        events_("refused " + c.name);
      }
      co_return co_await send(*stream, make(req, http::status::service_unavailable,
                                            "application/json", R"({"status":"busy"})"));
    }
    bool begun = !state_.updating() && state_.online();
    start_update();
    auto status = c.update.fault == UpdateFault::start_500 ? http::status::internal_server_error
                                                           : http::status::ok;
    co_return co_await send(*stream,
                            make(req, status, "application/json",
                                 begun ? R"({"status":"started"})" : R"({"status":"busy"})"));
  }
  if (path == "/ws") {
    // Not an upgrade, or no WebSocket on this board.
    auto status =
        c.update.fault == UpdateFault::no_ws ? http::status::not_found : http::status::bad_request;
    co_return co_await send(*stream, make(req, status, "text/plain", "no WebSocket here\n"));
  }
  if (path == "/" && req.method() == http::verb::get) {
    co_return co_await send(
        *stream, make(req, http::status::ok, "text/html; charset=utf-8",
                      "<!doctype html><title>" + html_escape(c.name) + "</title><h1>" +
                          html_escape(c.name) + "</h1><p>" + html_escape(c.board_model) + " " +
                          html_escape(state_.firmware()) + "</p>\n"));
  }
  co_return co_await send(*stream, make(req, http::status::not_found, "text/plain", "not found\n"));
}

asio::awaitable<bool> BoardServer::answer_system_state(std::shared_ptr<beast::tcp_stream> stream,
                                                       const Request& req) {
  auto self = shared_from_this();
  const auto& c = state_.config();
  // Builds the document when called, not here, so the slow answer shows the state after its delay.
  auto json = [&] { return state_.system_state(Clock::now()).dump(); };
  switch (c.http_fault) {
    case HttpFault::hang:
      co_await wait_for_close(*stream);
      co_return false;
    case HttpFault::slow: {
      asio::steady_timer t(ex_);
      t.expires_after(c.slow);
      co_await t.async_wait(as_tuple(use_awaitable));
      // The board may have gone offline during the wait and closed this socket.
      if (!stream->socket().is_open()) {
        co_return false;
      }
      co_return co_await send(*stream, make(req, http::status::ok, "application/json", json()));
    }
    case HttpFault::status500:
      co_return co_await send(*stream, make(req, http::status::internal_server_error,
                                            "application/json", R"({"error":"internal"})"));
    case HttpFault::garbage:
      co_return co_await send(*stream, make(req, http::status::ok, "application/json",
                                            "<html>\x01\xfe garbage {{{ not json"));
    case HttpFault::empty:
      co_return co_await send(*stream, make(req, http::status::ok, "application/json", "{}"));
    case HttpFault::huge: {
      // Valid JSON that names a model: only a size limit keeps it out.
      nlohmann::ordered_json doc = state_.system_state(Clock::now());
      doc["padding"] = std::string(kHugeBody, 'x');
      co_return co_await send(*stream, make(req, http::status::ok, "application/json", doc.dump()));
    }
    case HttpFault::duplicate_key:
      co_return co_await send(*stream, make(req, http::status::ok, "application/json",
                                            with_duplicate_key(state_.system_state(Clock::now()))));
    case HttpFault::drip: {
      auto res = make(req, http::status::ok, "application/json", json());
      // The header goes out first, with the Content-Length of the full body; the bytes that follow
      // are written straight to the stream. With a drip of 50 ms a body of 200 bytes takes about
      // 10 s.
      http::response_serializer<http::string_body> sr(res);
      auto [ec, n] = co_await http::async_write_header(*stream, sr, as_tuple(use_awaitable));
      if (ec) {
        co_return false;
      }
      const std::string body = res.body();
      asio::steady_timer t(ex_);
      for (char ch : body) {
        t.expires_after(c.drip);
        co_await t.async_wait(as_tuple(use_awaitable));
        auto [wec, wn] =
            co_await asio::async_write(*stream, asio::buffer(&ch, 1), as_tuple(use_awaitable));
        if (wec) {
          co_return false;
        }
      }
      co_return res.keep_alive();
    }
    case HttpFault::none:
    // With refuse there is no listener, so no request gets here; the case only completes the
    // switch.
    case HttpFault::refuse:
      break;
  }
  co_return co_await send(*stream, make(req, http::status::ok, "application/json", json()));
}

// Turns an HTTP connection into a WebSocket session and stays in it until the reader ends.
asio::awaitable<void> BoardServer::upgrade(std::shared_ptr<beast::tcp_stream> stream, Request req) {
  auto self = shared_from_this();
  const auto fault = state_.config().update.fault;
  auto session = std::make_shared<WsSession>(std::move(*stream));
  // The stream is an empty shell after the move, so it leaves the HTTP list. The session is listed
  // before the handshake, so drop_connections() can cut that as well.
  http_conns_.remove_if([&](const auto& w) { return w.expired() || w.lock() == stream; });
  ws_sessions_.remove_if([](const auto& w) { return w.expired(); });
  ws_sessions_.push_back(session);

  // The header holds a comma-separated list; any entry "corvanel" counts.
  bool asked = false;
  // "chat, corvanel" splits into "chat" and " corvanel", and the second matches once its blanks
  // are trimmed. A missing header gives one empty item, which matches nothing.
  const std::string list(req[http::field::sec_websocket_protocol]);
  std::size_t pos = 0;
  for (;;) {
    auto end = list.find(',', pos);
    auto item = list.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    auto b = item.find_first_not_of(" \t");
    auto e = item.find_last_not_of(" \t");
    if (b != std::string::npos && item.substr(b, e - b + 1) == "corvanel") {
      asked = true;
    }
    if (end == std::string::npos) {
      break;
    }
    pos = end + 1;
  }
  const bool confirm = asked && fault != UpdateFault::no_subprotocol;
  // The decorator runs while async_accept builds its response, so it must be set before that call.
  session->ws.set_option(
      websocket::stream_base::decorator([confirm](websocket::response_type& res) {
        res.set(http::field::server, "gorlen-board");
        if (confirm) {
          res.set(http::field::sec_websocket_protocol, "corvanel");
        }
      }));
  auto [ec] = co_await session->ws.async_accept(req, as_tuple(use_awaitable));
  if (ec) {
    session->closed = true;
    co_return;
  }
  if (events_) {
    events_("ws " + state_.config().name + " open");
  }
  // Whatever is pushed here waits in the queue until the writer starts. A client that joins during
  // an update gets the current report at once instead of waiting for the next.
  if (fault == UpdateFault::http_only) {
    session->push({Outgoing::Kind::close, {}});
  } else if (fault != UpdateFault::silent && state_.updating()) {
    session->push({Outgoing::Kind::text, state_.report_text()});
  }
  asio::co_spawn(ex_, ws_writer(self, session), asio::detached);
  co_await ws_reader(session);
}

asio::awaitable<void> BoardServer::ws_reader(std::shared_ptr<WsSession> s) {
  // Reading answers pings and close frames; what the client says is not used.
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await s->ws.async_read(buffer, as_tuple(use_awaitable));
    if (ec) {
      break;
    }
    // Empties the buffer, which would otherwise grow with each message.
    buffer.consume(buffer.size());
  }
  // With the peer gone, the writer must be woken, or it would sleep on its timer for good and keep
  // the session and the board alive.
  s->closed = true;
  s->wake.cancel();
}

// The one place that sends queued messages, one after the other, because Beast allows only one
// write at a time on a stream.
asio::awaitable<void> BoardServer::ws_writer([[maybe_unused]] std::shared_ptr<BoardServer> self,
                                             std::shared_ptr<WsSession> s) {
  for (;;) {
    while (s->queue.empty() && !s->closed) {
      // Never expires by itself; push(), drop() and the reader end the wait by cancelling it. The
      // loop then checks the queue and closed again, whatever the wait returned.
      s->wake.expires_at(asio::steady_timer::time_point::max());
      co_await s->wake.async_wait(as_tuple(use_awaitable));
    }
    // Messages still queued when the session closes are dropped.
    if (s->closed) {
      co_return;
    }
    // Moved into the coroutine's frame, so the payload stays valid while the write is suspended.
    auto msg = std::move(s->queue.front());
    s->queue.pop_front();
    beast::error_code ec;
    switch (msg.kind) {
      case Outgoing::Kind::text:
        s->ws.text(true);
        std::tie(ec, std::ignore) =
            co_await s->ws.async_write(asio::buffer(msg.payload), as_tuple(use_awaitable));
        break;
      case Outgoing::Kind::binary:
        s->ws.binary(true);
        std::tie(ec, std::ignore) =
            co_await s->ws.async_write(asio::buffer(msg.payload), as_tuple(use_awaitable));
        break;
      case Outgoing::Kind::ping:
        // A ping payload holds at most 125 bytes, and c_str() ends it at the first zero byte.
        std::tie(ec) = co_await s->ws.async_ping(websocket::ping_data(msg.payload.c_str()),
                                                 as_tuple(use_awaitable));
        break;
      case Outgoing::Kind::close:
        std::tie(ec) =
            co_await s->ws.async_close(websocket::close_code::normal, as_tuple(use_awaitable));
        s->closed = true;
        co_return;
    }
    if (ec) {
      // Makes later pushes do nothing, as nobody empties the queue any more.
      s->closed = true;
      co_return;
    }
  }
}

}  // namespace board_sim
