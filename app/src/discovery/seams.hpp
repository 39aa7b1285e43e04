// What the discovery loop asks of the other discovery sources and of
// enrichment. The program hands the loop LoopMediator::create(app); tests hand
// it fakes of their own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "app_handle.hpp"
#include "registry/registry.hpp"

namespace tolvo::discovery {

// Called from the loop's strand and from the tasks it starts, on any thread.
// Each default leaves its part out (nothing merged, read or listened for), so
// that a fake overrides only the parts it stands in for.
class LoopMediator {
 public:
  virtual ~LoopMediator() = default;
  // Awaited by the loop and the background scan; pushes nothing.
  [[nodiscard]] virtual boost::asio::awaitable<void> merge_mdns_boards(
      registry::SharedRegistry registry);
  // Awaited by the loop and the background scan; pushes nothing.
  [[nodiscard]] virtual boost::asio::awaitable<void> enrich_all(registry::SharedRegistry registry);
  // Starts a task and returns at once; the task pushes "boards-updated".
  virtual void spawn_enrich_board(registry::SharedRegistry registry, std::string key);
  // Starts the LLDP listener task and returns at once.
  virtual void spawn_lldp_listener(registry::SharedRegistry registry);

  // The real operations (mdns, enrich, lldp) with app's sink, executor and schedule.
  [[nodiscard]] static std::shared_ptr<LoopMediator> create(AppHandle app);
};

}  // namespace tolvo::discovery
