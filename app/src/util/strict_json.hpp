// JSON text from outside (boards, the vendor's web site) read strictly: one
// document, nothing but white space after it, and no object that names a key twice.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "result.hpp"

namespace tolvo::util {

// The error text says what was wrong (syntax, trailing data, the duplicate key).
[[nodiscard]] Result<nlohmann::json> parse_strict_json(std::string_view text);

}  // namespace tolvo::util
