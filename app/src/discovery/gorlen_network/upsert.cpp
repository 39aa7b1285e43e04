#include "discovery/gorlen_network/upsert.hpp"

namespace tolvo::gorlen_network {

bool names_its_sender(const PresenceAnnounce& announce, const boost::asio::ip::address_v4& sender) {
  // Byte for byte the sender's dotted form: "10.0.0.05" is another text, and
  // the stored address is always the one the datagram came from.
  return announce.ip.empty() || announce.ip == sender.to_string();
}

std::optional<std::string> upsert_announce(discovery::Registry& registry,
                                           const PresenceAnnounce& announce,
                                           const boost::asio::ip::address_v4& sender) {
  if (!names_its_sender(announce, sender)) {
    return std::nullopt;
  }
  discovery::Stored stored = registry.upsert(announce_to_board(announce));
  if (!stored.stored()) {
    return std::nullopt;
  }
  return std::move(stored.key);
}

}  // namespace tolvo::gorlen_network
