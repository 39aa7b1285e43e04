// The three tasks of a scan and the rescan request.
#pragma once

#include <memory>

#include "app_handle.hpp"
#include "discovery/gorlen_network/probe_queue.hpp"
#include "discovery/loop_io.hpp"
#include "discovery/seams.hpp"
#include "registry/registry.hpp"

namespace tolvo::discovery {

void schedule_scan_end(const AppHandle& app, registry::SharedRegistry registry);
void spawn_background_scan(const AppHandle& app, std::shared_ptr<LoopMediator> mediator,
                           registry::SharedRegistry registry);
void spawn_burst_probes(const AppHandle& app, gorlen_network::ProbeSender probe);
// One mDNS browse now, beside the loop's own (when the desktop's mDNS daemon
// has just begun to answer); its boards are listed as they are confirmed.
void spawn_browse_now(const AppHandle& app, std::shared_ptr<LoopMediator> mediator,
                      registry::SharedRegistry registry);

// "rescan_network": one probe request, one wake-up; never fails. When the loop
// has ended, one line goes to standard error.
void rescan_network(const Senders& loop);

}  // namespace tolvo::discovery
