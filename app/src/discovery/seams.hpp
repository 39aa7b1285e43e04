// The operations of the other discovery sources and of enrichment that the
// discovery loop calls. The program uses default_discovery_seams(); tests of the
// loop replace single operations.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "app_handle.hpp"
#include "discovery/registry.hpp"

namespace tolvo {

using RegistryHandle = discovery::RegistryHandle;

struct DiscoverySeams {
  // Awaited by the loop and the background scan; pushes nothing.
  std::function<boost::asio::awaitable<void>(const AppHandle&, RegistryHandle)> merge_mdns_boards;
  // Awaited by the loop and the background scan; pushes nothing.
  std::function<boost::asio::awaitable<void>(const AppHandle&, RegistryHandle)> enrich_all;
  // Starts a task and returns at once; the task pushes "boards-updated".
  std::function<void(const AppHandle&, RegistryHandle, std::string key)> spawn_enrich_board;
  // Starts the LLDP listener task and returns at once.
  std::function<void(const AppHandle&, RegistryHandle)> spawn_lldp_listener;
};

// The real operations (enrich, mdns, lldp).
[[nodiscard]] std::shared_ptr<const DiscoverySeams> default_discovery_seams();
// The handle's seams, or the real ones when it has none.
[[nodiscard]] std::shared_ptr<const DiscoverySeams> seams_of(const AppHandle& app);

}  // namespace tolvo
