/*
 * Packs frames and capture states into length-prefixed records and takes them apart again from a
 * byte stream. Both kinds are written through record, which sets the header. On the other side
 * feed appends bytes, next cuts whole records out of them, and parse_status decodes a status
 * payload. The two sides must agree on the header layout and on the numeric values of
 * CaptureStatus::Kind.
 */
#include "capture_helper/record.hpp"

#include <algorithm>

namespace tolvo::lldp::capture {

namespace {

std::vector<std::uint8_t> record(RecordType type, std::span<const std::uint8_t> payload) {
  // The cap keeps the length within its two bytes; a payload of 300 bytes is written as 1, 44.
  const std::size_t n = std::min(payload.size(), kMaxRecordPayload);
  std::vector<std::uint8_t> out;
  out.reserve(kRecordHeader + n);
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n & 0xff));
  out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

}  // namespace

std::vector<std::uint8_t> frame_record(std::span<const std::uint8_t> frame) {
  return record(RecordType::frame, frame);
}

std::vector<std::uint8_t> status_record(const CaptureStatus& status) {
  std::vector<std::uint8_t> payload;
  // The kind takes the first byte, which leaves at most 65534 bytes for the detail.
  payload.push_back(static_cast<std::uint8_t>(status.kind));
  payload.insert(payload.end(), status.detail.begin(), status.detail.end());
  return record(RecordType::status, payload);
}

void RecordReader::feed(std::span<const std::uint8_t> bytes) {
  // next only moves start_ forward; the bytes it has read are dropped here, at once when nothing
  // is left over, otherwise only after more than 65535 of them, so that the remainder is seldom
  // moved.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > kMaxRecordPayload) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<RecordReader::Record> RecordReader::next() {
  for (;;) {
    const std::size_t available = buffer_.size() - start_;
    if (available < kRecordHeader) {
      return std::nullopt;
    }
    const std::uint8_t* head = buffer_.data() + start_;
    const std::size_t length = (std::size_t{head[1]} << 8) | head[2];
    // start_ has not moved, so the same header is read again after the next feed. A length of 300
    // needs 303 bytes here.
    if (available < kRecordHeader + length) {
      return std::nullopt;
    }
    const auto type = static_cast<RecordType>(head[0]);
    std::vector<std::uint8_t> payload(head + kRecordHeader, head + kRecordHeader + length);
    // Moving on before the type is checked is what lets the loop step over an unknown record.
    start_ += kRecordHeader + length;
    if (type == RecordType::frame || type == RecordType::status) {
      return Record{type, std::move(payload)};
    }
  }
}

std::optional<CaptureStatus> parse_status(std::span<const std::uint8_t> payload) {
  // not_permitted is the upper bound: a kind with a greater value would be refused here.
  if (payload.empty() ||
      payload[0] > static_cast<std::uint8_t>(CaptureStatus::Kind::not_permitted)) {
    return std::nullopt;
  }
  CaptureStatus status;
  status.kind = static_cast<CaptureStatus::Kind>(payload[0]);
  status.detail.assign(payload.begin() + 1, payload.end());
  return status;
}

}  // namespace tolvo::lldp::capture
