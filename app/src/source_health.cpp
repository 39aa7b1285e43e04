#include "source_health.hpp"

#include <nlohmann/json.hpp>

namespace tolvo {

bool SourceHealth::set(DiscoverySource source, std::string off_reason) {
  std::lock_guard lock(mutex_);
  auto& slot = source == DiscoverySource::mdns ? mdns_ : lldp_;
  if (slot == off_reason) {
    return false;
  }
  slot = std::move(off_reason);
  return true;
}

std::string SourceHealth::off_reason(DiscoverySource source) const {
  std::lock_guard lock(mutex_);
  return source == DiscoverySource::mdns ? mdns_ : lldp_;
}

bool SourceHealth::set(DiscoverySource source, std::string off_reason,
                       const std::function<void(std::string json)>& publish) {
  std::lock_guard lock(mutex_);
  auto& slot = source == DiscoverySource::mdns ? mdns_ : lldp_;
  if (slot == off_reason) {
    return false;
  }
  slot = std::move(off_reason);
  if (publish) {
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
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tolvo
