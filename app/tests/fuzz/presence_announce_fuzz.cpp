// Presence announcements from the network: any datagram the socket can receive
// (up to the 1024-byte buffer) goes through the decoder, the conversion to a
// board, the registry merge and the JSON the page receives.
#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "announcement.hpp"
#include "board/address.hpp"
#include "board/board.hpp"
#include "board/json.hpp"
#include "board/text.hpp"
#include "board_json.hpp"
#include "discovery/gorlen_network/codec.hpp"
#include "discovery/gorlen_network/socket.hpp"
#include "fuzz_support.hpp"
#include "registry/registry.hpp"

namespace {

namespace gn = tolvo::gorlen_network;
using tolvo::fuzz::check_text;

using tolvo::test::kAnnounceIpWidth;
using tolvo::test::kAnnounceMacAt;
using tolvo::test::kAnnounceTextWidth;

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool same(const gn::PresenceAnnounce& a, const gn::PresenceAnnounce& b) {
  return a.hostname == b.hostname && a.board_type == b.board_type &&
         a.firmware_version == b.firmware_version && a.ip == b.ip && a.mac == b.mac;
}

bool fits(const gn::PresenceAnnounce& a) {
  return a.hostname.size() <= kAnnounceTextWidth && a.board_type.size() <= kAnnounceTextWidth &&
         a.firmware_version.size() <= kAnnounceTextWidth && a.ip.size() <= kAnnounceIpWidth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t received = std::min(size, gn::kReceiveBufferSize);
  const std::span<const std::uint8_t> datagram(data, received);
  const auto announce = gn::parse_presence_announce(datagram);
  if (!announce) {
    return 0;
  }

  // Only a well-formed header is accepted.
  FUZZ_CHECK(received >= gn::kAnnounceMinSize);
  FUZZ_CHECK(std::memcmp(data, "CORVANEL", 8) == 0);
  FUZZ_CHECK(le32(data + 8) == 1);
  FUZZ_CHECK(le32(data + 12) == 0x1005);

  check_text(announce->hostname, kAnnounceTextWidth, true);
  check_text(announce->board_type, kAnnounceTextWidth, true);
  check_text(announce->firmware_version, kAnnounceTextWidth, true);
  check_text(announce->ip, kAnnounceIpWidth, true);
  FUZZ_CHECK(!announce->hostname.empty() || !announce->ip.empty());
  FUZZ_CHECK(std::equal(announce->mac.begin(), announce->mac.end(), data + kAnnounceMacAt));

  // Only the first 137 bytes matter: the same header with anything after it,
  // or nothing, decodes alike; one byte fewer is not an announcement.
  const auto head = gn::parse_presence_announce(datagram.first(gn::kAnnounceMinSize));
  FUZZ_CHECK(head && same(*head, *announce));
  FUZZ_CHECK(!gn::parse_presence_announce(datagram.first(gn::kAnnounceMinSize - 1)));

  // Writing the decoded texts back into a fresh datagram decodes to the same
  // announcement (when each still fits its field).
  if (fits(*announce)) {
    const auto again = tolvo::test::announcement_datagram({.hostname = announce->hostname,
                                                           .board_type = announce->board_type,
                                                           .firmware = announce->firmware_version,
                                                           .ip = announce->ip,
                                                           .mac = announce->mac});
    const auto reparsed = gn::parse_presence_announce(again);
    FUZZ_CHECK(reparsed && same(*reparsed, *announce));
  }

  // The board record and what the page receives.
  const auto board = gn::announce_to_board(*announce);
  FUZZ_CHECK(board.id == tolvo::board::mac_to_id(announce->mac));
  FUZZ_CHECK(board.id.size() == 12);
  FUZZ_CHECK(std::all_of(board.id.begin(), board.id.end(),
                         [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  FUZZ_CHECK(board.hostname == announce->hostname && board.ip == announce->ip);
  FUZZ_CHECK(board.enrichment_status == tolvo::board::EnrichmentStatus::pending);

  // Sent from the address it names, when that is an address at all.
  tolvo::registry::Registry registry(tolvo::registry::registry_limits(tolvo::Schedule{}));
  boost::system::error_code ec;
  auto sender = boost::asio::ip::make_address_v4(announce->ip, ec);
  if (ec) {
    sender = {};
  }
  const tolvo::board::AddressRule rule{.loopback = true};
  auto accepted = gn::accept_presence_announce(*announce, sender, rule);
  // An accepted board is always at its sender's address, named or not.
  FUZZ_CHECK(!accepted || accepted->ip == sender.to_string());
  std::optional<std::string> key;
  if (accepted) {
    auto stored = registry.upsert(std::move(*accepted));
    if (stored.stored()) {
      key = std::move(stored.key);
    }
  }
  FUZZ_CHECK(key.has_value() ==
             (gn::names_its_sender(*announce, sender) &&
              tolvo::board::is_board_address(
                  announce->ip.empty() ? sender.to_string() : announce->ip, rule)));
  if (!key) {
    FUZZ_CHECK(tolvo::registry::board_count(registry) == 0);
    return 0;
  }
  FUZZ_CHECK(registry.board(*key).has_value());
  const auto listed = tolvo::registry::get_boards(registry);
  FUZZ_CHECK(listed.size() == 1 && listed.front().id == board.id);
  // The list text is what the JSON tree dumps; the strict dump throws on any
  // text that is not valid UTF-8.
  FUZZ_CHECK(tolvo::board::boards_json_text(listed) == tolvo::test::to_json(listed).dump());
  FUZZ_CHECK(*registry.boards_json() == tolvo::board::boards_json_text(listed));
  return 0;
}
