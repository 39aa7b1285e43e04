// The registry side of LLDP: drains the capture's sightings and turns each into
// a registry update, on the task runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "app_handle.hpp"
#include "board/board.hpp"
#include "capture_helper/status.hpp"
#include "discovery/lldp/frame.hpp"
#include "discovery/lldp/sighting_queue.hpp"
#include "registry/registry.hpp"

namespace tolvo::lldp {

// What the listener asks of capture, of the board check and of enrichment.
// Called from the listener's tasks, on any thread.
class ListenerMediator {
 public:
  virtual ~ListenerMediator() = default;
  // Starts capture; the state it hands on tells the page whether LLDP works.
  // Nothing when capture cannot be started.
  [[nodiscard]] virtual std::optional<capture::SightingReceiver> start_capture(
      capture::StatusFn on_status) = 0;
  // (ip, name) → the board's complete record, or nothing when it is not a board.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<board::Board>> probe(
      std::string ip, std::string name) = 0;
  // Starts enrichment of the board stored under key and returns at once.
  virtual void spawn_enrich_board(registry::SharedRegistry registry, std::string key) = 0;

  // Capture through the capture helper, the HTTP check with app's schedule,
  // enrichment that pushes through app.
  [[nodiscard]] static std::shared_ptr<ListenerMediator> create(AppHandle app);
};

// What create hands out; a test that stands in for one part derives from it.
class ProgramListenerMediator : public ListenerMediator {
 public:
  explicit ProgramListenerMediator(AppHandle app) : app_(std::move(app)) {}

  std::optional<capture::SightingReceiver> start_capture(capture::StatusFn on_status) override;
  boost::asio::awaitable<std::optional<board::Board>> probe(std::string ip,
                                                            std::string name) override;
  void spawn_enrich_board(registry::SharedRegistry registry, std::string key) override;

 private:
  const AppHandle app_;
};

// Waits the start delay, starts capture and handles every sighting in a task of
// its own; returns at once.
void spawn_lldp_listener(const AppHandle& app, registry::SharedRegistry registry,
                         std::shared_ptr<ListenerMediator> mediator);

// One sighting, taken at now: freshness check, HTTP probe, store, events,
// enrichment of a new ip.
[[nodiscard]] boost::asio::awaitable<void> merge_lldp_announce(
    AppHandle app, std::shared_ptr<ListenerMediator> mediator, registry::SharedRegistry registry,
    LldpAnnounce sighting, registry::Clock::time_point now);

// The text after the last comma of a system description, trimmed; empty when
// there is no comma.
[[nodiscard]] std::string firmware_from_description(std::string_view description);

}  // namespace tolvo::lldp
