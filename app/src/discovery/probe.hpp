// The HTTP check that decides whether a host found by mDNS or LLDP is a board,
// as a replaceable operation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "discovery/board/board.hpp"
#include "schedule.hpp"

namespace tolvo::discovery {

// (ip, name) → the board's complete record, or nothing when it is not a board.
using ProbeFn =
    std::function<boost::asio::awaitable<std::optional<board::Board>>(std::string, std::string)>;

// probe_corvanel_at with the schedule's system-state time-out.
[[nodiscard]] ProbeFn default_probe(const Schedule& schedule);

}  // namespace tolvo::discovery
