// Storing an announced board in the registry.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <optional>
#include <string>

#include "discovery/gorlen_network/codec.hpp"
#include "discovery/registry.hpp"

namespace tolvo::gorlen_network {

// Whether an announcement may name its board's address: it came from the
// address it names, or it names none (then the board is known by its MAC
// alone). Anyone on the segment can send an announcement; only the board at
// an address can send from it without forging the datagram.
[[nodiscard]] bool names_its_sender(const PresenceAnnounce& announce,
                                    const boost::asio::ip::address_v4& sender);

// Stores the board that sender announced under the registry lock; its key,
// or nothing when it was not stored (it names another address than its
// sender's, or the registry refused it).
std::optional<std::string> upsert_announce(discovery::Registry& registry,
                                           const PresenceAnnounce& announce,
                                           const boost::asio::ip::address_v4& sender);

}  // namespace tolvo::gorlen_network
