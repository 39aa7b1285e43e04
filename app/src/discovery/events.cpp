#include "discovery/events.hpp"

#include <memory>

#include "discovery/board/json.hpp"

namespace tolvo::discovery {

void push_boards(const AppHandle& app, Registry& registry) {
  // The list is read when the page is handed it: a burst of pushes reads it once.
  if (std::shared_ptr<Registry> held = registry.weak_from_this().lock()) {
    app.emit_snapshot(events::kBoardsUpdated,
                      [held] { return board::boards_json_text(get_boards(*held)); });
    return;
  }
  app.emit(events::kBoardsUpdated, board::boards_json_text(get_boards(registry)));
}

void push_scan_state(const AppHandle& app, bool scanning) {
  app.emit(events::kScanState, scanning ? R"({"scanning":true})" : R"({"scanning":false})");
}

}  // namespace tolvo::discovery
