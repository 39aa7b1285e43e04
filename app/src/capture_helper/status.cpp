/*
 * Turns a capture status into two texts: a line for standard error that carries the library's
 * detail where the kind has one, and a shorter reason for the page that leaves the detail out.
 * Both functions choose by kind alone, then by which of the optional texts are filled in.
 */
#include "capture_helper/status.hpp"

namespace tolvo::lldp::capture {

std::string status_line(const CaptureStatus& status) {
  using Kind = CaptureStatus::Kind;
  switch (status.kind) {
    case Kind::capturing:
      return {};
    case Kind::list_failed:
      return std::string(messages::kUnableToList) + status.detail;
    case Kind::no_interface:
      return std::string(messages::kNoInterface);
    case Kind::stopped:
      return std::string(messages::kCaptureStopped) + status.detail;
    case Kind::not_permitted:
      // The group is tested first because, when it is set, grant_command joins the group rather
      // than granting the permission, so the wording around it has to differ.
      if (!status.group.empty()) {
        return std::string(messages::kCaptureStopped) + status.detail +
               "; only members of the group " + status.group +
               " may capture; join it with: " + status.grant_command + ", then log in again";
      }
      // With no known command the line ends after the detail.
      return std::string(messages::kCaptureStopped) + status.detail +
             (status.grant_command.empty()
                  ? ""
                  : "; grant the permission with: " + status.grant_command);
  }
  return {};
}

std::string off_reason(const CaptureStatus& status) {
  using Kind = CaptureStatus::Kind;
  switch (status.kind) {
    case Kind::capturing:
      return {};
    case Kind::not_permitted:
      if (!status.group.empty()) {
        return std::string(messages::kNotPermittedReason) + ": only for the group " + status.group +
               " (join it with: " + status.grant_command + ", then log in again)";
      }
      return std::string(messages::kNotPermittedReason) +
             (status.grant_command.empty() ? "" : " (grant it with: " + status.grant_command + ")");
    // The page gets one reason for all three; only status_line tells them apart.
    case Kind::list_failed:
    case Kind::no_interface:
    case Kind::stopped:
      return std::string(messages::kNoInterfaceReason);
  }
  return {};
}

}  // namespace tolvo::lldp::capture
