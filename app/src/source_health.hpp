// Whether each discovery source works, and why not: what the page's footer
// says when mDNS or LLDP is off, or when the board list is full. Written from any thread (capture
// threads, the Avahi poll thread, tasks), read by the command that the page asks.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace tolvo {

// board_list: not a source, but where every source's boards go; its "reason"
// is the footer's whole line.
enum class DiscoverySource { mdns, lldp, board_list };

class SourceHealth {
 public:
  // Records a source's state: an empty reason means it works. Returns true
  // when that changed what the page should show.
  [[nodiscard]] bool set(DiscoverySource source, std::string off_reason);
  // The same, and on a change hands the new state's JSON to publish while the
  // state is still held, so reports from several threads are published in
  // the order they were recorded and the last one published is the state.
  bool set(DiscoverySource source, std::string off_reason,
           const std::function<void(std::string json)>& publish);
  [[nodiscard]] std::string off_reason(DiscoverySource source) const;
  // {"mdns": null or the reason text, "lldp": the same, "board_list": null or its line}
  [[nodiscard]] std::string to_json() const;

 private:
  [[nodiscard]] std::string json_locked() const;
  template <class Self>
  static auto& slot(Self& self, DiscoverySource source);

  mutable std::mutex mutex_;
  std::string mdns_;
  std::string lldp_;
  std::string board_list_;
};

}  // namespace tolvo
