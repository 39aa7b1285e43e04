#include "discovery/probe.hpp"

#include "discovery/enrich.hpp"

namespace tolvo::discovery {

ProbeFn default_probe(const Schedule& schedule) {
  return [timeout = schedule.system_state_timeout](std::string ip, std::string name) {
    return enrich::probe_corvanel_at(std::move(ip), std::move(name), timeout);
  };
}

}  // namespace tolvo::discovery
