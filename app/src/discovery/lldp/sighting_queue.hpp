// The unbounded queue that hands sightings from the capture threads to the
// task runtime: a sending end per capture thread (copies are further senders),
// the listener task as the one reader. It closes for the reader once every
// capture thread has ended, and for the capture threads once the reader is gone.
#pragma once

#include "discovery/lldp/frame.hpp"
#include "util/channel.hpp"

namespace tolvo::lldp::capture {

using SightingSender = util::Sender<LldpAnnounce>;
using SightingReceiver = util::Receiver<LldpAnnounce>;
using SightingQueue = util::Channel<LldpAnnounce>;

[[nodiscard]] inline SightingQueue new_sighting_queue() {
  return util::make_channel<LldpAnnounce>(util::Backlog::unbounded);
}

}  // namespace tolvo::lldp::capture
