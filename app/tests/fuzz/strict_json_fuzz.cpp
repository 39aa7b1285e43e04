// The strict JSON reader every board answer and the release record go
// through: it accepts exactly what the generic reader accepts without a
// repeated key anywhere, and what it accepts reads back to the same value.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "util/strict_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = tolvo::fuzz::as_text(data, size);
  const auto strict = tolvo::util::parse_strict_json(text);
  const auto scan = tolvo::fuzz::scan_json(text);
  const bool generic_ok = !scan.value.is_discarded();
  FUZZ_CHECK(strict.ok() == (generic_ok && !scan.duplicate_anywhere));
  if (strict.ok()) {
    FUZZ_CHECK(*strict == scan.value);
  } else {
    FUZZ_CHECK(!strict.error().empty());
  }
  return 0;
}
