// Placeholder until the enrichment module lands.
#include "discovery/enrich.hpp"

namespace tolvo::enrich {

// Gives no state for any text, so a caller takes its path for a board that could not be read.
std::optional<SystemState> decode_system_state(std::string_view) {
  return std::nullopt;
}
// Finishes without any request or wait, whatever the timeout.
boost::asio::awaitable<std::optional<SystemState>> fetch_system_state(std::string,
                                                                      std::chrono::milliseconds) {
  co_return std::nullopt;
}
// The fallback comes back as an owned copy, so it may outlive the view passed in.
std::string best_ip_from_state(const SystemState&, std::string_view fallback) {
  return std::string(fallback);
}
// Leaves the board exactly as it was.
void apply_system_state(board::Board&, const SystemState&) {}
boost::asio::awaitable<std::optional<board::Board>> probe_corvanel_at(std::string, std::string,
                                                                      std::chrono::milliseconds) {
  co_return std::nullopt;
}
boost::asio::awaitable<bool> enrich_board(board::Board&, std::chrono::milliseconds) {
  // The board is unchanged when this reports false.
  co_return false;
}
boost::asio::awaitable<void> enrich_board_by_id(discovery::RegistryHandle, std::string,
                                                std::chrono::milliseconds) {
  co_return;
}
// Starts no task, so the registry sees no later change from this call.
void spawn_enrich_board(const AppHandle&, discovery::RegistryHandle, std::string) {}
boost::asio::awaitable<void> enrich_all(discovery::RegistryHandle, std::chrono::milliseconds) {
  co_return;
}

}  // namespace tolvo::enrich
