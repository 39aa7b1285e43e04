// Following a started firmware update until the board is back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app_handle.hpp"
#include "enrich/enrich.hpp"
#include "registry/registry.hpp"

namespace tolvo::update {

// What the wait after "finished" has seen of the board, to tell its first
// answer after the restart from its answers before it. A board may go on
// reporting "finished" after its restart, so the report itself tells nothing.
struct RestartWatch {
  std::chrono::steady_clock::time_point finished_at;
  bool check_failed = false;                 // a check went unanswered since "finished"
  std::optional<std::uint64_t> last_uptime;  // the last up time the board reported
};

// Records one check's answer (nothing: no answer naming a board model) at now.
// True when it is the board back after its update: it answers, and it has
// restarted (a check failed since "finished", or its up time fell below the
// last one it reported) or it has kept answering for settle since "finished"
// (a board that installs without restarting).
[[nodiscard]] bool back_after_update(RestartWatch& watch,
                                     const std::optional<enrich::SystemState>& answer,
                                     std::chrono::steady_clock::time_point now,
                                     std::chrono::steady_clock::duration settle);

// Follows one started update: WebSocket reports, else HTTP polling; then waits
// for the board to answer again and clears its update state. Never fails.
// Run it on a strand.
[[nodiscard]] boost::asio::awaitable<void> monitor_board_update(AppHandle app,
                                                                registry::RegistryHandle registry,
                                                                std::string ip);

}  // namespace tolvo::update
