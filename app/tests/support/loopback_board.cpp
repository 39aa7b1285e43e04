/*
 * Imitates a board on a loopback address: an HTTP server answers /system_state and, if asked for,
 * a UDP thread answers presence probes with an announcement. The HTTP handler and the presence
 * thread run beside the test's own thread, and mutex_ guards the state reply and the probe times
 * they share with it. The destructor stops and joins the presence thread before closing its
 * socket.
 */
#include "loopback_board.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tolvo::test {

ServerReply answer(unsigned status, std::string body) {
  ServerReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

namespace {

std::vector<std::uint8_t> announcement(const std::string& ip, std::size_t size) {
  // Built with at least 137 bytes, since the last field ends at 131 + 6, and cut or kept at size
  // afterwards. Asking for 100 thus gives a truncated packet without the address at 112; asking
  // for 200 leaves zeros at the end.
  std::vector<std::uint8_t> d(std::max<std::size_t>(size, 137), 0);
  std::memcpy(d.data(), "CORVANEL", 8);
  d[8] = 1;                    // version 1
  d[12] = 0x05, d[13] = 0x10;  // announcement
  std::memcpy(d.data() + 16, "lab-1", 5);
  std::memcpy(d.data() + 48, "Gorlen X2", 9);
  std::memcpy(d.data() + 80, "2.4.0", 5);
  std::memcpy(d.data() + 112, ip.data(), std::min<std::size_t>(ip.size(), 16));
  const std::uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  std::memcpy(d.data() + 131, mac, 6);
  d.resize(size);
  return d;
}

}  // namespace

LoopbackBoard::LoopbackBoard(const std::string& address, ServerReply system_state,
                             std::uint16_t http_port)
    : LoopbackBoard(address, LoopbackBoardOptions{std::move(system_state), http_port, false}) {}

LoopbackBoard::LoopbackBoard(const std::string& address, LoopbackBoardOptions options)
    : address_(address),
      system_state_(std::move(options.system_state)),
      server_(address, options.http_port, [this](const ServerRequest& r) {
        // Runs on the server's thread. The reply is copied under the lock, so set_system_state()
        // takes effect from the next request.
        std::lock_guard lock(mutex_);
        return r.method == "GET" && r.target == "/system_state" ? system_state_ : answer(404, "");
      }) {
  if (!options.presence) {
    return;
  }
  presence_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (presence_fd_ < 0 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(presence_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The destructor does not run when a constructor throws, so the socket has to be closed here.
    if (presence_fd_ >= 0) {
      ::close(presence_fd_);
    }
    throw std::runtime_error("cannot answer presence probes on " + address);
  }
  socklen_t len = sizeof addr;
  ::getsockname(presence_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // The bind left the port at 0, so the number the kernel chose is read back.
  presence_port_ = ntohs(addr.sin_port);
  // Without this 20 ms limit recvfrom() could block for good, and the destructor's join with it.
  timeval tv{0, 20'000};
  ::setsockopt(presence_fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  presence_thread_ = std::thread([this] { answer_presence(); });
}

LoopbackBoard::~LoopbackBoard() {
  stop_ = true;
  if (presence_thread_.joinable()) {
    presence_thread_.join();
  }
  if (presence_fd_ >= 0) {
    ::close(presence_fd_);
  }
}

void LoopbackBoard::set_system_state(ServerReply reply) {
  std::lock_guard lock(mutex_);
  system_state_ = std::move(reply);
}

std::vector<std::chrono::steady_clock::time_point> LoopbackBoard::probes() const {
  std::lock_guard lock(mutex_);
  return probes_;
}

void LoopbackBoard::answer_presence() {
  std::uint8_t buf[64];
  while (!stop_) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const auto n =
        ::recvfrom(presence_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A timeout returns -1 and lands here too. The buffer is larger than a probe, so a 20-byte
    // datagram shows as 20 and is not mistaken for one of 16.
    if (n != 16 || std::memcmp(buf, "CORVANEL", 8) != 0) {
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      // Noted before the answer is decided, so probes() also counts those left unanswered once
      // answers_left_ has run down to 0.
      probes_.push_back(std::chrono::steady_clock::now());
    }
    if (answers_left_ > 0) {
      --answers_left_;
      const auto reply = announcement(address_, announce_size);
      ::sendto(presence_fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
               len);
    }
  }
}

}  // namespace tolvo::test
