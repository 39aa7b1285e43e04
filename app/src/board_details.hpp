// Everything the program holds for one board, for its details on the page.
#pragma once

#include <optional>
#include <string>

#include "board_trail.hpp"
#include "registry/registry.hpp"

namespace tolvo {

// {"key", "board": the list's record, "mac": "00:1a:.." or null, "last_seen": MS,
//  "sources": [{"source", "last_seen"}], "addresses": [{"ip", "interface", "connected"}],
//  "system_differs": [..], "last_read": {"ok", "at"} or null}; times in ms since the epoch.
[[nodiscard]] std::string board_details_json(const std::string& key,
                                             const registry::BoardEntry& entry,
                                             const std::optional<Trail>& trail,
                                             registry::Clock::time_point now_steady,
                                             std::int64_t now_ms);

}  // namespace tolvo
