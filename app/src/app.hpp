// Start-up and shared state: creates the registry, the presence socket, the
// probe-request queue and the rescan signal, then builds and runs the shell.
#pragma once

namespace tolvo {

// Runs the program. A start-up failure writes one line to standard error and
// ends the process with status 101; closing the window ends it with status 0.
// Neither waits for background tasks.
int run();

}  // namespace tolvo
