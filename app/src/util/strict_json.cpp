/*
 * Parses JSON while a callback watches the keys, because the library by itself accepts a repeated
 * key. The callback only records the first repeat; the error is returned once parsing ends. A
 * syntax error throws before that check, so it wins over a duplicate.
 */
#include "util/strict_json.hpp"

#include <set>
#include <string>
#include <vector>

namespace tolvo::util {

Result<nlohmann::json> parse_strict_json(std::string_view text) {
  using nlohmann::json;
  // One key set per object still open, innermost last: {"a":{"a":1}} passes, {"a":1,"a":2} is
  // refused.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  bool has_duplicate = false;
  const json::parser_callback_t track_keys = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) {
          open_objects.pop_back();
        }
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && parsed.is_string() &&
            !open_objects.back().insert(parsed.get_ref<const std::string&>()).second &&
            !has_duplicate) {
          has_duplicate = true;
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // True keeps the parsed element; false would drop it from the result.
    return true;
  };
  try {
    // Strict mode: anything but white space after the value is a parse error.
    json value = json::parse(text.begin(), text.end(), track_keys, true, false);
    if (has_duplicate) {
      return Error{"duplicate key \"" + duplicate + "\""};
    }
    return value;
  } catch (const json::exception& e) {
    return Error{e.what()};
  }
}

}  // namespace tolvo::util
