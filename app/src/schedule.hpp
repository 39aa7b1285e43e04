// Every period, delay and time-out of the backend. The defaults are the
// compiled-in values; tests build a scaled copy so that minutes pass in seconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace tolvo {

struct Schedule {
  using ms = std::chrono::milliseconds;

  // Discovery loop timers.
  ms slow_probe{20'000};
  ms fast_probe{2'000};
  ms empty_browse{15'000};
  ms enrich{10'000};
  ms periodic_browse{60'000};
  ms prune{1'000};
  // Scan tasks.
  ms scan_end{5'000};
  ms burst_interval{250};
  ms lldp_start_delay{3'000};
  // Registry and LLDP freshness.
  ms stale_after{60'000};
  ms lldp_fresh{15'000};
  // A host that an LLDP frame or an mDNS answer named is checked again no
  // sooner than this after its last check ended: under the 15 s browse and
  // the usual 30 s LLDP period, above any flood.
  ms host_recheck{10'000};
  // mDNS browse: it ends once the browser has reported everything for now,
  // and at the latest after mdns_browse (a daemon busy with thousands of
  // services may take seconds before its first answer).
  ms mdns_browse{20'000};
  ms mdns_poll{250};
  // HTTP and WebSocket time-outs.
  ms system_state_timeout{750};
  ms update_start_timeout{5'000};
  ms ws_connect_timeout{3'000};
  ms ws_message_timeout{30'000};
  // A WebSocket the program ends waits this long for the board's Close.
  ms ws_close_wait{1'000};
  ms update_poll_timeout{3'000};
  ms update_poll_pause{1'000};
  ms reconnect_pause{1'000};
  // After "finished", a board that has answered every check this long is
  // taken as back: it installed without restarting.
  ms settle_without_restart{10'000};
  ms release_timeout{10'000};
  // A monitor whose board sends reports faster than the page takes them
  // looks this often whether the page has caught up, and reads on after
  // event_backlog_wait even if it has not.
  ms event_backlog_pause{5};
  ms event_backlog_wait{30'000};
  // The window hands the page a list that keeps changing at most this often
  // (the first change after a quiet spell at once).
  ms list_spacing{250};
  // A watch on the Avahi daemon that finds no system bus tries again this often.
  ms avahi_retry{5'000};
  // The capture helper reads the interface list again this often.
  ms capture_relist{2'000};
  // Counts (not scaled).
  std::uint32_t burst_count = 3;
  std::uint32_t update_polls = 180;
  std::uint32_t reconnect_checks = 90;
  // Boards between the start of their update and its end at once; the
  // others wait their turn.
  std::uint32_t update_slots = 8;

  // Every duration multiplied by factor (at least 1 ms); counts unchanged.
  [[nodiscard]] Schedule scaled(double factor) const;
};

}  // namespace tolvo
