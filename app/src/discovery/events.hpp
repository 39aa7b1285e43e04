// The loop's pushes to the page, for every task that changes the registry.
#pragma once

#include "app_handle.hpp"
#include "discovery/registry.hpp"

namespace tolvo::discovery {

// Pushes "boards-updated" with the sorted list; "scan-state" with the flag.
void push_boards(const AppHandle& app, Registry& registry);
void push_scan_state(const AppHandle& app, bool scanning);

}  // namespace tolvo::discovery
