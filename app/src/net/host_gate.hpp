// Checks of hosts that peers name (an LLDP frame, an mDNS answer): at most one
// in flight per host, a bounded number at once, and a host just checked is not
// checked again for a while, so that a peer repeating one name, or naming many,
// cannot make the program open connections faster than they end.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace tolvo::net {

class HostGate {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t at_once = 32;
    // Hosts remembered as just checked; more are refused until some expire.
    std::size_t remembered = 4096;
  };

  struct State;

  // Held while one host is checked; letting it go marks the host as just checked.
  class Pass {
   public:
    Pass(std::shared_ptr<State> state, std::string host);
    Pass(Pass&&) noexcept = default;
    Pass& operator=(Pass&&) = delete;
    ~Pass();

   private:
    std::shared_ptr<State> state_;
    std::string host_;
  };

  HostGate();
  explicit HostGate(Limits limits);

  // A pass for host, or nothing when it is being checked, its last check
  // ended less than `again` before now, or the limits are reached. Copies of
  // a gate share its hosts.
  [[nodiscard]] std::optional<Pass> enter(const std::string& host, Clock::duration again) const;
  [[nodiscard]] std::optional<Pass> enter(const std::string& host, Clock::duration again,
                                          Clock::time_point now) const;
  [[nodiscard]] std::size_t in_flight() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvo::net
