/*
 * Joins the discovery loop to the mDNS, enrichment and LLDP operations through one virtual
 * interface. The base methods do nothing, while the derived class forwards each call together with
 * the app handle it holds. Callers get that class only as a pointer to the base, from create.
 */
#include "discovery/seams.hpp"

#include "discovery/lldp/listener.hpp"
#include "discovery/mdns.hpp"
#include "enrich/enrich.hpp"

namespace tolvo::discovery {

// The co_return makes this a coroutine that finishes as soon as it is awaited, so a caller simply
// carries on.
boost::asio::awaitable<void> LoopMediator::merge_mdns_boards(registry::SharedRegistry) {
  co_return;
}
boost::asio::awaitable<void> LoopMediator::enrich_all(registry::SharedRegistry) {
  co_return;
}
void LoopMediator::spawn_enrich_board(registry::SharedRegistry, std::string) {}
void LoopMediator::spawn_lldp_listener(registry::SharedRegistry) {}

namespace {

class ProgramLoopMediator final : public LoopMediator {
 public:
  explicit ProgramLoopMediator(AppHandle app) : app_(std::move(app)) {}

  boost::asio::awaitable<void> merge_mdns_boards(registry::SharedRegistry registry) override {
    return mdns::merge_mdns_boards(app_, std::move(registry), mdns::ScanMediator::create(app_));
  }
  // Not a coroutine itself: it hands on the awaitable of enrich_all, whose work starts when the
  // caller awaits it.
  boost::asio::awaitable<void> enrich_all(registry::SharedRegistry registry) override {
    return enrich::enrich_all(app_, std::move(registry));
  }
  void spawn_enrich_board(registry::SharedRegistry registry, std::string key) override {
    enrich::spawn_enrich_board(app_, std::move(registry), std::move(key));
  }
  void spawn_lldp_listener(registry::SharedRegistry registry) override {
    lldp::spawn_lldp_listener(app_, std::move(registry), lldp::ListenerMediator::create(app_));
  }

 private:
  const AppHandle app_;
};

}  // namespace

std::shared_ptr<LoopMediator> LoopMediator::create(AppHandle app) {
  return std::make_shared<ProgramLoopMediator>(std::move(app));
}

}  // namespace tolvo::discovery
