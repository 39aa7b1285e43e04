/*
 * Turns numbers and raw bytes into text for display: up times into words, peers' bytes into valid
 * UTF-8 without control or invisible characters, MAC addresses into ids. Peer text is cleaned
 * first and then trimmed or cut, since both later steps build on what cleaning leaves. ICU decodes
 * the characters and knows their properties.
 */
#include "board/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

namespace tolvo::board {

// Only the largest unit is given, rounded down: 7199 seconds is "1 hour" and 172799 is "1 day".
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

std::vector<CodePoint> code_points(std::string_view text) {
  std::vector<CodePoint> out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t begin = i;
    UChar32 c = 0;
    // Moves i past the character, and gives a negative c for an invalid sequence. That is never
    // white space, so trimming stops at it and keeps its bytes.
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
  if (first >= last) {
    return {};
  }
  // Cuts by byte offsets, not by character index: a no-break space (two bytes) before "ab" gives
  // begin 2 and end 4, so two bytes are copied.
  return std::string(text.substr(cps[first].begin, cps[last - 1].end - cps[first].begin));
}

namespace {

// What a code point of a peer's text becomes: itself, a space, or nothing.
enum class Keep { as_is, space, drop };

Keep keep(UChar32 c) {
  if (u_charType(c) == U_CONTROL_CHAR) {
    // A tab or newline becomes a space so that the words around it stay apart; other controls,
    // such as NUL or escape, vanish.
    return u_isUWhiteSpace(c) ? Keep::space : Keep::drop;
  }
  if (u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL) ||
      u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) {
    return Keep::drop;
  }
  // Line and paragraph separators would break a cell's line like a newline.
  if (c == 0x2028 || c == 0x2029) {
    return Keep::space;
  }
  return Keep::as_is;
}

}  // namespace

std::string clean_peer_text(std::string_view bytes, std::size_t max) {
  std::string out;
  out.reserve(std::min(bytes.size(), max));
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // ICU's macros count in signed 32-bit offsets, so longer input is cut here.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(bytes.size(), INT32_MAX));
  std::int32_t i = 0;
  // Stops only once the output is longer than max, so the result may exceed it by up to one
  // character of four bytes. cap_peer_text needs that excess to tell a text that was cut from one
  // that just fits. Dropped characters do not count.
  while (i < length && out.size() <= max) {
    const std::int32_t begin = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";  // ICU's maximal-subpart rule: one per invalid sequence
      continue;
    }
    switch (keep(c)) {
      case Keep::as_is:
        out.append(reinterpret_cast<const char*>(s + begin), static_cast<std::size_t>(i - begin));
        break;
      case Keep::space:
        out += ' ';
        break;
      case Keep::drop:
        break;
    }
  }
  return out;
}

std::string decode_utf8_trimmed(std::span<const std::uint8_t> bytes) {
  // Trimming comes second because an invisible character at the edge would otherwise shield the
  // spaces behind it.
  return trim_unicode_space(
      clean_peer_text({reinterpret_cast<const char*>(bytes.data()), bytes.size()}));
}

std::string cap_peer_text(std::string_view raw, std::size_t max) {
  std::string text = clean_peer_text(raw, max);
  if (text.size() <= max) {
    return text;
  }
  const auto continues = [&](std::size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  // Back over at most three continuation bytes to the start of the character
  // that does not fit; the text is valid UTF-8 now, so that start is there.
  std::size_t cut = max;
  // With max 2, "aé" is three bytes: index 2 is a continuation byte, index 1 starts the é, so the
  // cut falls at 1 and "a" remains.
  while (cut > 0 && continues(cut)) {
    --cut;
  }
  text.resize(cut);
  return text;
}

std::string parse_c_string(std::span<const std::uint8_t> field) {
  std::size_t n = 0;
  // A field filled to its end has no zero byte and is taken whole.
  while (n < field.size() && field[n] != 0) {
    ++n;
  }
  return decode_utf8_trimmed(field.first(n));
}

std::string mac_to_id(std::span<const std::uint8_t, 6> mac) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(12);
  for (auto byte : mac) {
    // High half first and leading zeros kept: 0x0a gives "0a", so an id always has 12 digits.
    id += kHex[byte >> 4];
    id += kHex[byte & 0x0f];
  }
  return id;
}

}  // namespace tolvo::board
