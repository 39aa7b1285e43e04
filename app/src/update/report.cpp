#include "update/report.hpp"

#include "board/text.hpp"
#include "util/strict_json.hpp"

namespace tolvo::update {

namespace {

std::optional<std::uint32_t> unsigned_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(it->get<std::uint64_t>() & 0xFFFF'FFFFu);
}

}  // namespace

std::optional<OtaProgress> parse_ota_progress(std::string_view text) {
  // As strict as the system state: a key named twice makes the report unusable.
  const auto value = util::parse_strict_json(text);
  if (!value) {
    return std::nullopt;
  }
  return parse_ota_from_system_state(*value);
}

std::optional<OtaProgress> parse_ota_from_system_state(const nlohmann::json& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  auto ota = value.find("ota");
  if (ota == value.end() || !ota->is_object()) {
    return std::nullopt;
  }
  auto state = ota->find("state");
  if (state == ota->end() || !state->is_string()) {
    return std::nullopt;
  }
  OtaProgress out;
  out.state = board::cap_peer_text(state->get<std::string>());
  out.progress = unsigned_member(*ota, "progress").value_or(0);
  // A total of 0 would make the page divide by zero; that includes a total
  // whose low 32 bits are all zero.
  out.total = unsigned_member(*ota, "total").value_or(100);
  if (out.total == 0) {
    out.total = 1;
  }
  return out;
}

}  // namespace tolvo::update
