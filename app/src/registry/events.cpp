#include "registry/events.hpp"

#include <memory>

namespace tolvo::registry {

void push_boards(const AppHandle& app, Registry& registry) {
  // The list is read when the page is handed it: a burst of pushes reads it once.
  if (std::shared_ptr<Registry> held = registry.weak_from_this().lock()) {
    app.emit_snapshot(events::kBoardsUpdated, [held] { return *held->boards_json(); });
    return;
  }
  app.emit(events::kBoardsUpdated, *registry.boards_json());
}

void push_scan_state(const AppHandle& app, bool scanning) {
  app.emit(events::kScanState, scanning ? R"({"scanning":true})" : R"({"scanning":false})");
}

std::string board_list_line(std::size_t boards, std::size_t capacity, std::uint64_t set_aside,
                            std::size_t waiting) {
  if (boards < capacity || (set_aside == 0 && waiting == 0)) {
    return {};
  }
  std::string line = "Board list full at " + std::to_string(capacity) + " boards: ";
  if (waiting != 0) {
    line +=
        std::to_string(waiting) + (waiting == 1 ? " other waits" : " others wait") + " to answer";
    if (set_aside != 0) {
      line += ", ";
    }
  }
  if (set_aside != 0) {
    line += std::to_string(set_aside) + (set_aside == 1 ? " other" : " others") + " set aside";
  }
  return line;
}

void report_board_list(const AppHandle& app, Registry& registry) {
  app.report_source(DiscoverySource::board_list,
                    board_list_line(board_count(registry), registry.limits().capacity,
                                    registry.refused_full(), registry.waiting_candidates()));
}

}  // namespace tolvo::registry
