#include "discovery/lldp/frame.hpp"
#include "board/board.hpp"
#include "board/text.hpp"

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <cstddef>
#include <string>

namespace tolvo::lldp {
namespace {

constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kVlanHeader = 18;

constexpr unsigned kTlvEnd = 0;
constexpr unsigned kTlvChassisId = 1;
constexpr unsigned kTlvSystemName = 5;
constexpr unsigned kTlvSystemDescription = 6;
constexpr unsigned kTlvManagementAddress = 8;

constexpr std::uint8_t kChassisSubtypeMac = 4;
constexpr std::uint8_t kAddressFamilyIpv4 = 1;

std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// Offset of the LLDP data unit, or nothing when the frame is not LLDP.
std::optional<std::size_t> lldp_data_offset(std::span<const std::uint8_t> frame) {
  if (frame.size() < kEthernetHeader) {
    return std::nullopt;
  }
  const std::uint16_t ether_type = read_u16(frame, 12);
  if (ether_type == kEtherTypeVlan) {
    if (frame.size() < kVlanHeader || read_u16(frame, 16) != kEtherTypeLldp) {
      return std::nullopt;
    }
    return kVlanHeader;
  }
  if (ether_type != kEtherTypeLldp) {
    return std::nullopt;
  }
  return kEthernetHeader;
}

std::string ipv4_text(std::span<const std::uint8_t, 4> octets) {
  return boost::asio::ip::address_v4({octets[0], octets[1], octets[2], octets[3]}).to_string();
}

}  // namespace

std::optional<LldpAnnounce> parse_lldp_frame(std::span<const std::uint8_t> frame) {
  const auto offset = lldp_data_offset(frame);
  if (!offset) {
    return std::nullopt;
  }
  std::span<const std::uint8_t> rest = frame.subspan(*offset);
  LldpAnnounce announce;
  while (rest.size() >= 2) {
    const unsigned type = rest[0] >> 1;
    const std::size_t length = (static_cast<std::size_t>(rest[0] & 0x01) << 8) | rest[1];
    if (type == kTlvEnd && length == 0) {
      break;
    }
    if (length > rest.size() - 2) {
      break;  // cut short: this TLV and everything after it is ignored
    }
    const std::span<const std::uint8_t> value = rest.subspan(2, length);
    switch (type) {
      case kTlvChassisId:
        if (value.size() >= 7 && value[0] == kChassisSubtypeMac) {
          std::array<std::uint8_t, 6> mac{};
          std::copy(value.begin() + 1, value.begin() + 7, mac.begin());
          announce.chassis_mac = mac;
        }
        break;
      case kTlvSystemName:
        // Trimmed again: the cut may leave white space at the end.
        announce.system_name =
            board::trim_unicode_space(board::cap_peer_text(board::decode_utf8_trimmed(value)));
        break;
      case kTlvSystemDescription:
        // Bounded by the TLV (511 bytes); what is shown from it is capped where it is taken.
        announce.system_description = board::decode_utf8_trimmed(value);
        break;
      case kTlvManagementAddress:
        // value[0] is the address string length; the family byte decides.
        if (value.size() >= 6 && value[1] == kAddressFamilyIpv4) {
          announce.management_address = ipv4_text(value.subspan<2, 4>());
        }
        break;
      default:
        break;
    }
    rest = rest.subspan(2 + length);
  }
  if (announce.management_address.empty()) {
    return std::nullopt;
  }
  return announce;
}

}  // namespace tolvo::lldp
