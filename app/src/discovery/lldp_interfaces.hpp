// Capture of raw LLDP frames on the machine's interfaces, following them as
// they come and go, and the small record format that carries frames and the
// capture's state from the capture helper to the program. Nothing here needs
// more than libpcap and the C++ library: the capture helper is built from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tolvo::lldp::capture {

// ---- The capture library, as a seam --------------------------------------------

struct Interface {
  std::string name;
  bool has_address = false;
  bool loopback = false;  // the interface's loopback flag, whatever its name
  bool up = true;
};

// One activated capture handle with the LLDP filter installed.
class CaptureHandle {
 public:
  virtual ~CaptureHandle() = default;
  // pcap_next_ex: 1 a frame (in frame, valid until the next call), 0 read
  // time-out, -1 error (see error()), -2 no more packets.
  virtual int next(std::span<const std::uint8_t>& frame) = 0;
  [[nodiscard]] virtual std::string error() const = 0;
};

class CaptureLibrary {
 public:
  virtual ~CaptureLibrary() = default;
  // Every interface, in the library's order.
  [[nodiscard]] virtual Result<std::vector<Interface>> list_interfaces() = 0;
  // Create, apply the capture settings, activate, install the filter.
  [[nodiscard]] virtual Result<std::unique_ptr<CaptureHandle>> open(const std::string& name) = 0;
};

// libpcap.
[[nodiscard]] std::shared_ptr<CaptureLibrary> pcap_library();

// The capture settings, the same for every interface.
inline constexpr std::string_view kCaptureFilter = "ether proto 0x88cc";
inline constexpr int kReadTimeoutMs = 500;

// Interfaces worth capturing on: up, at least one address, not loopback.
[[nodiscard]] std::vector<Interface> usable_interfaces(const std::vector<Interface>& all);

// Whether a library error says that capture is not permitted.
[[nodiscard]] bool is_permission_error(std::string_view text);

// ---- What the capture reports --------------------------------------------------

struct CaptureStatus {
  enum class Kind : std::uint8_t {
    capturing = 0,      // at least one interface is captured
    list_failed = 1,    // the interface list cannot be read
    no_interface = 2,   // nothing to capture on
    stopped = 3,        // every interface failed to open or its capture ended
    not_permitted = 4,  // as stopped, and the library said permission was refused
  };
  Kind kind = Kind::capturing;
  std::string detail;  // the library's text, where it has one
  // The command that grants the capture permission, where it is known.
  std::string grant_command;

  bool operator==(const CaptureStatus&) const = default;
};

// The one line for standard error: empty while capturing.
[[nodiscard]] std::string status_line(const CaptureStatus& status);
// What the page shows: empty while capturing, otherwise why LLDP is off.
[[nodiscard]] std::string off_reason(const CaptureStatus& status);

namespace messages {
inline constexpr std::string_view kUnableToList = "LLDP: unable to list interfaces: ";
inline constexpr std::string_view kCaptureStopped = "LLDP: capture stopped: ";
inline constexpr std::string_view kNoInterface =
    "LLDP: no suitable network interface (capture disabled)";
inline constexpr std::string_view kSpawnFailed = "failed to spawn thread: ";
inline constexpr std::string_view kNotPermittedReason = "capture not permitted";
inline constexpr std::string_view kNoInterfaceReason = "no interface can be captured";
}  // namespace messages

// ---- Following the interfaces --------------------------------------------------

using FrameFn = std::function<void(std::span<const std::uint8_t> frame)>;
using StatusFn = std::function<void(const CaptureStatus& status)>;

struct FollowOptions {
  // How often the interface list is read again.
  std::chrono::milliseconds relist_period{2'000};
  // Passes over the list before it is no longer read; 0: no limit.
  std::size_t passes = 0;
  // Checked before every pass; false ends the following.
  std::function<bool()> keep_going;
};

// Reads the interface list, opens capture on every usable interface that is
// not captured yet (on the calling thread) and reads each on a thread of its
// own; a capture that ends, for instance because its interface disappeared,
// is opened again when the interface is listed again. status is called with
// the first state and on every change of kind. Returns when the passes are
// done or keep_going says so, once every capture thread has ended.
void follow_interfaces(const FrameFn& frame, const StatusFn& status,
                       const std::shared_ptr<CaptureLibrary>& library,
                       const FollowOptions& options);

// Reads one interface until an error, which it returns.
[[nodiscard]] Status capture_frames(CaptureHandle& handle, const FrameFn& frame);

// ---- Records on the pipe from the capture helper -------------------------------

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
