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
  // The firmware the board ran when its update began, and the version it was
  // offered (none for a system update).
  std::string firmware_before;
  std::optional<std::string> offered;
};

// One check's answer: the system state (nothing when the check got no answer
// naming a board model) and the update state it reports, if any.
struct CheckAnswer {
  std::optional<enrich::SystemState> state;
  std::optional<std::string> update_state;
};

// Records one check's answer at now. True when it is the board back after its
// update: it answers, and it has restarted (a check failed since "finished",
// or its up time fell below the last one it reported), or it runs the version
// it was offered (when that differs from the one it ran before) and reports no
// update in progress (a board that installs without restarting), or it has
// kept answering for settle since "finished" (any other board that does not
// restart: the same firmware again, a system update).
[[nodiscard]] bool back_after_update(RestartWatch& watch, const CheckAnswer& answer,
                                     std::chrono::steady_clock::time_point now,
                                     std::chrono::steady_clock::duration settle);

// Follows one started update: WebSocket reports, else HTTP polling; then waits
// for the board to answer again and clears its update state. Never fails.
// Run it on a strand.
[[nodiscard]] boost::asio::awaitable<void> monitor_board_update(AppHandle app,
                                                                registry::SharedRegistry registry,
                                                                std::string ip);

}  // namespace tolvo::update
