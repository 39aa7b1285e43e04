// The presence protocol on UDP port 2405: the socket, the probe, the
// announcement decoder and the probe-request queue.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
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
};

// An IPv4 UDP socket with SO_REUSEADDR and SO_BROADCAST, bound to 0.0.0.0:port,
// non-blocking. Returns the file descriptor, or the system's error text; a
// half-made socket is closed.
[[nodiscard]] Result<int> create_udp_socket(std::uint16_t port = 2405);

[[nodiscard]] std::array<std::uint8_t, kProbeSize> probe_datagram();
[[nodiscard]] std::optional<PresenceAnnounce> parse_presence_announce(
    std::span<const std::uint8_t> datagram);
[[nodiscard]] board::Board announce_to_board(const PresenceAnnounce& announce);
std::string upsert_announce(discovery::Registry& registry, const PresenceAnnounce& announce);

// The sending end of the probe-request queue; safe from any thread, never blocks.
class ProbeQueue;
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
