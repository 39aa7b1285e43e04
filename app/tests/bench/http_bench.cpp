// One board read as the program makes it, against a loopback server that
// answers a system state and closes: the CPU time of the client's thread per
// request, beside the same exchange made with plain blocking socket calls (what
// the kernel alone costs), so that the client's own share shows.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "net/http.hpp"

namespace {

constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 96\r\n"
    "Connection: close\r\n\r\n"
    R"({"board_model":"Gorlen X2","uptime":18000,"frame_rate":29.97,"ota":{"updatable":[]},"x":"....."})";

// Accepts, reads the request head, answers and closes, one connection at a time.
class LoopbackBoard {
 public:
  LoopbackBoard() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0) {
      return;
    }
    socklen_t len = sizeof addr;
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    server_ = std::thread([this] { serve(); });
  }
  ~LoopbackBoard() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (server_.joinable()) {
      server_.join();
    }
    ::close(fd_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        continue;
      }
      std::string head;
      char buf[2048];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          break;
        }
        head.append(buf, static_cast<std::size_t>(n));
      }
      (void)::send(c, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

LoopbackBoard& board() {
  static LoopbackBoard b;
  return b;
}

void http_client_get(benchmark::State& state) {
  const std::string url = "http://127.0.0.1:" + std::to_string(board().port()) + "/system_state";
  tolvo::net::HttpClientOptions options;
  options.timeout = std::chrono::milliseconds(750);
  options.body_limit = 64 * 1024;
  auto client = tolvo::net::make_http_client(options);
  boost::asio::io_context ioc;
  std::size_t answered = 0;
  for (auto _ : state) {
    boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<void> {
          auto r = co_await client->get(url);
          answered += r && r->status == 200 && !r->body.empty();
        },
        boost::asio::detached);
    ioc.run();
    ioc.restart();
  }
  if (answered != static_cast<std::size_t>(state.iterations())) {
    state.SkipWithError("a request was not answered");
  }
}

// The same exchange with blocking calls: socket, connect, send, recv to the
// end, close.
void plain_socket_get(benchmark::State& state) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(board().port());
  const std::string request =
      "GET /system_state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  char buf[4096];
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      state.SkipWithError("connect failed");
      ::close(fd);
      break;
    }
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  }
}

}  // namespace

BENCHMARK(http_client_get);
BENCHMARK(plain_socket_get);
