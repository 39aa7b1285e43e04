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

struct BoardUpdateProgress {
  std::string ip;
  std::string state;
  std::uint32_t progress = 0;
  std::uint32_t total = 0;
};

[[nodiscard]] std::string to_json_text(const BoardUpdateProgress& p);

[[nodiscard]] boost::asio::awaitable<Status> start_board_update(AppHandle app,
                                                                discovery::RegistryHandle registry,
                                                                std::string ip);
[[nodiscard]] boost::asio::awaitable<Result<std::uint32_t>> start_all_board_updates(
    AppHandle app, discovery::RegistryHandle registry, std::vector<std::string> ips);

Status set_board_update_state(discovery::Registry& registry, std::string_view ip,
                              std::string_view state, std::uint32_t progress, std::uint32_t total);
void mark_reconnecting(const AppHandle& app, discovery::Registry& registry, std::string_view ip);
void clear_board_update(const AppHandle& app, discovery::Registry& registry, std::string_view ip);
void emit_update_event(const AppHandle& app, std::string_view ip, std::string_view state,
                       std::uint32_t progress, std::uint32_t total);

struct OtaProgress {
  std::string state;
  std::uint32_t progress = 0;
  std::uint32_t total = 0;
  bool operator==(const OtaProgress&) const = default;
};

[[nodiscard]] std::optional<OtaProgress> parse_ota_progress(std::string_view text);
[[nodiscard]] std::optional<OtaProgress> parse_ota_from_system_state(const nlohmann::json& value);

[[nodiscard]] boost::asio::awaitable<void> monitor_board_update(AppHandle app,
                                                                discovery::RegistryHandle registry,
                                                                std::string ip);

}  // namespace tolvo::update
