// The small record format that carries frames and the capture's state from
// the capture helper to the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "capture_helper/status.hpp"

namespace tolvo::lldp::capture {

// type (1 byte), length (2 bytes, big-endian), then length bytes.
enum class RecordType : std::uint8_t { frame = 'F', status = 'S' };
inline constexpr std::size_t kRecordHeader = 3;
inline constexpr std::size_t kMaxRecordPayload = 0xffff;

// A frame longer than a record allows is cut to it (an LLDP data unit is at
// most about 1 500 bytes).
[[nodiscard]] std::vector<std::uint8_t> frame_record(std::span<const std::uint8_t> frame);
[[nodiscard]] std::vector<std::uint8_t> status_record(const CaptureStatus& status);

// Collects records from a byte stream that arrives in pieces of any size.
class RecordReader {
 public:
  struct Record {
    RecordType type;
    std::vector<std::uint8_t> payload;
  };
  void feed(std::span<const std::uint8_t> bytes);
  // The next whole record, in order; records of an unknown type are skipped.
  [[nodiscard]] std::optional<Record> next();

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
};

// Nothing for a payload that is not a status record's.
[[nodiscard]] std::optional<CaptureStatus> parse_status(std::span<const std::uint8_t> payload);

}  // namespace tolvo::lldp::capture
