#include "discovery/seams.hpp"

#include "discovery/lldp_listener.hpp"
#include "discovery/mdns.hpp"

namespace tolvo {

// Each operation is filled by its module as it lands; until then it does nothing.
std::shared_ptr<const DiscoverySeams> default_discovery_seams() {
  auto seams = std::make_shared<DiscoverySeams>();
  seams->merge_mdns_boards = [](const AppHandle& app, RegistryHandle registry) {
    return mdns::merge_mdns_boards(app, std::move(registry));
  };
  seams->enrich_all = [](const AppHandle&, RegistryHandle) -> boost::asio::awaitable<void> {
    co_return;
  };
  seams->spawn_enrich_board = [](const AppHandle&, RegistryHandle, std::string) {};
  seams->spawn_lldp_listener = [](const AppHandle& app, RegistryHandle registry) {
    discovery::spawn_lldp_listener(app, std::move(registry));
  };
  return seams;
}

}  // namespace tolvo
