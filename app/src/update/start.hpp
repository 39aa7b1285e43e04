// Starting firmware updates.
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

// The answer to a start for a board whose update is already being started or
// followed.
inline constexpr std::string_view kAlreadyRunning = "Update already running";

// Marks the board "starting", pushes the list, posts the start request (any
// answer counts) and starts the board's monitor. Fails with "No IP address",
// "Not a board address: …", "Board not found", "Update already running" or the
// HTTP client's text; a start whose request failed leaves nothing marked.

[[nodiscard]] boost::asio::awaitable<Status> start_board_update(AppHandle app,
                                                                registry::RegistryHandle registry,
                                                                std::string ip);
// Starts one board after the other; the count of started updates, or
// "No updates started".
[[nodiscard]] boost::asio::awaitable<Result<std::uint32_t>> start_all_board_updates(
    AppHandle app, registry::RegistryHandle registry, std::vector<std::string> ips);

}  // namespace tolvo::update
