/*
 * Binds the port and a copy of the time-out to the HTTP board check, so the closure outlives the
 * schedule.
 */
#include "discovery/probe.hpp"

#include "discovery/enrich.hpp"

namespace tolvo::discovery {

ProbeFn default_probe(const Schedule& schedule, std::uint16_t board_port) {
  return [timeout = schedule.system_state_timeout, board_port](std::string ip, std::string name) {
    return enrich::probe_corvanel_at(std::move(ip), std::move(name), board_port, timeout);
  };
}

}  // namespace tolvo::discovery
