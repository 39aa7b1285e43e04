// A private X server for tests that show a window: Xvfb on a display number it
// picks itself. It ends together with the process that started it.
#pragma once

#include <sys/types.h>

#include <string>

namespace tolvo::test {

struct XServer {
  pid_t pid = -1;
  std::string display;  // ":N"; empty when it could not be started
  std::string why;      // why not, when display is empty
};

// Starts Xvfb (1280x800, 24 bit, no TCP) and waits up to 10 s for it to take a
// display. The server gets SIGTERM when the calling thread's process ends.
// As root, the first call moves the calling thread into a mount namespace of
// its own whose /tmp/.X11-unix is private: call it from the thread that
// starts the server's clients (the program, the lab), as the tests do.
[[nodiscard]] XServer start_xvfb();

// The process-wide server, started on first use.
[[nodiscard]] const XServer& shared_xvfb();

// Full path of a program found on PATH, or empty.
[[nodiscard]] std::string find_program(const std::string& name);

}  // namespace tolvo::test
