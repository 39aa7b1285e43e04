// A small HTTP(S) server for tests, on a loopback address, with its own thread.
// Each request is answered by a handler that can also misbehave: answer late,
// drip the body, never answer, or send far more than it should.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tolvo::test {

struct ServerReply {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before the status line
  std::chrono::milliseconds drip{0};   // pause between body bytes (one byte at a time)
  std::size_t filler_bytes = 0;        // this many 'x' bytes after body, counted in Content-Length
  bool no_length = false;             // no Content-Length: the body ends when the connection closes
  bool hang = false;                  // read the request, never answer
  bool close_without_answer = false;  // read the request, close the connection
};

struct ServerRequest {
  std::string method;
  std::string target;
  std::string host;
  std::string content_type;
  std::string body;
};

using ServerHandler = std::function<ServerReply(const ServerRequest&)>;

class TestHttpServer {
 public:
  // Listens on address:port (port 0: any free port). tls: serve HTTPS with this
  // context. Throws std::runtime_error when the address cannot be bound.
  TestHttpServer(const std::string& address, std::uint16_t port, ServerHandler handler,
                 std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "http://address:port" + path (https for a TLS server); host overrides the address.
  [[nodiscard]] std::string url(const std::string& path, const std::string& host = {}) const;
  [[nodiscard]] std::vector<ServerRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A TCP port that nothing listens on at address now. Boards of one test share
// such a port on addresses no other test uses, as boards share port 80.
[[nodiscard]] std::uint16_t free_tcp_port(const std::string& address);

}  // namespace tolvo::test
