// GTK and WebKit are touched on the main thread only; everything else reaches
// them through run_on_main.
#pragma once

#include <chrono>
#include <functional>

namespace tolvo::shell {

// Queues fn for a turn of the default GLib main context's loop, after delay
// (none: the next idle turn); never runs it inside the caller, even on the main
// thread. Calls without a delay run in the order they were made.
void post_to_main(std::function<void()> fn,
                  std::chrono::milliseconds delay = std::chrono::milliseconds(0));

// Runs fn on the main thread: at once when called there, otherwise from a turn
// of the default GLib main context's loop on the main thread, in the order of
// the calls. Safe from any thread.
void run_on_main(std::function<void()> fn);

// Records the calling thread as the main thread (the shell does this when it
// initialises GTK).
void mark_main_thread();
[[nodiscard]] bool is_main_thread();

}  // namespace tolvo::shell
