// Start-up and shared state: creates the registry, the presence socket, the
// probe-request queue and the rescan signal, then builds and runs the shell.
#pragma once

namespace tolvo {

// Does not return while the window is open; returns the exit status.
int run();

}  // namespace tolvo
