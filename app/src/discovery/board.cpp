/*
 * Turns board records into the JSON the page receives, and raw bytes into clean text. The text
 * functions build on each other: parse_c_string cuts a field at its NUL, decode_utf8_trimmed
 * replaces invalid sequences, and trim_unicode_space strips white space by whole code points. The
 * functions keep no state between calls.
 */
#include "discovery/board.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <charconv>
#include <cstdlib>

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
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new status is not handled.
  return "pending";
}

bool is_update_state_in_progress(std::string_view state) {
  return state == "starting" || state == "started" || state == "updating" ||
         state == "reconnecting";
}

bool is_being_updated(const Board& board) {
  // A board without an update state counts as not being updated.
  return board.update_state && is_update_state_in_progress(*board.update_state);
}

double shortest_float_as_double(float value) {
  std::array<char, 64> buf{};
  // to_chars writes no terminator, so one byte of the buffer is held back for the NUL that strtod
  // needs.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size() - 1, value);
  if (ec != std::errc{}) {
    return static_cast<double>(value);
  }
  *end = '\0';
  return std::strtod(buf.data(), nullptr);
}

namespace {

// Turns an empty optional into JSON null, so its key stays in the object.
template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  if (!value) {
    return nullptr;
  }
  return *value;
}

}  // namespace

nlohmann::ordered_json to_json(const Board& b) {
  // ordered_json keeps the order of insertion, where plain json would sort the keys; the order of
  // these assignments is therefore the order in the output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = b.id;
  j["hostname"] = b.hostname;
  j["board_type"] = b.board_type;
  j["ip"] = b.ip;
  j["uptime"] = optional_json(b.uptime);
  j["firmware_version"] = b.firmware_version;
  j["update_available"] = b.update_available;
  j["update_label"] = b.update_label;
  j["available_firmware"] = optional_json(b.available_firmware);
  j["is_system_update"] = b.is_system_update;
  j["update_state"] = optional_json(b.update_state);
  if (b.update_progress) {
    nlohmann::ordered_json p = nlohmann::ordered_json::object();
    p["progress"] = b.update_progress->progress;
    p["total"] = b.update_progress->total;
    j["update_progress"] = std::move(p);
  } else {
    j["update_progress"] = nullptr;
  }
  if (b.frame_rate) {
    j["frame_rate"] = shortest_float_as_double(*b.frame_rate);
  } else {
    j["frame_rate"] = nullptr;
  }
  j["receiving_data"] = optional_json(b.receiving_data);
  j["enrichment_status"] = std::string(to_string(b.enrichment_status));
  return j;
}

nlohmann::ordered_json to_json(const std::vector<Board>& boards) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& b : boards) {
    arr.push_back(to_json(b));
  }
  return arr;
}

std::string boards_json_text(const std::vector<Board>& boards) {
  // Board texts come from the network: never let an invalid byte abort the dump.
  return to_json(boards).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Gives the largest whole unit and drops the rest: 119 seconds is "1 minute", 7199 is "1 hour" and
// 90000 is "1 day".
std::string format_uptime(std::uint64_t seconds) {
  auto unit = [](std::uint64_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
  };
  if (seconds < 60) {
    return "Less than a minute";
  }
  if (seconds < 3600) {
    return unit(seconds / 60, "minute", "minutes");
  }
  if (seconds < 86400) {
    return unit(seconds / 3600, "hour", "hours");
  }
  return unit(seconds / 86400, "day", "days");
}

namespace {

// Code points of valid UTF-8 text, with their byte offsets.
struct CodePoint {
  UChar32 c;
  std::size_t begin;
  std::size_t end;
};

// Offsets are in bytes: for "é" followed by "a" the entries span 0 to 2 and 2 to 3, so callers can
// cut the text without splitting a sequence.
std::vector<CodePoint> code_points(std::string_view text) {
  std::vector<CodePoint> out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t begin = i;
    UChar32 c = 0;
    // Moves i past one sequence, by at least one byte, so the loop ends; c becomes negative when
    // the sequence is invalid.
    U8_NEXT(s, i, length, c);
    out.push_back({c, static_cast<std::size_t>(begin), static_cast<std::size_t>(i)});
  }
  return out;
}

}  // namespace

std::string trim_unicode_space(std::string_view text) {
  const auto cps = code_points(text);
  std::size_t first = 0;
  while (first < cps.size() && u_isUWhiteSpace(cps[first].c)) {
    ++first;
  }
  std::size_t last = cps.size();
  while (last > first && u_isUWhiteSpace(cps[last - 1].c)) {
    --last;
  }
  // Empty text, or nothing but white space: there is no code point to index below.
  if (first >= last) {
    return {};
  }
  // For " ab " first is 1 and last is 3, so two bytes are taken from offset 1.
  return std::string(text.substr(cps[first].begin, cps[last - 1].end - cps[first].begin));
}

std::string decode_utf8_trimmed(std::span<const std::uint8_t> bytes) {
  // Replace every invalid sequence with U+FFFD (ICU's maximal-subpart rule).
  std::string valid;
  // Only a first guess: an invalid byte grows to the three bytes of U+FFFD, and the string then
  // grows as needed.
  valid.reserve(bytes.size());
  const auto* s = bytes.data();
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t begin = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    // The bytes 41 FF 42 become "A", U+FFFD and "B", five bytes in all.
    if (c < 0) {
      valid += "\xEF\xBF\xBD";
    } else {
      valid.append(reinterpret_cast<const char*>(s + begin), static_cast<std::size_t>(i - begin));
    }
  }
  // Trimming comes last because it expects valid UTF-8, which the loop has just produced.
  return trim_unicode_space(valid);
}

// A field filled to its end without a NUL is used whole; bytes after the first NUL are ignored,
// even when they are not zero.
std::string parse_c_string(std::span<const std::uint8_t> field) {
  std::size_t n = 0;
  while (n < field.size() && field[n] != 0) {
    ++n;
  }
  return decode_utf8_trimmed(field.first(n));
}

// The high half of each byte comes first and leading zeros stay, so 0x0a gives "0a" and the length
// is always twelve.
std::string mac_to_id(std::span<const std::uint8_t, 6> mac) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(12);
  for (auto byte : mac) {
    id += kHex[byte >> 4];
    id += kHex[byte & 0x0f];
  }
  return id;
}

}  // namespace tolvo::board
