// The published release record: the strict decoder against nlohmann's generic
// reader, and the command's own JSON read back through the decoder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "release.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nlohmann::json;
  const std::string_view text = tolvo::fuzz::as_text(data, size);
  const auto record = tolvo::release::decode_latest_release(text);
  const auto scan = tolvo::fuzz::scan_json(text);

  const json& v = scan.value;
  const bool well_formed = !v.is_discarded() && v.is_object() && v.contains("version") &&
                           v["version"].is_string() && v.contains("release_page") &&
                           v["release_page"].is_string();
  if (!record.ok()) {
    FUZZ_CHECK(!record.error().empty());
    // A well-formed record without any repeated key must be accepted.
    FUZZ_CHECK(!well_formed || scan.duplicate_anywhere);
    return 0;
  }
  FUZZ_CHECK(well_formed);
  FUZZ_CHECK(!scan.duplicate_top);
  if (!scan.duplicate_anywhere) {
    FUZZ_CHECK(record->version == v["version"].get<std::string>());
    FUZZ_CHECK(record->release_page == v["release_page"].get<std::string>());
  }
  FUZZ_CHECK(tolvo::fuzz::is_valid_utf8(record->version) && record->version.size() <= size);
  FUZZ_CHECK(tolvo::fuzz::is_valid_utf8(record->release_page) &&
             record->release_page.size() <= size);

  // The command's result carries exactly the two keys, version first, and
  // reads back as the same record.
  const std::string out = tolvo::release::to_json_text(*record);
  FUZZ_CHECK(out.rfind("{\"version\":", 0) == 0);
  const auto parsed = json::parse(out, nullptr, false);
  FUZZ_CHECK(parsed.is_object() && parsed.size() == 2);
  const auto back = tolvo::release::decode_latest_release(out);
  FUZZ_CHECK(back.ok() && back->version == record->version &&
             back->release_page == record->release_page);
  return 0;
}
