/*
 * Serves a prepared answer over TCP from one background thread, and measures how far this
 * process's resident memory has grown. The constructor binds and listens before it starts the
 * thread, so port() and url() are valid once it returns. The thread takes connections one after
 * another and sends the answer's bytes as they are, while the test reads atomic counters. The
 * destructor raises a stop flag that every socket wait checks.
 */
#include "raw_peer.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tolvo::test {

// Needs no lock: what both threads use is either atomic or set before the thread starts.
struct RawPeer::Impl {
  int listener = -1;
  std::string address;
  std::uint16_t port = 0;
  RawAnswer answer;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> sent{0};
  std::atomic<int> connections{0};
  std::thread thread;

  // Waits until fd is ready for events or the peer is told to stop.
  bool wait(int fd, short events) const {
    while (!stop) {
      pollfd p{fd, events, 0};
      // The 50 ms limit bounds how long an idle wait takes to notice stop. A hang-up also makes
      // poll return above zero, so the following send or recv reports it.
      const int r = ::poll(&p, 1, 50);
      if (r > 0) {
        return true;
      }
      if (r < 0 && errno != EINTR) {
        return false;
      }
    }
    return false;
  }

  bool write_all(int fd, const char* data, std::size_t n, bool count) {
    while (n > 0) {
      if (!wait(fd, POLLOUT)) {
        return false;
      }
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the test process.
      const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EAGAIN || errno == EINTR) {
          continue;
        }
        return false;
      }
      data += w;
      n -= static_cast<std::size_t>(w);
      if (count) {
        sent += static_cast<std::size_t>(w);
      }
    }
    return true;
  }

  void serve(int fd) {
    // The request head; a body the client sends with it is not waited for.
    std::string request;
    char chunk[4096];
    // A head that reaches 64 KiB without its blank line is answered all the same.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      if (!wait(fd, POLLIN)) {
        return;
      }
      const ssize_t r = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
        return;
      }
      if (r > 0) {
        request.append(chunk, static_cast<std::size_t>(r));
      }
    }
    if (!write_all(fd, answer.head.data(), answer.head.size(), false)) {
      return;
    }
    // With an empty filler each pass would send nothing and left would never shrink. Otherwise a
    // 4-byte filler with a cap of 10 goes out as 4, 4 and 2 bytes.
    std::size_t left = answer.filler.empty() ? 0 : answer.filler_cap;
    while (left > 0) {
      const std::size_t n = std::min(left, answer.filler.size());
      if (!write_all(fd, answer.filler.data(), n, true)) {
        return;
      }
      left -= n;
    }
    (void)write_all(fd, answer.tail.data(), answer.tail.size(), false);
  }

  void run() {
    while (wait(listener, POLLIN)) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      ++connections;
      serve(fd);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }
};

RawPeer::RawPeer(const std::string& address, std::uint16_t port, RawAnswer answer)
    : impl_(std::make_unique<Impl>()) {
  impl_->address = address;
  impl_->answer = std::move(answer);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error(std::string("raw peer: socket: ") + std::strerror(errno));
  }
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  socklen_t len = sizeof sa;
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    // Taken before close, which may overwrite errno.
    const std::string why = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("raw peer: cannot listen on " + address + ": " + why);
  }
  impl_->listener = fd;
  // getsockname has replaced a requested port 0 with the port the kernel chose.
  impl_->port = ntohs(sa.sin_port);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

RawPeer::~RawPeer() {
  impl_->stop = true;
  // The join comes before the listener is closed and impl_ is freed, because the thread uses both
  // through a raw pointer.
  impl_->thread.join();
  ::close(impl_->listener);
}

std::uint16_t RawPeer::port() const {
  return impl_->port;
}

std::string RawPeer::url(const std::string& path) const {
  return "http://" + impl_->address + ":" + std::to_string(impl_->port) + path;
}

std::size_t RawPeer::filler_sent() const {
  return impl_->sent;
}

int RawPeer::connections() const {
  return impl_->connections;
}

namespace {

long status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) {
      // For "VmRSS:    5120 kB" the rest is "    5120 kB"; stol skips the blanks and stops at the
      // unit, giving 5120.
      return std::stol(line.substr(prefix.size()));
    }
  }
  return 0;
}

}  // namespace

PeakRss::PeakRss() {
  // Memory freed earlier would otherwise stay resident and hide new growth.
  (void)malloc_trim(0);
  // "5" resets the peak resident size (VmHWM) to the current one.
  std::ofstream("/proc/self/clear_refs") << "5";
  // Read after the trim and the reset, so construct this right before the work to be measured.
  start_kib_ = status_kib("VmRSS");
}

long PeakRss::growth_kib() const {
  return status_kib("VmHWM") - start_kib_;
}

}  // namespace tolvo::test
