/*
 * Gives the enrichment status its text and tells from a board's update state whether an update is
 * under way.
 */
#include "discovery/board/board.hpp"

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
  // The optional is tested before it is read: a board without a state is not being updated.
  return board.update_state && is_update_state_in_progress(*board.update_state);
}

}  // namespace tolvo::board
