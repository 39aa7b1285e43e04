/*
 * Opens the presence port, encodes probes, decodes announcements into board records and queues
 * requests for probes. A received datagram goes through parse_presence_announce, whose result
 * upsert_announce turns into a board and stores in the registry. In the other direction,
 * ProbeHandle::send pushes onto a ProbeQueue, whose mutex guards the requests, the closed flag and
 * the wake-up callback. The reader takes requests with try_pop; putting a probe on the wire is a
 * separate step, send_presence_probe.
 */
#include "discovery/gorlen_network.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace tolvo::gorlen_network {

namespace {

constexpr std::array<std::uint8_t, 8> kMagic{'C', 'O', 'R', 'V', 'A', 'N', 'E', 'L'};
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kTypeAnnounce = 0x1005;
constexpr std::uint32_t kTypeProbe = 0x1006;

// Reads four bytes, lowest first: 05 10 00 00 gives 0x1005. Each byte is widened to unsigned
// before its shift, because a byte of 0x80 or more shifted by 24 would not fit a signed int. The
// caller must make sure that offset + 4 is within bytes.
std::uint32_t read_u32_le(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) |
         static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

void write_u32_le(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

Error system_error_now() {
  return Error{std::error_code(errno, std::system_category()).message()};
}

}  // namespace

Result<int> create_udp_socket(std::uint16_t port) {
  // Close-on-exec: the browser and other launched programs must not inherit it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return system_error_now();
  }
  auto fail = [fd]() -> Result<int> {
    // The error text is taken before close, which may overwrite errno.
    Error error = system_error_now();
    ::close(fd);
    return error;
  };
  const int on = 1;
  // Must be set before bind, as it decides whether an address already in use can be bound.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return fail();
  }
  // Without this option the kernel refuses to send to a broadcast address.
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return fail();
  }
  // Never fails for a size above the cap: the kernel lowers it to the cap.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kPresenceReceiveBuffer,
                   sizeof kPresenceReceiveBuffer) != 0) {
    return fail();
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail();
  }
  const int flags = ::fcntl(fd, F_GETFL, 0);
  // The flags read first are kept, and O_NONBLOCK is added to them.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail();
  }
  return fd;
}

std::array<std::uint8_t, kProbeSize> probe_datagram() {
  std::array<std::uint8_t, kProbeSize> probe{};
  std::copy(kMagic.begin(), kMagic.end(), probe.begin());
  write_u32_le(probe, 8, kVersion);
  write_u32_le(probe, 12, kTypeProbe);
  return probe;
}

std::optional<PresenceAnnounce> parse_presence_announce(std::span<const std::uint8_t> datagram) {
  // This check comes first because the fixed offsets below rely on it: the last field, the MAC,
  // takes bytes 131 to 136, so 137 bytes are needed. Anything after them is ignored.
  if (datagram.size() < kAnnounceMinSize) {
    return std::nullopt;
  }
  if (!std::equal(kMagic.begin(), kMagic.end(), datagram.begin())) {
    return std::nullopt;
  }
  if (read_u32_le(datagram, 8) != kVersion || read_u32_le(datagram, 12) != kTypeAnnounce) {
    return std::nullopt;
  }
  PresenceAnnounce a;
  a.hostname = board::parse_c_string(datagram.subspan(16, 32));
  a.board_type = board::parse_c_string(datagram.subspan(48, 32));
  a.firmware_version = board::parse_c_string(datagram.subspan(80, 32));
  a.ip = board::parse_c_string(datagram.subspan(112, 16));
  // One of the two is enough, but a board with neither could not be reached or named.
  if (a.hostname.empty() && a.ip.empty()) {
    return std::nullopt;
  }
  std::copy_n(datagram.begin() + 131, a.mac.size(), a.mac.begin());
  return a;
}

board::Board announce_to_board(const PresenceAnnounce& announce) {
  board::Board b;
  // The id is derived from the MAC alone, so a new host name or address leaves it unchanged.
  b.id = board::mac_to_id(announce.mac);
  b.hostname = announce.hostname;
  b.board_type = announce.board_type;
  b.ip = announce.ip;
  b.firmware_version = announce.firmware_version;
  b.enrichment_status = board::EnrichmentStatus::pending;
  return b;
}

std::string upsert_announce(discovery::Registry& registry, const PresenceAnnounce& announce) {
  return registry.upsert(announce_to_board(announce)).key;
}

boost::asio::awaitable<Result<std::size_t>> send_presence_probe(
    boost::asio::ip::udp::socket& socket, boost::asio::ip::udp::endpoint target) {
  // Kept in the coroutine's frame, so the bytes stay valid while the send is suspended. The caller
  // must likewise keep the socket alive until the coroutine ends.
  const auto probe = probe_datagram();
  // Tries at once; when the send buffer is full, waits until the socket is writable.
  auto [ec, n] = co_await socket.async_send_to(boost::asio::buffer(probe), target,
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) {
    co_return Error{ec.message()};
  }
  co_return n;
}

Status ProbeQueue::push() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return Error{kProbeQueueClosed};
    }
    requests_.push_back({});
    // The callback is copied under the lock and called after its release: the mutex is not
    // recursive, so a callback that calls try_pop would otherwise deadlock. A copy taken just
    // before close can still run after it.
    notify = notify_;
  }
  if (notify) {
    notify();
  }
  return Ok{};
}

bool ProbeQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (requests_.empty()) {
    return false;
  }
  requests_.pop_front();
  return true;
}

void ProbeQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Waiting requests are dropped, so try_pop returns false from here on and push fails.
  requests_.clear();
  notify_ = nullptr;
}

void ProbeQueue::set_notify(std::function<void()> notify) {
  std::lock_guard lock(mutex_);
  // Requests queued before this call do not trigger the new callback; the reader finds them with
  // try_pop.
  notify_ = std::move(notify);
}

Status ProbeHandle::send() const {
  if (!queue_) {
    return Error{kProbeQueueClosed};
  }
  return queue_->push();
}

}  // namespace tolvo::gorlen_network
