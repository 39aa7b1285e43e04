/*
 * Encodes the presence probe and turns a received datagram into a board, or into nothing when it
 * does not qualify. Control narrows in stages: accept_presence_datagram has the bytes decoded at
 * fixed offsets, then accept_presence_announce checks the address against the sender and the
 * address rule, and only then is a board built. The functions keep no state between calls, and a
 * refusal at either stage comes back as the same empty result, so a caller cannot tell which one
 * refused.
 */
#include "discovery/gorlen_network/codec.hpp"

#include <algorithm>
#include <boost/endian/conversion.hpp>

#include "board/address.hpp"
#include "board/text.hpp"

namespace tolvo::gorlen_network {

namespace {

constexpr std::array<std::uint8_t, 8> kMagic{'C', 'O', 'R', 'V', 'A', 'N', 'E', 'L'};
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kTypeAnnounce = 0x1005;
constexpr std::uint32_t kTypeProbe = 0x1006;

}  // namespace

std::array<std::uint8_t, kProbeSize> probe_datagram() {
  std::array<std::uint8_t, kProbeSize> probe{};
  std::copy(kMagic.begin(), kMagic.end(), probe.begin());
  // Stored little-endian whatever the host's byte order, so version 1 goes out as 01 00 00 00 and
  // type 0x1006 as 06 10 00 00. The layout fills the probe exactly: 8 + 4 + 4 = 16 bytes.
  boost::endian::store_little_u32(probe.data() + 8, kVersion);
  boost::endian::store_little_u32(probe.data() + 12, kTypeProbe);
  return probe;
}

std::optional<PresenceAnnounce> parse_presence_announce(std::span<const std::uint8_t> datagram) {
  // Must come before every read below, which use fixed offsets without further checks; the
  // furthest ends at 131 + 6 = 137. Longer datagrams are accepted and their extra bytes ignored.
  if (datagram.size() < kAnnounceMinSize) {
    return std::nullopt;
  }
  if (!std::equal(kMagic.begin(), kMagic.end(), datagram.begin())) {
    return std::nullopt;
  }
  if (boost::endian::load_little_u32(datagram.data() + 8) != kVersion ||
      boost::endian::load_little_u32(datagram.data() + 12) != kTypeAnnounce) {
    return std::nullopt;
  }
  PresenceAnnounce a;
  a.hostname = board::parse_c_string(datagram.subspan(16, 32));
  a.board_type = board::parse_c_string(datagram.subspan(48, 32));
  a.firmware_version = board::parse_c_string(datagram.subspan(80, 32));
  a.ip = board::parse_c_string(datagram.subspan(112, 16));
  if (a.hostname.empty() && a.ip.empty()) {
    return std::nullopt;
  }
  std::copy_n(datagram.begin() + 131, a.mac.size(), a.mac.begin());
  return a;
}

// Copies without checking anything, so the address has to be judged beforehand. The id comes from
// the MAC alone: the same MAC gives the same id even when the host name or address changes.
board::Board announce_to_board(const PresenceAnnounce& announce) {
  board::Board b;
  b.id = board::mac_to_id(announce.mac);
  b.hostname = announce.hostname;
  b.board_type = announce.board_type;
  b.ip = announce.ip;
  b.firmware_version = announce.firmware_version;
  b.enrichment_status = board::EnrichmentStatus::pending;
  return b;
}

bool names_its_sender(const PresenceAnnounce& announce, const boost::asio::ip::address_v4& sender) {
  // Byte for byte the sender's dotted form: "10.0.0.05" is another text, and
  // the stored address is always the one the datagram came from.
  return announce.ip.empty() || announce.ip == sender.to_string();
}

std::optional<board::Board> accept_presence_announce(const PresenceAnnounce& announce,
                                                     const boost::asio::ip::address_v4& sender,
                                                     board::AddressRule rule) {
  // An announcement that names no address names its sender's: the board is
  // where it answers from, and the same rules hold for it as for any other.
  PresenceAnnounce named = announce;
  if (named.ip.empty()) {
    named.ip = sender.to_string();
  }
  if (!board::is_board_address(named.ip, rule) || !names_its_sender(named, sender)) {
    return std::nullopt;
  }
  return announce_to_board(named);
}

std::optional<board::Board> accept_presence_datagram(std::span<const std::uint8_t> datagram,
                                                     const boost::asio::ip::address_v4& sender,
                                                     board::AddressRule rule) {
  const auto announce = parse_presence_announce(datagram);
  if (!announce) {
    return std::nullopt;
  }
  return accept_presence_announce(*announce, sender, rule);
}

}  // namespace tolvo::gorlen_network
