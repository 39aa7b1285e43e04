/*
 * Serves scripted HTTP or HTTPS replies from one background thread running an io_context. The
 * constructor listens and starts the accept loop; each connection becomes a session() coroutine
 * that does the TLS handshake if needed, and serve() then reads one request, records it, asks the
 * handler for a reply and plays it out with its delays. The handler runs on the server thread,
 * while requests() hands the test's thread a copy taken under the mutex.
 */
#include "http_server.hpp"
#include "net/asio.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <stdexcept>
#include <thread>

namespace tolvo::test {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {}

struct TestHttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::string address;
  ServerHandler handler;
  std::shared_ptr<asio::ssl::context> tls;
  mutable std::mutex mutex;
  std::vector<ServerRequest> seen;
  std::thread thread;

  // A template so that plain and TLS streams share one path. The stream belongs to session(),
  // which has to await this coroutine for the reference to stay valid.
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    if (auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, use_nothrow_awaitable); ec) {
      co_return;
    }
    ServerRequest r{std::string(req.method_string()), std::string(req.target()),
                    std::string(req[bhttp::field::host]),
                    std::string(req[bhttp::field::content_type]), req.body()};
    {
      std::lock_guard lock(mutex);
      seen.push_back(r);
    }
    // Called after the request is recorded and with the mutex released, so a handler may look at
    // requests() and will find its own request there. A handler that blocks holds up every
    // connection, as there is one thread.
    ServerReply reply = handler(r);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (reply.close_without_answer) {
      co_return;
    }
    // Holds the connection without watching for the client to leave; the server's destructor cuts
    // the hour short.
    if (reply.hang) {
      timer.expires_after(std::chrono::hours(1));
      co_await timer.async_wait(use_nothrow_awaitable);
      co_return;
    }
    if (reply.delay.count() > 0) {
      timer.expires_after(reply.delay);
      co_await timer.async_wait(use_nothrow_awaitable);
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Whatever\r\n";
    if (!reply.no_length) {
      // Counts both parts: a body of 10 bytes with 1000 filler bytes announces 1010.
      head += "Content-Length: " + std::to_string(reply.body.size() + reply.filler_bytes) + "\r\n";
    }
    head += "Connection: close\r\n";
    for (const auto& [k, v] : reply.headers) {
      head += k + ": " + v + "\r\n";
    }
    head += "\r\n";
    // Without a drip the body travels in the same write as the head. Otherwise the head goes out
    // alone and the loop below pauses before each byte, the first included, so 3 bytes at 100 ms
    // take about 300 ms.
    if (reply.drip.count() == 0) {
      head += reply.body;
    }
    if (auto [ec, n] =
            co_await asio::async_write(stream, asio::buffer(head), use_nothrow_awaitable);
        ec) {
      co_return;
    }
    if (reply.drip.count() > 0) {
      for (char c : reply.body) {
        timer.expires_after(reply.drip);
        co_await timer.async_wait(use_nothrow_awaitable);
        if (auto [ec, n] =
                co_await asio::async_write(stream, asio::buffer(&c, 1), use_nothrow_awaitable);
            ec) {
          co_return;
        }
      }
    }
    // One block is sent repeatedly, so memory use does not grow with filler_bytes. For 150000
    // bytes the writes are 65536, 65536 and 18928; a failed write, as when the client hangs up,
    // ends the sending.
    const std::string chunk(64 * 1024, 'x');
    for (std::size_t sent = 0; sent < reply.filler_bytes;) {
      const std::size_t n = std::min(chunk.size(), reply.filler_bytes - sent);
      if (auto [ec, w] = co_await asio::async_write(stream, asio::buffer(chunk.data(), n),
                                                    use_nothrow_awaitable);
          ec) {
        co_return;
      }
      sent += n;
    }
    if (reply.no_length) {
      co_return;  // closing ends the body
    }
    // Let the client read everything before the connection goes.
    timer.expires_after(std::chrono::seconds(2));
    co_await timer.async_wait(use_nothrow_awaitable);
  }

  asio::awaitable<void> session(tcp::socket socket) {
    if (tls) {
      beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
      // A client that fails the handshake, for instance by rejecting the certificate, leaves no
      // entry in requests().
      if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                      use_nothrow_awaitable);
          ec) {
        co_return;
      }
      co_await serve(stream);
    } else {
      beast::tcp_stream stream(std::move(socket));
      co_await serve(stream);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_nothrow_awaitable);
      if (ec) {
        co_return;
      }
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

// Everything the coroutines use is set before the thread starts. Each failure is thrown before
// that point too, so no running thread is left behind when construction fails.
TestHttpServer::TestHttpServer(const std::string& address, std::uint16_t port,
                               ServerHandler handler, std::shared_ptr<asio::ssl::context> tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->address = address;
  impl_->handler = std::move(handler);
  impl_->tls = std::move(tls);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address(address), port);
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    impl_->acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    throw std::runtime_error("test server cannot listen on " + address + ":" +
                             std::to_string(port) + ": " + ec.message());
  }
  // Must precede run(), which would return immediately on a context without work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TestHttpServer::~TestHttpServer() {
  // Without this run() would go on waiting for connections and the join would never return.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t TestHttpServer::port() const {
  // Asks the socket, so a server made with port 0 reports the port it was really given.
  return impl_->acceptor.local_endpoint().port();
}

std::string TestHttpServer::url(const std::string& path, const std::string& host) const {
  return std::string(impl_->tls ? "https://" : "http://") + (host.empty() ? impl_->address : host) +
         ":" + std::to_string(port()) + path;
}

std::vector<ServerRequest> TestHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

// Binds port 0 so that the system picks a number, then releases it on return. Nothing reserves the
// port afterwards, so the caller should bind it soon.
std::uint16_t free_tcp_port(const std::string& address) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(address), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace tolvo::test
