// Starting firmware updates and following each board until it is back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_handle.hpp"
#include "discovery/registry.hpp"
#include "util/result.hpp"

namespace tolvo::update {

// Payload of "board-update-progress".
struct BoardUpdateProgress {
  std::string ip;
  std::string state;
  std::uint32_t progress = 0;
  std::uint32_t total = 0;
};

// A dotted IPv4 address and nothing else: addresses from boards go into URLs,
// and this keeps them from naming another host, port or path.
[[nodiscard]] bool is_ipv4_address(std::string_view ip);

// The answer to a start for a board whose update is already being started or
// followed.
inline constexpr std::string_view kAlreadyRunning = "Update already running";

// {"ip","state","progress","total"}, compact, in that order.
[[nodiscard]] std::string to_json_text(const BoardUpdateProgress& p);

// Marks the board "starting", pushes the list, posts the start request (any
// answer counts) and starts the board's monitor. Fails with "No IP address",
// "Not an IPv4 address: …", "Board not found", "Update already running" or the
// HTTP client's text; a start whose request failed leaves nothing marked.

[[nodiscard]] boost::asio::awaitable<Status> start_board_update(AppHandle app,
                                                                discovery::RegistryHandle registry,
                                                                std::string ip);
// Starts one board after the other; the count of started updates, or
// "No updates started".
[[nodiscard]] boost::asio::awaitable<Result<std::uint32_t>> start_all_board_updates(
    AppHandle app, discovery::RegistryHandle registry, std::vector<std::string> ips);

// The helpers below find a board by its current ip, never by its key, and take
// the registry lock for the write alone.
Status set_board_update_state(discovery::Registry& registry, std::string_view ip,
                              std::string_view state, std::uint32_t progress, std::uint32_t total);
void mark_reconnecting(const AppHandle& app, discovery::Registry& registry, std::string_view ip);
void clear_board_update(const AppHandle& app, discovery::Registry& registry, std::string_view ip);
void emit_update_event(const AppHandle& app, std::string_view ip, std::string_view state,
                       std::uint32_t progress, std::uint32_t total);

// A board's progress report: the "ota" member of a WebSocket message or of
// its system state.
struct OtaProgress {
  std::string state;
  std::uint32_t progress = 0;
  std::uint32_t total = 0;
  bool operator==(const OtaProgress&) const = default;
};

[[nodiscard]] std::optional<OtaProgress> parse_ota_progress(std::string_view text);
[[nodiscard]] std::optional<OtaProgress> parse_ota_from_system_state(const nlohmann::json& value);

// Follows one started update: WebSocket reports, else HTTP polling; then waits
// for the board to answer again and clears its update state. Never fails.
// Run it on a strand.
[[nodiscard]] boost::asio::awaitable<void> monitor_board_update(AppHandle app,
                                                                discovery::RegistryHandle registry,
                                                                std::string ip);

}  // namespace tolvo::update
