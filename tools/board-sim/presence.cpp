/*
 * Recognises presence probes on one UDP socket and sends back a fixed-size announcement for each
 * answer it is given. open() must succeed before run() is started; run() then receives, filters by
 * shape and by sender, asks the answers callback for the current list and awaits send() for one
 * answer after the other. close() is what ends run(), through the aborted receive or the closed
 * socket it sees next. Whether only loopback senders are served is settled once, in the
 * constructor.
 */
#include "presence.hpp"

#include "lldp_sender.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace board_sim {
namespace {

constexpr char kMagic[8] = {'C', 'O', 'R', 'V', 'A', 'N', 'E', 'L'};

// The caller must have checked that four bytes exist from at on. Each byte is widened to unsigned
// before its shift, so a high top byte cannot run into a sign bit; 06 10 00 00 gives 0x1006.
std::uint32_t read_le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void write_le32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) {
    b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

// The buffer must be zero-filled already: a shorter text is padded by the zeros that are there,
// while one that just fills its width has none after it.
void write_text(std::vector<std::uint8_t>& b, std::size_t at, std::size_t width,
                const std::string& s) {
  std::memcpy(b.data() + at, s.data(), std::min(width, s.size()));
}

}  // namespace

bool is_probe(std::span<const std::uint8_t> d) {
  // The size test comes first and guards the fixed offsets read after it.
  return d.size() == kProbeSize && std::memcmp(d.data(), kMagic, 8) == 0 &&
         read_le32(d, 8) == kProtocolVersion && read_le32(d, 12) == kTypeProbe;
}

std::vector<std::uint8_t> encode_announcement(const AnnounceFields& f) {
  std::vector<std::uint8_t> b(kAnnounceSize, 0);
  std::memcpy(b.data(), kMagic, 8);
  write_le32(b, 8, kProtocolVersion);
  write_le32(b, 12, kTypeAnnounce);
  write_text(b, 16, 32, f.hostname);
  write_text(b, 48, 32, f.board_type);
  write_text(b, 80, 32, f.firmware);
  write_text(b, 112, 16, f.ip);
  // The address text ends at 112 + 16 = 128, three bytes stay zero, and the six-byte MAC fills 131
  // to 136, the end of the 137 bytes.
  std::copy(f.mac.begin(), f.mac.end(), b.begin() + 131);
  return b;
}

PresenceResponder::PresenceResponder(boost::asio::any_io_executor ex, Answers answers,
                                     OnProbe on_probe)
    : socket_(ex),
      answers_(std::move(answers)),
      on_probe_(std::move(on_probe)),
      loopback_only_(!in_private_netns()) {}

std::string PresenceResponder::open(const std::string& bind_ip, std::uint16_t port) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  auto addr = ip::make_address_v4(bind_ip, ec);
  if (ec) {
    return "bad presence address " + bind_ip;
  }
  socket_.open(ip::udp::v4(), ec);
  if (!ec) {
    socket_.set_option(boost::asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    socket_.bind({addr, port}, ec);
  }
  if (ec) {
    socket_.close();
    return "cannot bind UDP " + bind_ip + ":" + std::to_string(port) + ": " + ec.message();
  }
  return {};
}

void PresenceResponder::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

boost::asio::awaitable<void> PresenceResponder::run() {
  using boost::asio::as_tuple;
  using boost::asio::use_awaitable;
  // Well over 16 bytes, so a longer datagram shows its greater size and fails is_probe() instead
  // of being cut down to a match.
  std::vector<std::uint8_t> buf(2048);
  while (socket_.is_open()) {
    boost::asio::ip::udp::endpoint from;
    auto [ec, n] = co_await socket_.async_receive_from(boost::asio::buffer(buf), from,
                                                       as_tuple(use_awaitable));
    // A receive that had already completed when close() was called carries no abort error, hence
    // the second test.
    if (ec == boost::asio::error::operation_aborted || !socket_.is_open()) {
      co_return;
    }
    if (ec || !is_probe(std::span(buf.data(), n))) {
      continue;
    }
    if (loopback_only_ && !from.address().is_loopback()) {
      continue;  // a prober elsewhere on a real network gets no answer from a test board
    }
    if (on_probe_) {
      on_probe_(from);
    }
    // The returned vector lives until the loop ends, so the answers stay valid while send() is
    // suspended, even if the boards change meanwhile.
    for (const auto& answer : answers_()) {
      // One answer per board, straight back to the prober's address and port.
      co_await send(answer, from);
    }
  }
}

namespace {

// sendmsg of datagram to `to`, from source when given (IP_PKTINFO); the
// errno of a failure, 0 on success.
int send_from(int fd, const std::vector<std::uint8_t>& datagram, const in_addr* source,
              const boost::asio::ip::udp::endpoint& to) {
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(to.port());
  dst.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
  iovec iov{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = &dst;
  msg.msg_namelen = sizeof dst;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (source != nullptr) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    // For sending, ipi_spec_dst is the source address; the interface index stays 0 and leaves the
    // interface to routing.
    info.ipi_spec_dst = *source;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  return ::sendmsg(fd, &msg, MSG_DONTWAIT) < 0 ? errno : 0;
}

}  // namespace

boost::asio::awaitable<void> PresenceResponder::send(const Answer& answer,
                                                     const boost::asio::ip::udp::endpoint& to) {
  in_addr source{};
  const bool has_source = ::inet_pton(AF_INET, answer.from.c_str(), &source) == 1;
  // After 100 tries that found the send buffer full the answer is dropped, and a socket closed
  // during a wait ends the loop too. Each try starts again with the board's own address.
  for (int tries = 0; tries < 100 && socket_.is_open(); ++tries) {
    int err =
        send_from(socket_.native_handle(), answer.datagram, has_source ? &source : nullptr, to);
    if (err == EINVAL || err == EADDRNOTAVAIL) {
      // Not one of this host's addresses: from the route's address then.
      err = send_from(socket_.native_handle(), answer.datagram, nullptr, to);
    }
    if (err != EAGAIN && err != EWOULDBLOCK) {
      co_return;  // sent, or lost as a datagram may be
    }
    auto [ec] = co_await socket_.async_wait(boost::asio::ip::udp::socket::wait_write,
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {
      co_return;
    }
  }
}

}  // namespace board_sim
