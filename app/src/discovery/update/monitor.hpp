// Following a started firmware update until the board is back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "app_handle.hpp"
#include "discovery/registry.hpp"

namespace tolvo::update {

// Follows one started update: WebSocket reports, else HTTP polling; then waits
// for the board to answer again and clears its update state. Never fails.
// Run it on a strand.
[[nodiscard]] boost::asio::awaitable<void> monitor_board_update(AppHandle app,
                                                                discovery::RegistryHandle registry,
                                                                std::string ip);

}  // namespace tolvo::update
