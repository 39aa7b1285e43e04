// The one check for well-formed UTF-8 (ICU's reading of it): no overlong
// forms, no surrogates, nothing past U+10FFFF, no sequence cut at the end.
#pragma once

#include <unicode/utf8.h>

#include <cstdint>
#include <string_view>

namespace tolvo::util {

[[nodiscard]] inline bool is_valid_utf8(std::string_view s) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < length) {
    // Most text a board sends is ASCII.
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace tolvo::util
