// The presence protocol on UDP port 2405: the socket, the probe, the
// announcement decoder and the probe-request queue.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "discovery/board.hpp"
#include "discovery/registry.hpp"
#include "util/result.hpp"

namespace tolvo::gorlen_network {

inline constexpr std::size_t kProbeSize = 16;
inline constexpr std::size_t kAnnounceMinSize = 137;
inline constexpr std::size_t kReceiveBufferSize = 1024;

struct PresenceAnnounce {
  std::string hostname;
  std::string board_type;
  std::string firmware_version;
  std::string ip;
  std::array<std::uint8_t, 6> mac{};
  bool operator==(const PresenceAnnounce&) const = default;
};

// The receive buffer asked for: the kernel doubles it for its bookkeeping, so
// it holds about 2 500 small announcements (some 830 bytes each as the kernel
// counts them), room for a burst from 1 000 boards. The kernel caps the
// request at net.core.rmem_max (212 992 by default, which gives about 500);
// the program takes what it gets and asks for no privilege to exceed it.
inline constexpr int kPresenceReceiveBuffer = 1 << 20;

// An IPv4 UDP socket with SO_REUSEADDR, SO_BROADCAST and a receive buffer of
// kPresenceReceiveBuffer (as far as the kernel allows), bound to 0.0.0.0:port,
// non-blocking. Returns the file descriptor, or the system's error text; a
// half-made socket is closed.
[[nodiscard]] Result<int> create_udp_socket(std::uint16_t port = 2405);

// "CORVANEL", version 1, message type 0x1006.
[[nodiscard]] std::array<std::uint8_t, kProbeSize> probe_datagram();

// Nothing unless the bytes are an announcement with a host name or an address.
[[nodiscard]] std::optional<PresenceAnnounce> parse_presence_announce(
    std::span<const std::uint8_t> datagram);
[[nodiscard]] board::Board announce_to_board(const PresenceAnnounce& announce);
// Stores the announced board under the registry lock; returns its key.
std::string upsert_announce(discovery::Registry& registry, const PresenceAnnounce& announce);

// Sends one probe to target, waiting until the socket is writable; the number
// of bytes sent or the send error.
[[nodiscard]] boost::asio::awaitable<Result<std::size_t>> send_presence_probe(
    boost::asio::ip::udp::socket& socket, boost::asio::ip::udp::endpoint target);

// The probe-request queue: many writers, one reader, never blocks a writer.
// Closed when the reader is gone; a writer then gets an error.
class ProbeQueue {
 public:
  Status push();
  // Takes one request if there is one.
  [[nodiscard]] bool try_pop();
  void close();
  // Called (outside the lock) after every accepted push; the reader's wake-up.
  void set_notify(std::function<void()> notify);

 private:
  struct Request {};
  std::mutex mutex_;
  std::deque<Request> requests_;
  bool closed_ = false;
  std::function<void()> notify_;
};

inline constexpr const char* kProbeQueueClosed = "channel closed";

// The sending end of the probe-request queue; safe from any thread, never blocks.
class ProbeHandle {
 public:
  explicit ProbeHandle(std::shared_ptr<ProbeQueue> queue) : queue_(std::move(queue)) {}
  // Fails only when the discovery loop has ended (the queue is closed).
  Status send() const;
  [[nodiscard]] const std::shared_ptr<ProbeQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<ProbeQueue> queue_;
};

}  // namespace tolvo::gorlen_network
