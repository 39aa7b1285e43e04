#include "discovery/gorlen_network/upsert.hpp"

namespace tolvo::gorlen_network {

std::string upsert_announce(discovery::Registry& registry, const PresenceAnnounce& announce) {
  return registry.upsert(announce_to_board(announce)).key;
}

}  // namespace tolvo::gorlen_network
