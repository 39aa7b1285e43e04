/*
 * Decides whether a host may be checked now, from the hosts in flight and the times at which
 * earlier checks ended, both under one mutex. A successful enter adds the host to the first and
 * returns a Pass, whose destructor moves it to the second. Passes and copies of a gate share this
 * state, so a Pass may outlive its gate.
 */
#include "net/host_gate.hpp"

#include <map>
#include <mutex>
#include <set>

namespace tolvo::net {

struct HostGate::State {
  explicit State(Limits l) : limits(l) {}
  const Limits limits;
  std::mutex mutex;
  std::set<std::string, std::less<>> in_flight;
  // When each remembered host's last check ended.
  std::map<std::string, Clock::time_point, std::less<>> ended;

  // Forgets the hosts whose last check ended at least `again` ago.
  void forget_before(Clock::time_point cut) {
    std::erase_if(ended, [cut](const auto& e) { return e.second <= cut; });
  }
};

HostGate::Pass::Pass(std::shared_ptr<State> state, std::string host)
    : state_(std::move(state)), host_(std::move(host)) {}

HostGate::Pass::~Pass() {
  if (!state_) {
    return;  // moved from
  }
  const auto now = Clock::now();
  const std::lock_guard lock(state_->mutex);
  // Erased first, as the next line moves host_ away.
  state_->in_flight.erase(host_);
  state_->ended.insert_or_assign(std::move(host_), now);
}

HostGate::HostGate() : HostGate(Limits{}) {}

HostGate::HostGate(Limits limits) : state_(std::make_shared<State>(limits)) {}

std::optional<HostGate::Pass> HostGate::enter(const std::string& host,
                                              Clock::duration again) const {
  return enter(host, again, Clock::now());
}

std::optional<HostGate::Pass> HostGate::enter(const std::string& host, Clock::duration again,
                                              Clock::time_point now) const {
  const std::lock_guard lock(state_->mutex);
  if (state_->in_flight.contains(host) || state_->in_flight.size() >= state_->limits.at_once) {
    return std::nullopt;
  }
  if (const auto it = state_->ended.find(host); it != state_->ended.end()) {
    if (now - it->second < again) {
      return std::nullopt;
    }
    state_->ended.erase(it);
  }
  // Room for the host once it ends: the expired ones go first.
  if (state_->ended.size() + state_->in_flight.size() >= state_->limits.remembered) {
    // A host that ends moves from one collection to the other, so counting both keeps the
    // remembered ones within the limit. With a limit of 4096, 4090 ended and 6 in flight turn a
    // new host away unless an entry has expired.
    state_->forget_before(now - again);
    if (state_->ended.size() + state_->in_flight.size() >= state_->limits.remembered) {
      return std::nullopt;
    }
  }
  state_->in_flight.insert(host);
  return Pass(state_, host);
}

std::size_t HostGate::in_flight() const {
  const std::lock_guard lock(state_->mutex);
  return state_->in_flight.size();
}

}  // namespace tolvo::net
