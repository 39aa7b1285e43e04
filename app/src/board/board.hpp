// The record of one board, as the registry stores it and as the page receives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::board {

struct UpdateProgress {
  std::uint32_t progress = 0;
  std::uint32_t total = 0;
  bool operator==(const UpdateProgress&) const = default;
};

enum class EnrichmentStatus { pending, ok, failed };

[[nodiscard]] std::string_view to_string(EnrichmentStatus status);

// How a board's last update ended. Only "updated" is a success.
enum class OutcomeKind { updated, unchanged, lost, start_failed, start_refused };

[[nodiscard]] std::string_view to_string(OutcomeKind kind);

struct UpdateOutcome {
  OutcomeKind kind = OutcomeKind::updated;
  std::string text;           // "Updated to 2.5.0", "Did not come back", ...
  std::int64_t ended_at = 0;  // milliseconds since the Unix epoch
  bool operator==(const UpdateOutcome&) const = default;
  [[nodiscard]] bool failed() const { return kind != OutcomeKind::updated; }
};

// Field order is the order of the keys in the JSON object.
struct Board {
  std::string id;
  std::string hostname;
  std::string board_type;
  std::string ip;
  std::optional<std::string> uptime;
  // The up time exactly as the board reported it, beside its text.
  std::optional<std::uint64_t> uptime_seconds;
  std::string firmware_version;
  bool update_available = false;
  std::string update_label;
  std::optional<std::string> available_firmware;
  bool is_system_update = false;
  std::optional<std::string> update_state;
  std::optional<UpdateProgress> update_progress;
  std::optional<float> frame_rate;
  std::optional<bool> receiving_data;
  EnrichmentStatus enrichment_status = EnrichmentStatus::pending;
  // The last read of its system state failed (a sighting is no read, and a
  // board never read has no failed read). Not in the JSON itself: it goes
  // into "live" (is_live).
  bool last_read_failed = false;
  // The update queue's own fields: no sighting or read changes them.
  std::optional<std::uint32_t> queue_position;  // 1-based, while "queued"
  std::optional<UpdateOutcome> update_outcome;  // the last update's end, this session
  // The other address that answers for the same MAC, while both do.
  std::optional<std::string> mac_clash;

  bool operator==(const Board&) const = default;
};

// What a board was offered when its update was asked for, to judge the
// update by once it is back.
struct UpdateTarget {
  std::string from_firmware;
  std::optional<std::string> to_firmware;  // the offered version, for a firmware update
  bool system = false;                     // a system update: the offer itself must go
};

[[nodiscard]] UpdateTarget update_target(const Board& board);

// The outcome of an update whose board is back, as after shows it now.
[[nodiscard]] UpdateOutcome outcome_when_back(const UpdateTarget& target, const Board& after,
                                              std::int64_t ended_at);
[[nodiscard]] UpdateOutcome outcome_lost(std::int64_t ended_at);
// reason: "no answer in 5 s", "connection refused", ...
[[nodiscard]] UpdateOutcome outcome_start_failed(std::string_view reason, std::int64_t ended_at);
[[nodiscard]] UpdateOutcome outcome_start_refused(unsigned status, std::int64_t ended_at);

// "queued" (waiting for a free update slot), "starting", "started",
// "updating" or "reconnecting".
[[nodiscard]] bool is_update_state_in_progress(std::string_view state);
[[nodiscard]] bool is_being_updated(const Board& board);
// Whether its up time and data are current: its last read, if any, succeeded
// and it is not reconnecting after its update. Otherwise the record keeps the last
// values, but they are no longer what the board does now.
[[nodiscard]] bool is_live(const Board& board);

// The address of path (from its leading '/') on a board's web server:
// http://host/path, with ":port" after the host unless port is the boards'
// own (config::kBoardHttpPort). host must already be checked: nothing in it
// may add a port, a path or a user.
[[nodiscard]] std::string url(std::string_view host, std::uint16_t port, std::string_view path);

}  // namespace tolvo::board
