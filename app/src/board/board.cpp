#include "board/board.hpp"

#include "config.hpp"

namespace tolvo::board {

std::string_view to_string(EnrichmentStatus status) {
  switch (status) {
    case EnrichmentStatus::pending:
      return "pending";
    case EnrichmentStatus::ok:
      return "ok";
    case EnrichmentStatus::failed:
      return "failed";
  }
  return "pending";
}

bool is_update_state_in_progress(std::string_view state) {
  return state == "starting" || state == "started" || state == "updating" ||
         state == "reconnecting";
}

bool is_being_updated(const Board& board) {
  return board.update_state && is_update_state_in_progress(*board.update_state);
}

bool is_live(const Board& board) {
  return board.last_read_ok && board.update_state != "reconnecting";
}

std::string url(std::string_view host, std::uint16_t port, std::string_view path) {
  std::string out = "http://";
  out += host;
  if (port != config::kBoardHttpPort) {
    out += ':';
    out += std::to_string(port);
  }
  out += path;
  return out;
}

}  // namespace tolvo::board
