// What the capture reports: its state, the line for standard error and the
// reason the page shows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvo::lldp::capture {

struct CaptureStatus {
  enum class Kind : std::uint8_t {
    capturing = 0,      // at least one interface is captured
    list_failed = 1,    // the interface list cannot be read
    no_interface = 2,   // nothing to capture on
    stopped = 3,        // every interface failed to open or its capture ended
    not_permitted = 4,  // as stopped, and the library said permission was refused
  };
  // A constructor, so that the many three-part states need not spell the group.
  CaptureStatus(Kind k = Kind::capturing, std::string detail_text = {}, std::string grant = {},
                std::string only_group = {})
      : kind(k),
        detail(std::move(detail_text)),
        grant_command(std::move(grant)),
        group(std::move(only_group)) {}

  Kind kind = Kind::capturing;
  std::string detail;  // the library's text, where it has one
  // The command that grants the capture permission, where it is known.
  std::string grant_command;
  // Set when only this group's members may run the capture helper and the
  // user is not one: grant_command then joins the group.
  std::string group;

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
inline constexpr std::string_view kNotPermittedReason = "capture not permitted";
inline constexpr std::string_view kNoInterfaceReason = "no interface can be captured";
}  // namespace messages

using StatusFn = std::function<void(const CaptureStatus& status)>;

}  // namespace tolvo::lldp::capture
