// Whether each discovery source works, and why not: what the page's footer
// says when mDNS or LLDP is off. Written from any thread (capture threads, the
// Avahi poll thread, tasks), read by the command that the page asks.
#pragma once

#include <mutex>
#include <string>

namespace tolvo {

enum class DiscoverySource { mdns, lldp };

class SourceHealth {
 public:
  // Records a source's state: an empty reason means it works. Returns true
  // when that changed what the page should show.
  [[nodiscard]] bool set(DiscoverySource source, std::string off_reason);
  [[nodiscard]] std::string off_reason(DiscoverySource source) const;
  // {"mdns": null or the reason text, "lldp": null or the reason text}
  [[nodiscard]] std::string to_json() const;

 private:
  mutable std::mutex mutex_;
  std::string mdns_;
  std::string lldp_;
};

}  // namespace tolvo
