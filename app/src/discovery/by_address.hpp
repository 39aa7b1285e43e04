// A board the user names by its address, for one that broadcast and mDNS do
// not reach (another subnet, a VLAN, a router that drops multicast).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "app_handle.hpp"
#include "registry/registry.hpp"
#include "result.hpp"

namespace tolvo::discovery {

// Checks the address with the board-address rule, reads its system state as
// for an mDNS or LLDP candidate and, when it names a board model, lists the
// board (source "address") and pushes the list. The key it is stored under,
// or "No Corvanel board answers at <ip>" (the rule's own error for an address
// it refuses). Once listed it is read and pruned like every other board.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> add_board_by_address(
    AppHandle app, registry::SharedRegistry registry, std::string text);

}  // namespace tolvo::discovery
