/*
 * Turns board records into status names, update outcomes, yes/no answers and URLs, from the
 * arguments alone. An update is judged in two steps: update_target keeps what was offered
 * beforehand, and outcome_when_back compares that with the record of the board once it has
 * returned.
 */
#include "board/board.hpp"

#include "tolvo/build_config.hpp"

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
  // Reached only by a value outside the enumerators; without a default case, a compiler can warn
  // about an enumerator that is not handled.
  return "pending";
}

std::string_view to_string(OutcomeKind kind) {
  switch (kind) {
    case OutcomeKind::updated:
      return "updated";
    case OutcomeKind::unchanged:
      return "unchanged";
    case OutcomeKind::lost:
      return "lost";
    case OutcomeKind::start_failed:
      return "start_failed";
    case OutcomeKind::start_refused:
      return "start_refused";
  }
  return "lost";
}

UpdateTarget update_target(const Board& board) {
  UpdateTarget t;
  t.from_firmware = board.firmware_version;
  t.system = board.is_system_update;
  if (!board.is_system_update) {
    t.to_firmware = board.available_firmware;
  }
  return t;
}

UpdateOutcome outcome_when_back(const UpdateTarget& target, const Board& after,
                                std::int64_t ended_at) {
  bool updated = false;
  if (target.system) {
    // Done once no system offer is left; a firmware offer that shows up afterwards does not count
    // against it.
    updated = !(after.update_available && after.is_system_update);
  } else if (target.to_firmware) {
    // The offered version must match character for character; having left the old version is not
    // enough.
    updated = after.firmware_version == *target.to_firmware;
  } else {
    // No version was named in the offer, so any change counts, even to a lower version.
    updated = after.firmware_version != target.from_firmware;
  }
  if (updated) {
    return {OutcomeKind::updated, "Updated to " + after.firmware_version, ended_at};
  }
  return {OutcomeKind::unchanged, "Still on " + after.firmware_version, ended_at};
}

UpdateOutcome outcome_lost(std::int64_t ended_at) {
  return {OutcomeKind::lost, "Did not come back", ended_at};
}

UpdateOutcome outcome_start_failed(std::string_view reason, std::int64_t ended_at) {
  return {OutcomeKind::start_failed, "Start failed: " + std::string(reason), ended_at};
}

UpdateOutcome outcome_start_refused(unsigned status, std::int64_t ended_at) {
  return {OutcomeKind::start_refused, "Start refused (HTTP " + std::to_string(status) + ")",
          ended_at};
}

bool is_update_state_in_progress(std::string_view state) {
  return state == "queued" || state == "starting" || state == "started" || state == "updating" ||
         state == "reconnecting";
}

bool is_being_updated(const Board& board) {
  return board.update_state && is_update_state_in_progress(*board.update_state);
}

bool is_live(const Board& board) {
  // An empty update_state compares unequal to the text, so a board without an update depends on
  // its last read alone.
  return !board.last_read_failed && board.update_state != "reconnecting";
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
