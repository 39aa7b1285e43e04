// Starting firmware updates: one first-in, first-out queue, a few boards
// between start and end at once (the schedule's update_slots).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.hpp"
#include "registry/registry.hpp"
#include "result.hpp"

namespace tolvo::update {

// The answer to a start for a board that is already queued, being started or
// followed.
inline constexpr std::string_view kAlreadyRunning = "Update already running";

// Queues the board at ip and pushes the list; its start request goes out as
// soon as a slot is free. Fails with "No IP address", "Not a board address: …",
// "Board not found" or "Update already running". How the start went, and the
// update, is the board's outcome.
[[nodiscard]] Status start_board_update(const AppHandle& app,
                                        const registry::SharedRegistry& registry,
                                        std::string_view ip);
// Queues the boards in the order given; the count of boards queued, or
// "No updates started".
[[nodiscard]] Result<std::uint32_t> start_all_board_updates(
    const AppHandle& app, const registry::SharedRegistry& registry,
    const std::vector<std::string>& ips);
// Takes the boards at ips out of the queue; how many were taken out.
std::uint32_t cancel_queued_updates(const AppHandle& app, const registry::SharedRegistry& registry,
                                    const std::vector<std::string>& ips);
// Queues again every listed board whose last update failed, each with what
// it is offered now; how many were queued.
std::uint32_t retry_failed_updates(const AppHandle& app, const registry::SharedRegistry& registry);

// Gives the free slots to the first queued boards and sends their start
// requests, each from a task of its own. Called whenever a slot may have freed.
void start_next_updates(const AppHandle& app, const registry::SharedRegistry& registry);

// The reason a start request failed, from the HTTP client's error text:
// "no answer in 5 s", "connection refused", or the client's own words.
[[nodiscard]] std::string start_failure_reason(std::string_view error,
                                               std::chrono::milliseconds timeout);

// Milliseconds since the Unix epoch, the time an outcome carries.
[[nodiscard]] std::int64_t epoch_ms_now();

}  // namespace tolvo::update
