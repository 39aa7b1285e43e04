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

namespace {

// What the registry now holds goes to the page: the board's event, then the list.
void tell_page(const AppHandle& app, registry::Registry& registry, std::string_view ip,
               std::string_view state, board::UpdateProgress held) {
  emit_update_event(app, ip, state, held.progress, held.total);
  push_boards(app, registry);
}

}  // namespace

void publish_update_state(const AppHandle& app, registry::Registry& registry, std::string_view ip,
                          std::string_view state, std::uint32_t progress, std::uint32_t total) {
  (void)set_board_update_state(registry, ip, state, progress, total);
  tell_page(app, registry, ip, state, {progress, total});
}

void mark_reconnecting(const AppHandle& app, registry::Registry& registry, std::string_view ip) {
  tell_page(app, registry, ip, "reconnecting", registry.mark_reconnecting(ip));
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
