// Helpers shared by the fuzz targets: a failed invariant aborts with a message so
// that libFuzzer keeps the input, plus independent checks of UTF-8 and of JSON
// key uniqueness that do not go through the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#define FUZZ_CHECK(cond)                                                                 \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "invariant failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace tolvo::fuzz {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned char c = byte(i);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
      min = 0x10000;
    } else {
      return false;
    }
    if (i + n >= s.size()) {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// A decoded text field: valid UTF-8, nothing longer than its source can become
// (each source byte turns into at most one U+FFFD, three bytes), and, for the
// NUL-padded fields, no NUL.
inline void check_text(std::string_view text, std::size_t source_width, bool nul_padded = false) {
  FUZZ_CHECK(is_valid_utf8(text));
  FUZZ_CHECK(!nul_padded || text.find('\0') == std::string_view::npos);
  FUZZ_CHECK(text.size() <= 3 * source_width);
  // Trimmed: no ASCII white space at either end (the full Unicode set is the
  // decoder's business; these are the ones a board pads with).
  if (!text.empty()) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    FUZZ_CHECK(kSpace.find(text.front()) == std::string_view::npos);
    FUZZ_CHECK(kSpace.find(text.back()) == std::string_view::npos);
  }
}

struct JsonScan {
  nlohmann::json value;             // discarded when the text is not JSON
  bool duplicate_anywhere = false;  // some object, at any depth, repeats a key
  bool duplicate_top = false;       // the outermost object repeats a key
};

// Parses with nlohmann's generic reader (which keeps the last of repeated keys)
// and notes where keys repeat.
inline JsonScan scan_json(std::string_view text) {
  JsonScan scan;
  std::vector<std::optional<std::set<std::string>>> stack;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
        stack.emplace_back(std::set<std::string>{});
        break;
      case E::array_start:
        stack.emplace_back(std::nullopt);
        break;
      case E::object_end:
      case E::array_end:
        if (!stack.empty()) {
          stack.pop_back();
        }
        break;
      case E::key:
        if (!stack.empty() && stack.back() &&
            !stack.back()->insert(parsed.get<std::string>()).second) {
          scan.duplicate_anywhere = true;
          if (depth == 1) {
            scan.duplicate_top = true;
          }
        }
        break;
      case E::value:
        break;
    }
    return true;
  };
  scan.value = nlohmann::json::parse(text.begin(), text.end(), callback, false);
  return scan;
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tolvo::fuzz
