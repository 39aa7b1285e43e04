// The registry side of LLDP: drains the capture's sightings and turns each into
// a registry update, on the task runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>

#include "app_handle.hpp"
#include "discovery/lldp/capture/sighting_queue.hpp"
#include "discovery/lldp/capture/status.hpp"
#include "discovery/lldp/frame.hpp"
#include "discovery/probe.hpp"
#include "discovery/registry.hpp"

namespace tolvo::lldp {

struct LldpListenerOptions {
  // Starts capture; the state it hands on tells the page whether LLDP works.
  std::function<std::optional<lldp::capture::SightingReceiver>(lldp::capture::StatusFn)>
      start_capture;
  discovery::ProbeFn probe;
};

// Capture through the capture helper and the real probe with the schedule's time-out.
[[nodiscard]] LldpListenerOptions lldp_listener_options(const Schedule& schedule);

// Waits the start delay, starts capture and handles every sighting in a task of
// its own; returns at once.
void spawn_lldp_listener(const AppHandle& app, discovery::RegistryHandle registry);
void spawn_lldp_listener(const AppHandle& app, discovery::RegistryHandle registry,
                         LldpListenerOptions options);

// One sighting: freshness check, HTTP probe, store, events, enrichment of a new ip.
[[nodiscard]] boost::asio::awaitable<void> merge_lldp_announce(AppHandle app,
                                                               discovery::RegistryHandle registry,
                                                               lldp::LldpAnnounce sighting);
[[nodiscard]] boost::asio::awaitable<void> merge_lldp_announce(AppHandle app,
                                                               discovery::RegistryHandle registry,
                                                               lldp::LldpAnnounce sighting,
                                                               discovery::Clock::time_point now,
                                                               discovery::ProbeFn probe);

// The text after the last comma of a system description, trimmed; empty when
// there is no comma.
[[nodiscard]] std::string firmware_from_description(std::string_view description);

}  // namespace tolvo::lldp
