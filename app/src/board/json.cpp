/*
 * Writes board records as compact JSON by appending to one string. The single object and the list
 * both go through append_board, so a board reads the same in either. Strings with invalid UTF-8
 * and frame rates are handed to the JSON library, and the rest is written by hand. The keys are
 * spelled out in append_board, so a new field of Board reaches the text only once it is added
 * there.
 */
#include "board/json.hpp"

#include <array>
#include <charconv>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "util/utf8.hpp"

namespace tolvo::board {

double shortest_float_as_double(float value) {
  std::array<char, 64> buf{};
  // Without a format argument to_chars picks the shortest digits: 0.1 for the float 0.1, where a
  // plain cast to double gives 0.10000000149011612. One byte of the buffer is held back for the
  // terminator that strtod needs and to_chars does not write.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size() - 1, value);
  if (ec != std::errc{}) {
    return static_cast<double>(value);
  }
  *end = '\0';
  return std::strtod(buf.data(), nullptr);
}

namespace {

// The list is written straight into one string: it is pushed to the page many
// times a second with hundreds of boards, and building a JSON tree for each
// push costs more than the rest of the push. The text is byte for byte what
// the tree would dump.

void append_string(std::string& out, std::string_view s) {
  if (!util::is_valid_utf8(s)) {
    // Board texts come from the network: an invalid byte must not abort the
    // dump; the JSON writer's own replacement rules apply.
    out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The library's dump has already put the quotes around the text.
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Start of the stretch not copied yet. Plain bytes are only counted and then copied in one go:
  // for a"b the quote at index 1 first copies the a, run becomes 2, the escape follows, and the
  // append after the loop brings the b.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up pass unescaped, which is right only because the text is known to be valid
    // UTF-8 here.
    if (c >= 0x20 && c != '"' && c != '\\') {
      continue;
    }
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void append_optional_string(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    append_string(out, *s);
  } else {
    out += "null";
  }
}

template <class Integer>
void append_number(std::string& out, Integer n) {
  std::array<char, 24> buf{};
  // The error code can go unread: the longest 64-bit integers take 20 characters, sign included,
  // and the buffer has 24.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), n);
  out.append(buf.data(), end);
}

void append_bool(std::string& out, bool b) {
  out += b ? "true" : "false";
}

// Each key's literal carries the comma before it, except the first. An empty optional is written
// as null rather than left out, so every object has the same keys in the same order.
void append_board(std::string& out, const Board& b) {
  out += R"({"id":)";
  append_string(out, b.id);
  out += R"(,"hostname":)";
  append_string(out, b.hostname);
  out += R"(,"board_type":)";
  append_string(out, b.board_type);
  out += R"(,"ip":)";
  append_string(out, b.ip);
  out += R"(,"uptime":)";
  append_optional_string(out, b.uptime);
  out += R"(,"uptime_seconds":)";
  if (b.uptime_seconds) {
    append_number(out, *b.uptime_seconds);
  } else {
    out += "null";
  }
  out += R"(,"firmware_version":)";
  append_string(out, b.firmware_version);
  out += R"(,"update_available":)";
  append_bool(out, b.update_available);
  out += R"(,"update_label":)";
  append_string(out, b.update_label);
  out += R"(,"available_firmware":)";
  append_optional_string(out, b.available_firmware);
  out += R"(,"is_system_update":)";
  append_bool(out, b.is_system_update);
  out += R"(,"update_state":)";
  append_optional_string(out, b.update_state);
  out += R"(,"update_progress":)";
  if (b.update_progress) {
    out += R"({"progress":)";
    append_number(out, b.update_progress->progress);
    out += R"(,"total":)";
    append_number(out, b.update_progress->total);
    out += '}';
  } else {
    out += "null";
  }
  out += R"(,"frame_rate":)";
  if (b.frame_rate) {
    // One number: the JSON writer's float format (and its null for non-finite
    // values) is kept exactly.
    out += nlohmann::json(shortest_float_as_double(*b.frame_rate)).dump();
  } else {
    out += "null";
  }
  out += R"(,"receiving_data":)";
  if (b.receiving_data) {
    append_bool(out, *b.receiving_data);
  } else {
    out += "null";
  }
  out += R"(,"enrichment_status":")";
  // Goes in without escaping because to_string returns only fixed lower-case words; the quotes are
  // part of the literals around it.
  out += to_string(b.enrichment_status);
  out += R"(","live":)";
  append_bool(out, is_live(b));
  out += R"(,"queue_position":)";
  if (b.queue_position) {
    append_number(out, *b.queue_position);
  } else {
    out += "null";
  }
  out += R"(,"update_outcome":)";
  if (b.update_outcome) {
    out += R"({"kind":")";
    out += to_string(b.update_outcome->kind);
    out += R"(","text":)";
    append_string(out, b.update_outcome->text);
    out += R"(,"ended_at":)";
    append_number(out, b.update_outcome->ended_at);
    out += '}';
  } else {
    out += "null";
  }
  out += R"(,"mac_clash":)";
  append_optional_string(out, b.mac_clash);
  out += '}';
}

}  // namespace

std::string board_json_text(const Board& board) {
  std::string out;
  out.reserve(400);
  append_board(out, board);
  return out;
}

std::string boards_json_text(const std::vector<Board>& boards) {
  std::string out;
  // About 400 bytes a board is an estimate that saves regrowing the string: 300 boards reserve
  // 120064 bytes at once. A longer list still fits, as the string grows.
  out.reserve(64 + boards.size() * 400);
  out += '[';
  for (std::size_t i = 0; i < boards.size(); ++i) {
    // The comma goes before each board but the first, so an empty list comes out as [].
    if (i > 0) {
      out += ',';
    }
    append_board(out, boards[i]);
  }
  out += ']';
  return out;
}

}  // namespace tolvo::board
