/*
 * Closes a held descriptor before taking another, and marks descriptors from 3 up close-on-exec.
 */
#include "util/descriptors.hpp"

#include <unistd.h>

namespace tolvo::util {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

void mark_all_close_on_exec() {
  (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
}

}  // namespace tolvo::util
