/*
 * Asks the kernel through raw system calls which capabilities are held, and empties the sets for a
 * non-root user. Dropping clears the ambient set first, then the other three with one call. It
 * queries before and after, so success rests on what the kernel reports.
 */
#include "util/privileges.hpp"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tolvo::util {
namespace {

bool read_capabilities(__user_cap_data_struct (&data)[2]) {
  // Version 3 spreads 64 capability bits over two 32-bit structs, hence the array of two; pid 0
  // means the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}

bool any_ambient() {
  for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) {
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) == 1) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool holds_capabilities() {
  __user_cap_data_struct data[2] = {};
  if (!read_capabilities(data)) {
    return true;  // cannot tell: assume the worst
  }
  for (const auto& d : data) {
    if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) {
      return true;
    }
  }
  return any_ambient();
}

Status drop_capabilities() {
  if (::getuid() == 0 && ::geteuid() == 0) {
    return Ok{};
  }
  if (!holds_capabilities()) {
    return Ok{};
  }
  // EINVAL is let through: kernels without ambient capabilities answer so, and have nothing to
  // clear.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return Error{std::string("clearing ambient capabilities: ") + std::strerror(errno)};
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  if (::syscall(SYS_capset, &header, none) != 0) {
    return Error{std::string("dropping capabilities: ") + std::strerror(errno)};
  }
  if (holds_capabilities()) {
    return Error{"dropping capabilities: some are still held"};
  }
  return Ok{};
}

}  // namespace tolvo::util
