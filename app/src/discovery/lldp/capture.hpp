// Passive LLDP capture on operating-system threads, handing sightings to the
// task runtime through the sighting queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capture_helper/follow.hpp"
#include "capture_helper/library.hpp"
#include "capture_helper/status.hpp"
#include "discovery/lldp/sighting_queue.hpp"
#include "result.hpp"

namespace tolvo::lldp::capture {

// Where the one-line messages go (standard error in the program).
using Log = std::function<void(const std::string& line)>;

inline constexpr const char* kThreadName = "lldp-capture";

// The capture helper: a small program without GTK that alone holds the
// capture permission and hands frames and its state over a pipe.
inline constexpr std::string_view kHelperName = "corvanel-tolvo-capture";
inline constexpr std::string_view kInstalledHelper =
    "/usr/libexec/corvanel-tolvo/corvanel-tolvo-capture";

// ---- Capture -------------------------------------------------------------------

// The capture helper this program starts: next to the program's own file, else
// in the libexec folder beside its bin folder, else the installed path. Found
// through /proc/self/exe only, never through PATH or the environment.
[[nodiscard]] std::string helper_path();
// The command that grants the helper at path the capture permission.
[[nodiscard]] std::string grant_command(const std::string& path);
// The command that makes the user a member of group (for a helper only the
// group may run).
[[nodiscard]] std::string join_group_command(const std::string& group);

// The program's capture: starts the capture helper and a "lldp-capture"
// thread that reads its pipe, decodes the frames into the queue, writes the
// state's line to standard error and hands the state to on_status. Nothing
// when the helper or the thread cannot be started (the state says why).
[[nodiscard]] std::optional<SightingReceiver> start_capture(StatusFn on_status = {});
[[nodiscard]] std::optional<SightingReceiver> start_capture_helper(const std::string& path, Log log,
                                                                   StatusFn on_status);

// Capture in this process through a capture library (tests and fakes): a
// "lldp-capture" thread runs capture_loop until the reader is gone.
[[nodiscard]] std::optional<SightingReceiver> start_capture(std::shared_ptr<CaptureLibrary> library,
                                                            Log log, FollowOptions options,
                                                            StatusFn on_status = {});

// Follows the interfaces, decodes every frame into the queue and writes the
// line of each change of state to log; ends when the reader is gone or the
// passes of options are done, once every interface's capture has ended.
void capture_loop(SightingSender sender, std::shared_ptr<CaptureLibrary> library, const Log& log,
                  const StatusFn& on_status, FollowOptions options);

// Captures on one interface until an error, which it returns.
[[nodiscard]] Status run_capture_on_device(const std::string& interface,
                                           const SightingSender& sender, CaptureLibrary& library);

}  // namespace tolvo::lldp::capture
