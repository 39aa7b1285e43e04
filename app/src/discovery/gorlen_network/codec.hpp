// The presence protocol's two datagrams: the probe and the announcement decoder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "discovery/board/board.hpp"

namespace tolvo::gorlen_network {

inline constexpr std::size_t kProbeSize = 16;
inline constexpr std::size_t kAnnounceMinSize = 137;

struct PresenceAnnounce {
  std::string hostname;
  std::string board_type;
  std::string firmware_version;
  std::string ip;
  std::array<std::uint8_t, 6> mac{};
  bool operator==(const PresenceAnnounce&) const = default;
};

// "CORVANEL", version 1, message type 0x1006.
[[nodiscard]] std::array<std::uint8_t, kProbeSize> probe_datagram();

// Nothing unless the bytes are an announcement with a host name or an address.
[[nodiscard]] std::optional<PresenceAnnounce> parse_presence_announce(
    std::span<const std::uint8_t> datagram);
[[nodiscard]] board::Board announce_to_board(const PresenceAnnounce& announce);

}  // namespace tolvo::gorlen_network
