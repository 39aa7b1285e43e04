// Decoding of captured LLDP frames into sightings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tolvo::lldp {

inline constexpr std::uint16_t kEtherTypeLldp = 0x88cc;
inline constexpr std::uint16_t kEtherTypeVlan = 0x8100;

// What one frame yields. management_address is never empty in a produced value.
struct LldpAnnounce {
  std::string system_name;
  std::string system_description;
  std::string management_address;  // dotted-decimal IPv4
  std::optional<std::array<std::uint8_t, 6>> chassis_mac;

  bool operator==(const LldpAnnounce&) const = default;
};

// Nothing for frames that are not LLDP, are too short or carry no management
// IPv4 address. Pure; every read is length-checked.
[[nodiscard]] std::optional<LldpAnnounce> parse_lldp_frame(std::span<const std::uint8_t> frame);

}  // namespace tolvo::lldp
