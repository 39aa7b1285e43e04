// What the program reads from the capture helper's pipe, as it decodes it:
// the record stream in pieces, each frame record through the LLDP decoder and
// each status record through its parser. Whatever the pipe carries, records
// come out whole and bounded, in the same way however the stream is cut.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "capture_helper/record.hpp"
#include "discovery/lldp/frame.hpp"
#include "fuzz_support.hpp"

namespace {

namespace capture = tolvo::lldp::capture;

std::vector<capture::RecordReader::Record> read_all(std::span<const std::uint8_t> stream,
                                                    std::size_t piece) {
  capture::RecordReader reader;
  std::vector<capture::RecordReader::Record> out;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    reader.feed(stream.subspan(at, std::min(piece, stream.size() - at)));
    while (auto record = reader.next()) {
      FUZZ_CHECK(record->payload.size() <= capture::kMaxRecordPayload);
      FUZZ_CHECK(record->type == capture::RecordType::frame ||
                 record->type == capture::RecordType::status);
      out.push_back(std::move(*record));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte picks how the pipe cuts the rest.
  const std::size_t piece = 1 + data[0] % 17;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  const auto whole = read_all(stream, stream.size() + 1);
  const auto cut = read_all(stream, piece);
  FUZZ_CHECK(whole.size() == cut.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    FUZZ_CHECK(whole[i].type == cut[i].type && whole[i].payload == cut[i].payload);
    const auto& record = whole[i];
    if (record.type == capture::RecordType::frame) {
      if (auto announce = tolvo::lldp::parse_lldp_frame(record.payload)) {
        FUZZ_CHECK(!announce->management_address.empty());
        tolvo::fuzz::check_text(announce->system_name, record.payload.size());
      }
    } else if (auto status = capture::parse_status(record.payload)) {
      // What the program understood is what the helper would have written.
      const auto again = capture::status_record(*status);
      capture::RecordReader reader;
      reader.feed(again);
      const auto reread = reader.next();
      FUZZ_CHECK(reread && capture::parse_status(reread->payload) == status);
    }
  }
  return 0;
}
