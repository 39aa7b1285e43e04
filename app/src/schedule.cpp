/*
 * Derives a faster or slower schedule from an existing one, which stays as it was.
 */
#include "schedule.hpp"

#include <algorithm>
#include <cmath>

namespace tolvo {

Schedule Schedule::scaled(double factor) const {
  Schedule s = *this;
  auto scale = [factor](ms& d) {
    // Rounds to the nearest millisecond and stops at 1, so no timer drops to zero: at factor 0.05,
    // 20000 becomes 1000, while 5 gives 0.25, rounds to 0 and is raised to 1.
    d = ms{std::max<ms::rep>(1, std::llround(static_cast<double>(d.count()) * factor))};
  };
  // A duration added to Schedule must be listed here too, or it keeps its full length while the
  // others shrink.
  for (ms* d : {&s.slow_probe,
                &s.fast_probe,
                &s.empty_browse,
                &s.enrich,
                &s.periodic_browse,
                &s.prune,
                &s.scan_end,
                &s.burst_interval,
                &s.lldp_start_delay,
                &s.stale_after,
                &s.lldp_fresh,
                &s.host_recheck,
                &s.mdns_browse,
                &s.mdns_poll,
                &s.system_state_timeout,
                &s.update_start_timeout,
                &s.ws_connect_timeout,
                &s.ws_message_timeout,
                &s.ws_close_wait,
                &s.update_poll_timeout,
                &s.update_poll_pause,
                &s.reconnect_pause,
                &s.settle_without_restart,
                &s.release_timeout,
                &s.event_backlog_pause,
                &s.event_backlog_wait,
                &s.list_spacing,
                &s.avahi_retry,
                &s.capture_relist}) {
    scale(*d);
  }
  return s;
}

}  // namespace tolvo
