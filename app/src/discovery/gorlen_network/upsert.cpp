#include "discovery/gorlen_network/upsert.hpp"

#include <mutex>

namespace tolvo::gorlen_network {

std::string upsert_announce(discovery::Registry& registry, const PresenceAnnounce& announce) {
  board::Board b = announce_to_board(announce);
  std::lock_guard lock(registry.mutex);
  return discovery::upsert_board(registry, std::move(b));
}

}  // namespace tolvo::gorlen_network
