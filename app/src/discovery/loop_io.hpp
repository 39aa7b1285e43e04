// What the discovery loop reads and the ends through which others reach it,
// made together so that every sender reaches the one loop that reads.
#pragma once

#include "discovery/gorlen_network/probe_queue.hpp"
#include "discovery/signals.hpp"
#include "util/descriptors.hpp"

namespace tolvo::discovery {

// The loop's inputs, owned by it once it is spawned; dropping them closes the
// socket and the queues (probe requests then report the loop as gone).
struct Sources {
  util::UniqueFd presence_socket;  // bound and non-blocking (create_udp_socket)
  gorlen_network::ProbeReceiver probes;
  RescanReceiver rescans;
};

// The ends that reach the loop; copies reach the same loop, from any thread.
struct Senders {
  gorlen_network::ProbeSender probe;
  RescanHandle rescan;
};

struct LoopIo {
  Sources sources;
  Senders senders;
};

// A new probe-request queue and rescan signal around the given presence socket.
[[nodiscard]] LoopIo new_loop_io(util::UniqueFd presence_socket);

}  // namespace tolvo::discovery
