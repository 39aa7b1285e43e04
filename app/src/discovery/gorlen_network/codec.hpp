// The presence protocol's two datagrams: the probe, the announcement decoder
// and the one rule that accepts or refuses an announced board.
#pragma once

#include <array>
#include <boost/asio/ip/address_v4.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "board/address.hpp"
#include "board/board.hpp"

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

// Whether an announcement may name its board's address: it came from the
// address it names, or it names none (then it names its sender's). Anyone on
// the segment can send an announcement; only the board at an address can send
// from it without forging the datagram.
[[nodiscard]] bool names_its_sender(const PresenceAnnounce& announce,
                                    const boost::asio::ip::address_v4& sender);

// The board that sender announced, at the sender's address, or nothing when
// the announcement is refused: it names an address no board may have, or
// another than its sender's. One that names no address is taken as naming
// its sender's.
[[nodiscard]] std::optional<board::Board> accept_presence_announce(
    const PresenceAnnounce& announce, const boost::asio::ip::address_v4& sender,
    board::AddressRule rule);
// The same for the bytes of a datagram, which must be an announcement.
[[nodiscard]] std::optional<board::Board> accept_presence_datagram(
    std::span<const std::uint8_t> datagram, const boost::asio::ip::address_v4& sender,
    board::AddressRule rule);

}  // namespace tolvo::gorlen_network
