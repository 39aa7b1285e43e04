// The loop's pushes to the page, for every task that changes the registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "app_handle.hpp"
#include "registry/registry.hpp"

namespace tolvo::registry {

// Pushes "boards-updated" with the sorted list; "scan-state" with the flag.
void push_boards(const AppHandle& app, Registry& registry);
void push_scan_state(const AppHandle& app, bool scanning);
// Tells the page (the footer's discovery line) whether the registry is full,
// with how many new boards wait to answer a read and how many were set aside.
void report_board_list(const AppHandle& app, Registry& registry);
// That line, or empty while the list has room or no other board came.
[[nodiscard]] std::string board_list_line(std::size_t boards, std::size_t capacity,
                                          std::uint64_t set_aside, std::size_t waiting = 0);

}  // namespace tolvo::registry
