#include <malloc.h>

#include "app.hpp"

int main() {
  // The board list travels as texts of about 100 KB per push, built on the task
  // runtime's threads and freed on the main thread, hundreds of them in a burst
  // after each probe. With glibc's sliding threshold they end up in the
  // per-thread arenas, whose holes stay resident and slowly add up; a fixed
  // threshold serves them from their own mappings, which go back to the system
  // when the push is done. Set before any thread starts.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  return tolvo::run();
}
