// The discovery loop: presence socket, six timers, probe requests and rescans.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "app_handle.hpp"
#include "discovery/loop_io.hpp"
#include "discovery/seams.hpp"
#include "registry/registry.hpp"

namespace tolvo::discovery {

// Starts run_discovery as a task of its own (on a strand of app.executor) and
// returns at once. The loop owns the sources from now on, sends its probes to
// app.targets.probe_target and gives the senders' probe end to each scan's
// burst. The mediator gives the loop the other sources and enrichment.
void spawn_discovery(AppHandle app, std::shared_ptr<LoopMediator> mediator,
                     registry::SharedRegistry registry, Sources sources, Senders senders);

// Ends only when the socket cannot be registered; must run on a strand (or a
// single-threaded executor), as spawn_discovery arranges.
[[nodiscard]] boost::asio::awaitable<void> run_discovery(AppHandle app,
                                                         std::shared_ptr<LoopMediator> mediator,
                                                         registry::SharedRegistry registry,
                                                         Sources sources, Senders senders);

}  // namespace tolvo::discovery
