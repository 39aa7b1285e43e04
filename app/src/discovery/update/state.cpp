/*
 * Keeps a board's firmware update state in the registry and announces changes to the app. Boards
 * are looked up by ip under the registry mutex, which is released before anything is emitted or
 * pushed. set_board_update_state only writes, so its callers do the announcing.
 */
#include "discovery/update/state.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <mutex>

#include <nlohmann/json.hpp>

#include "discovery/events.hpp"

namespace tolvo::update {

namespace asio = boost::asio;

using discovery::push_boards;

bool is_ipv4_address(std::string_view ip) {
  boost::system::error_code ec;
  (void)asio::ip::make_address_v4(std::string(ip), ec);
  return !ec;
}

std::string to_json_text(const BoardUpdateProgress& p) {
  // The ordered type keeps the order of insertion; plain nlohmann::json would sort the keys.
  nlohmann::ordered_json j;
  j["ip"] = p.ip;
  j["state"] = p.state;
  j["progress"] = p.progress;
  j["total"] = p.total;
  // With the replace handler, invalid UTF-8 becomes a replacement character instead of making dump
  // throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status set_board_update_state(discovery::Registry& registry, std::string_view ip,
                              std::string_view state, std::uint32_t progress, std::uint32_t total) {
  std::lock_guard lock(registry.mutex);
  auto* entry = discovery::find_by_ip(registry.boards, ip);
  if (entry == nullptr) {
    return Error{"Board not found"};
  }
  entry->board.update_state = std::string(state);
  entry->board.update_progress = board::UpdateProgress{progress, total};
  // Setting any state withdraws the offer. clear_board_update does not restore it; a later
  // system-state read decides it anew.
  entry->board.update_available = false;
  return Ok{};
}

// Keeps the last progress, so 40 of 100 stays 40 of 100, and 0 of 100 stands in when none is
// stored. The lock is dropped after the read because set_board_update_state takes it itself. For
// an unknown ip the event and the list still go out.
void mark_reconnecting(const AppHandle& app, discovery::Registry& registry, std::string_view ip) {
  board::UpdateProgress kept{0, 100};
  {
    std::lock_guard lock(registry.mutex);
    if (auto* entry = discovery::find_by_ip(registry.boards, ip);
        entry != nullptr && entry->board.update_progress) {
      kept = *entry->board.update_progress;
    }
  }
  (void)set_board_update_state(registry, ip, "reconnecting", kept.progress, kept.total);
  emit_update_event(app, ip, "reconnecting", kept.progress, kept.total);
  push_boards(app, registry);
}

void clear_board_update(const AppHandle& app, discovery::Registry& registry, std::string_view ip) {
  {
    std::lock_guard lock(registry.mutex);
    if (auto* entry = discovery::find_by_ip(registry.boards, ip)) {
      entry->board.update_state.reset();
      entry->board.update_progress.reset();
    }
  }
  push_boards(app, registry);
}

void emit_update_event(const AppHandle& app, std::string_view ip, std::string_view state,
                       std::uint32_t progress, std::uint32_t total) {
  app.emit(events::kBoardUpdateProgress,
           to_json_text({std::string(ip), std::string(state), progress, total}));
}

}  // namespace tolvo::update
