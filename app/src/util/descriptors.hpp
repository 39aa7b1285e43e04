// Close-on-exec for descriptors that libraries opened without it.
#pragma once

namespace tolvo::util {

// Sets close-on-exec on every open descriptor above standard error. Our own
// descriptors are opened with it; this catches the ones that libraries keep
// open without it (the web engine's random source, for one), so that no
// program started later inherits them.
void mark_all_close_on_exec();

}  // namespace tolvo::util
