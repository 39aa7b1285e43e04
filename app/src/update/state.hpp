// A board's update in the registry and on the page: its state, progress and event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "registry/registry.hpp"
#include "result.hpp"

namespace tolvo::update {

// Payload of "board-update-progress".
struct BoardUpdateProgress {
  std::string ip;
  std::string state;
  std::uint32_t progress = 0;
  std::uint32_t total = 0;
};

// {"ip","state","progress","total"}, compact, in that order.
[[nodiscard]] std::string to_json_text(const BoardUpdateProgress& p);

// The helpers below find a board by its current ip, never by its key, and take
// the registry lock for the write alone.
Status set_board_update_state(registry::Registry& registry, std::string_view ip,
                              std::string_view state, std::uint32_t progress, std::uint32_t total);
// The one publish step of an update's state: the registry first, then
// "board-update-progress", then "boards-updated".
void publish_update_state(const AppHandle& app, registry::Registry& registry, std::string_view ip,
                          std::string_view state, std::uint32_t progress, std::uint32_t total);
// The same step for "reconnecting", keeping the board's progress.
void mark_reconnecting(const AppHandle& app, registry::Registry& registry, std::string_view ip);
void clear_board_update(const AppHandle& app, registry::Registry& registry, std::string_view ip);
void emit_update_event(const AppHandle& app, std::string_view ip, std::string_view state,
                       std::uint32_t progress, std::uint32_t total);

}  // namespace tolvo::update
