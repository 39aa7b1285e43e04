#include <malloc.h>

#include "app.hpp"
#include "util/log.hpp"
#include "util/privileges.hpp"

int main() {
  // Before anything else runs, GTK modules above all: capture has a helper
  // of its own, so the program needs no capability even when one was
  // granted to its file.
  if (const tolvo::Status dropped = tolvo::util::drop_capabilities(); !dropped) {
    tolvo::util::log_line("Running the application failed: " + dropped.error());
    return 101;
  }
  // The board list travels as texts of about 100 KB per push, built on the task
  // runtime's threads and freed on the main thread, hundreds of them in a burst
  // after each probe. Left to glibc, they land in per-thread arenas (one per
  // worker, plus GLib's and WebKit's threads) whose holes stay resident and
  // slowly add up. A fixed threshold gives them mappings of their own, which go
  // back to the system when the push is done, and two arenas keep the small
  // allocations of all threads in few heaps that reuse their free space. Set
  // before any thread starts.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  mallopt(M_ARENA_MAX, 2);
  return tolvo::run();
}
