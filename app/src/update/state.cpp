#include "update/state.hpp"

#include <nlohmann/json.hpp>

#include "registry/events.hpp"

namespace tolvo::update {

using registry::push_boards;

std::string to_json_text(const BoardUpdateProgress& p) {
  nlohmann::ordered_json j;
  j["ip"] = p.ip;
  j["state"] = p.state;
  j["progress"] = p.progress;
  j["total"] = p.total;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status set_board_update_state(registry::Registry& registry, std::string_view ip,
                              std::string_view state, std::uint32_t progress, std::uint32_t total) {
  if (!registry.set_update_state(ip, state, progress, total)) {
    return Error{"Board not found"};
  }
  return Ok{};
}

void mark_reconnecting(const AppHandle& app, registry::Registry& registry, std::string_view ip) {
  const board::UpdateProgress kept = registry.mark_reconnecting(ip);
  emit_update_event(app, ip, "reconnecting", kept.progress, kept.total);
  push_boards(app, registry);
}

void clear_board_update(const AppHandle& app, registry::Registry& registry, std::string_view ip) {
  registry.clear_update_state(ip);
  push_boards(app, registry);
}

void emit_update_event(const AppHandle& app, std::string_view ip, std::string_view state,
                       std::uint32_t progress, std::uint32_t total) {
  app.emit(events::kBoardUpdateProgress,
           to_json_text({std::string(ip), std::string(state), progress, total}));
}

}  // namespace tolvo::update
