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

std::string board_list_line(std::size_t boards, std::size_t capacity, std::uint64_t refused) {
  if (boards < capacity || refused == 0) {
    return {};
  }
  return "Board list full at " + std::to_string(capacity) + " boards: " + std::to_string(refused) +
         (refused == 1 ? " sighting" : " sightings") + " of other boards ignored";
}

void report_board_list(const AppHandle& app, Registry& registry) {
  app.report_source(
      DiscoverySource::board_list,
      board_list_line(board_count(registry), registry.limits().capacity, registry.refused_full()));
}

}  // namespace tolvo::registry
