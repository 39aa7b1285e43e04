#include "discovery/seams.hpp"

#include "discovery/enrich.hpp"

namespace tolvo {

// Each operation is filled by its module as it lands; until then it does nothing.
std::shared_ptr<const DiscoverySeams> default_discovery_seams() {
  auto seams = std::make_shared<DiscoverySeams>();
  seams->merge_mdns_boards = [](const AppHandle&, RegistryHandle) -> boost::asio::awaitable<void> {
    co_return;
  };
  seams->enrich_all = [](const AppHandle& app, RegistryHandle registry) {
    return enrich::enrich_all(std::move(registry), app.timing().system_state_timeout);
  };
  seams->spawn_enrich_board = enrich::spawn_enrich_board;
  seams->spawn_lldp_listener = [](const AppHandle&, RegistryHandle) {};
  return seams;
}

}  // namespace tolvo
