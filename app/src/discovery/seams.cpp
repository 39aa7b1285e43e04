#include "discovery/seams.hpp"

#include "discovery/enrich.hpp"
#include "discovery/lldp/listener.hpp"
#include "discovery/mdns.hpp"

namespace tolvo {

std::shared_ptr<const DiscoverySeams> default_discovery_seams() {
  auto seams = std::make_shared<DiscoverySeams>();
  seams->merge_mdns_boards = [](const AppHandle& app, RegistryHandle registry) {
    return mdns::merge_mdns_boards(app, std::move(registry));
  };
  seams->enrich_all = [](const AppHandle& app, RegistryHandle registry) {
    return enrich::enrich_all(std::move(registry), app.timing().system_state_timeout);
  };
  seams->spawn_enrich_board = enrich::spawn_enrich_board;
  seams->spawn_lldp_listener = [](const AppHandle& app, RegistryHandle registry) {
    lldp::spawn_lldp_listener(app, std::move(registry));
  };
  return seams;
}

std::shared_ptr<const DiscoverySeams> seams_of(const AppHandle& app) {
  return app.seams ? app.seams : default_discovery_seams();
}

}  // namespace tolvo
