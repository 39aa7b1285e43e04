// Storing an announced board in the registry.
#pragma once

#include <string>

#include "discovery/gorlen_network/codec.hpp"
#include "discovery/registry.hpp"

namespace tolvo::gorlen_network {

// Stores the announced board under the registry lock; returns its key.
std::string upsert_announce(discovery::Registry& registry, const PresenceAnnounce& announce);

}  // namespace tolvo::gorlen_network
