// A board's report on its update, as it sends it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvo::update {

// A board's progress report: the "ota" member of a WebSocket message or of
// its system state.
struct OtaProgress {
  std::string state;
  std::uint32_t progress = 0;
  std::uint32_t total = 0;
  bool operator==(const OtaProgress&) const = default;
};

[[nodiscard]] std::optional<OtaProgress> parse_ota_progress(std::string_view text);
[[nodiscard]] std::optional<OtaProgress> parse_ota_from_system_state(const nlohmann::json& value);

}  // namespace tolvo::update
