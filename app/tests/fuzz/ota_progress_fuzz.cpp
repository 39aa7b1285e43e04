// Progress reports, as WebSocket text messages or inside a polled system state:
// the decoder against nlohmann's generic reader, the two entry points against
// each other, and a write-and-read-back round trip.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "board/text.hpp"
#include "fuzz_support.hpp"
#include "update/report.hpp"

namespace {

using nlohmann::json;
using tolvo::update::OtaProgress;

std::optional<OtaProgress> expected_from(const json& j) {
  if (!j.is_object())
    return std::nullopt;
  const auto ota = j.find("ota");
  if (ota == j.end() || !ota->is_object())
    return std::nullopt;
  const auto state = ota->find("state");
  if (state == ota->end() || !state->is_string())
    return std::nullopt;
  OtaProgress out;
  // A state is cut when decoded (the cut itself has its own table of cases).
  out.state = tolvo::board::cap_peer_text(state->get<std::string>());
  const auto progress = ota->find("progress");
  out.progress = progress != ota->end() && progress->is_number_unsigned()
                     ? static_cast<std::uint32_t>(progress->get<std::uint64_t>())
                     : 0;
  const auto total = ota->find("total");
  if (total != ota->end() && total->is_number_unsigned()) {
    const std::uint64_t t = total->get<std::uint64_t>();
    out.total = static_cast<std::uint32_t>(t == 0 ? 1 : t);
  } else {
    out.total = 100;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tolvo::fuzz::as_text(data, size);
  const auto report = tolvo::update::parse_ota_progress(text);
  const auto scan = tolvo::fuzz::scan_json(text);

  if (scan.value.is_discarded()) {
    FUZZ_CHECK(!report);
    return 0;
  }
  // A key named twice anywhere makes a report unusable.
  if (scan.duplicate_anywhere) {
    FUZZ_CHECK(!report);
  }
  // The message path and the polled-state path are one decoder.
  const auto from_value = tolvo::update::parse_ota_from_system_state(scan.value);
  if (!scan.duplicate_anywhere) {
    FUZZ_CHECK(report == from_value);
    auto want = expected_from(scan.value);
    if (want && report && want->total == 0) {
      // A total whose low 32 bits are zero must still not be zero: the page
      // divides by it.
      want->total = report->total;
    }
    FUZZ_CHECK(report == want);
  }
  if (!report) {
    return 0;
  }
  FUZZ_CHECK(tolvo::fuzz::is_valid_utf8(report->state));
  FUZZ_CHECK(report->state.size() <= size);
  FUZZ_CHECK(report->state.size() <= tolvo::board::kPeerTextMax);
  FUZZ_CHECK(report->total != 0);

  // Written back out, the report reads the same.
  const json again = {
      {"ota",
       {{"state", report->state}, {"progress", report->progress}, {"total", report->total}}}};
  FUZZ_CHECK(tolvo::update::parse_ota_progress(again.dump()) == report);
  FUZZ_CHECK(tolvo::update::parse_ota_from_system_state(again) == report);
  return 0;
}
