/*
 * Keeps one reason text per discovery source behind a single mutex, where an empty text means
 * nothing to report. Both setters end in the publishing one, which stores a changed text and
 * builds the JSON under the same lock.
 */
#include "source_health.hpp"

#include <nlohmann/json.hpp>

namespace tolvo {

// A template so that const readers and the setter share one mapping, each getting a reference of
// matching constness.
template <class Self>
auto& SourceHealth::slot(Self& self, DiscoverySource source) {
  switch (source) {
    case DiscoverySource::mdns:
      return self.mdns_;
    case DiscoverySource::lldp:
      return self.lldp_;
    case DiscoverySource::board_list:
      break;
  }
  return self.board_list_;
}

bool SourceHealth::set(DiscoverySource source, std::string off_reason) {
  return set(source, std::move(off_reason), {});
}

std::string SourceHealth::off_reason(DiscoverySource source) const {
  std::lock_guard lock(mutex_);
  return slot(*this, source);
}

bool SourceHealth::set(DiscoverySource source, std::string off_reason,
                       const std::function<void(std::string json)>& publish) {
  std::lock_guard lock(mutex_);
  std::string& held = slot(*this, source);
  if (held == off_reason) {
    return false;
  }
  held = std::move(off_reason);
  if (publish) {
    // Runs with the mutex held, so publish must not call back into this object: the mutex is not
    // recursive.
    publish(json_locked());
  }
  return true;
}

std::string SourceHealth::to_json() const {
  std::lock_guard lock(mutex_);
  return json_locked();
}

std::string SourceHealth::json_locked() const {
  nlohmann::ordered_json out;
  out["mdns"] = mdns_.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(mdns_);
  out["lldp"] = lldp_.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(lldp_);
  out["board_list"] =
      board_list_.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(board_list_);
  // With the replace handler, invalid UTF-8 in a reason becomes a replacement character instead of
  // making dump throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tolvo
