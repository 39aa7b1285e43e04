// The record of one board, as the registry stores it and as the page receives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvo::board {

struct UpdateProgress {
  std::uint32_t progress = 0;
  std::uint32_t total = 0;
  bool operator==(const UpdateProgress&) const = default;
};

enum class EnrichmentStatus { pending, ok, failed };

[[nodiscard]] std::string_view to_string(EnrichmentStatus status);

// Field order is the order of the keys in the JSON object.
struct Board {
  std::string id;
  std::string hostname;
  std::string board_type;
  std::string ip;
  std::optional<std::string> uptime;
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

  bool operator==(const Board&) const = default;
};

// "starting", "started", "updating" or "reconnecting".
[[nodiscard]] bool is_update_state_in_progress(std::string_view state);
[[nodiscard]] bool is_being_updated(const Board& board);

// JSON form: all fifteen keys, in field order, null for an empty optional.
[[nodiscard]] nlohmann::ordered_json to_json(const Board& board);
[[nodiscard]] nlohmann::ordered_json to_json(const std::vector<Board>& boards);
// Compact JSON text of a board list: the payload of "boards-updated".
[[nodiscard]] std::string boards_json_text(const std::vector<Board>& boards);

// The shortest decimal that reads back as the same float, as a double, so that
// the JSON writer prints 29.97 rather than 29.969999313354492.
[[nodiscard]] double shortest_float_as_double(float value);

// Seconds to a one-unit text: "Less than a minute", "1 minute", "5 hours", "2 days".
[[nodiscard]] std::string format_uptime(std::uint64_t seconds);

// A fixed-width NUL-padded text field: bytes up to the first NUL, decoded as
// UTF-8 with U+FFFD per invalid sequence, Unicode white space trimmed.
[[nodiscard]] std::string parse_c_string(std::span<const std::uint8_t> field);

// UTF-8 decoding with U+FFFD per invalid sequence, then Unicode white space
// trimmed from both ends; shared by the binary decoders.
[[nodiscard]] std::string decode_utf8_trimmed(std::span<const std::uint8_t> bytes);

// Unicode white space trimmed from both ends of valid UTF-8 text.
[[nodiscard]] std::string trim_unicode_space(std::string_view text);

// Every text a peer sends (names, types, versions, states) is cut to this many
// bytes when it is decoded, so that one board cannot make the list large.
inline constexpr std::size_t kPeerTextMax = 256;

// text cut to at most max bytes, never inside a UTF-8 sequence.
[[nodiscard]] std::string cap_peer_text(std::string text, std::size_t max = kPeerTextMax);

// Twelve lower-case hexadecimal digits, no separators.
[[nodiscard]] std::string mac_to_id(std::span<const std::uint8_t, 6> mac);

// The address of path (from its leading '/') on a board's web server:
// http://host/path, with ":port" after the host unless port is the boards'
// own (config::kBoardHttpPort). host must already be checked: nothing in it
// may add a port, a path or a user.
[[nodiscard]] std::string url(std::string_view host, std::uint16_t port, std::string_view path);

}  // namespace tolvo::board
