// corvanel-tolvo-capture: the one part of Corvanel Tolvo that may hold the
// capture permission (cap_net_raw, and nothing else). It captures LLDP frames
// on the machine's interfaces with libpcap and writes them, and the capture's
// state, as records to its standard output, a pipe from the program. It takes
// no arguments, no environment and reads nothing from its input but its end:
// when the program closes the pipe (or ends), the helper ends too. No GTK,
// GLib or other loadable modules are linked into it.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "capture_helper/follow.hpp"
#include "capture_helper/library.hpp"
#include "capture_helper/record.hpp"
#include "capture_helper/status.hpp"
#include "schedule.hpp"

namespace {

namespace capture = tolvo::lldp::capture;

// Keeps cap_net_raw where it is permitted and drops every other capability
// from every set, ambient ones included; nothing run from here on can gain one.
bool keep_only_capture_capability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct held[2] = {};
  if (::syscall(SYS_capget, &header, held) != 0) {
    return false;
  }
  static_assert(CAP_NET_RAW < 32);
  const std::uint32_t raw = 1u << CAP_NET_RAW;
  __user_cap_data_struct keep[2] = {};
  keep[0].permitted = held[0].permitted & raw;
  keep[0].effective = keep[0].permitted;
  if (::syscall(SYS_capset, &header, keep) != 0) {
    return false;
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return false;
  }
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

std::mutex output_mutex;

// One whole record to the program; when it is gone there is nobody to capture for.
void write_record(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard lock(output_mutex);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      std::_Exit(0);
    }
    done += static_cast<std::size_t>(n);
  }
}

// Ends the helper when its input reaches its end: the program has closed it.
void watch_input() {
  char ignored[256];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, ignored, sizeof ignored);
    if (n == 0 || (n < 0 && errno != EINTR)) {
      std::_Exit(0);
    }
  }
}

}  // namespace

int main(int argc, char** /*argv*/) {
  if (!keep_only_capture_capability()) {
    std::fputs("corvanel-tolvo-capture: cannot drop capabilities\n", stderr);
    return 1;
  }
  ::clearenv();
  ::close_range(3, ~0U, 0);
  if (argc != 1) {
    std::fputs("corvanel-tolvo-capture takes no arguments: corvanel-tolvo starts it\n", stderr);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::thread(watch_input).detach();
  // The helper runs on the compiled-in timings; nothing scales them.
  const tolvo::Schedule schedule;
  capture::follow_interfaces(
      [](std::span<const std::uint8_t> frame) { write_record(capture::frame_record(frame)); },
      [](const capture::CaptureStatus& status) { write_record(capture::status_record(status)); },
      capture::pcap_library(), capture::FollowOptions(schedule.capture_relist));
  return 0;
}
