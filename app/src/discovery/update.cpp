// Placeholder until the update module lands.
#include "discovery/update.hpp"

namespace tolvo::update {

// The same empty JSON object for any progress, so a reader finds none of the fields.
std::string to_json_text(const BoardUpdateProgress&) {
  return "{}";
}
// Completes with an error once awaited; no board is contacted and the registry stays as it was.
boost::asio::awaitable<Status> start_board_update(AppHandle, discovery::RegistryHandle,
                                                  std::string) {
  co_return Error{"not available"};
}
// Reports an error rather than a count of 0, even for an empty list.
boost::asio::awaitable<Result<std::uint32_t>> start_all_board_updates(AppHandle,
                                                                      discovery::RegistryHandle,
                                                                      std::vector<std::string>) {
  co_return Error{"No updates started"};
}
// Leaves the registry untouched and returns the same error for every address.
Status set_board_update_state(discovery::Registry&, std::string_view, std::string_view,
                              std::uint32_t, std::uint32_t) {
  return Error{"Board not found"};
}
void mark_reconnecting(const AppHandle&, discovery::Registry&, std::string_view) {}
void clear_board_update(const AppHandle&, discovery::Registry&, std::string_view) {}
void emit_update_event(const AppHandle&, std::string_view, std::string_view, std::uint32_t,
                       std::uint32_t) {}
// Gives no report for any text, valid or not.
std::optional<OtaProgress> parse_ota_progress(std::string_view) {
  return std::nullopt;
}
std::optional<OtaProgress> parse_ota_from_system_state(const nlohmann::json&) {
  return std::nullopt;
}
// The lone co_return makes this a coroutine that ends as soon as it is awaited.
boost::asio::awaitable<void> monitor_board_update(AppHandle, discovery::RegistryHandle,
                                                  std::string) {
  co_return;
}

}  // namespace tolvo::update
