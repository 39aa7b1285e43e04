// The discovery loop: presence socket, six timers, probe requests and rescans.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "app_handle.hpp"
#include "discovery/gorlen_network/probe_queue.hpp"
#include "discovery/registry.hpp"
#include "discovery/seams.hpp"
#include "discovery/signals.hpp"

namespace tolvo::discovery {

// Starts run_discovery as a task of its own (on a strand of app.executor) and
// returns at once. The socket is a bound, non-blocking descriptor from
// create_udp_socket; the loop owns it from now on and sends its probes to
// app.targets.probe_target. The mediator gives the loop the other sources and
// enrichment.
void spawn_discovery(AppHandle app, std::shared_ptr<LoopMediator> mediator, RegistryHandle registry,
                     gorlen_network::ProbeHandle probe, RescanReceiver rescans, int presence_socket,
                     ProbeReceiver probes);

// Ends only when the socket cannot be registered; must run on a strand (or a
// single-threaded executor), as spawn_discovery arranges.
[[nodiscard]] boost::asio::awaitable<void> run_discovery(AppHandle app,
                                                         std::shared_ptr<LoopMediator> mediator,
                                                         RegistryHandle registry,
                                                         gorlen_network::ProbeHandle probe,
                                                         RescanReceiver rescans,
                                                         int presence_socket, ProbeReceiver probes);

}  // namespace tolvo::discovery
