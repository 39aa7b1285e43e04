// Capture of raw LLDP frames on the machine's interfaces, following them as
// they come and go.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "capture_helper/library.hpp"
#include "capture_helper/status.hpp"
#include "result.hpp"

namespace tolvo::lldp::capture {

using FrameFn = std::function<void(std::span<const std::uint8_t> frame)>;

struct FollowOptions {
  // The period comes from the caller's schedule: there is no default.
  explicit FollowOptions(std::chrono::milliseconds relist) : relist_period(relist) {}

  // How often the interface list is read again.
  std::chrono::milliseconds relist_period;
  // Passes over the list before it is no longer read; 0: no limit.
  std::size_t passes = 0;
  // Checked before every pass; false ends the following.
  std::function<bool()> keep_going;
};

// Reads the interface list, opens capture on every usable interface that is
// not captured yet and reads them all on the calling thread, polling their
// descriptors between two readings of the list; a capture that ends, for
// instance because its interface disappeared, is opened again when the
// interface is listed again. status is called with the first state and on
// every change of kind. Returns when keep_going says so (every capture is
// closed then) or, once the passes are done, when every capture has ended.
void follow_interfaces(const FrameFn& frame, const StatusFn& status,
                       const std::shared_ptr<CaptureLibrary>& library,
                       const FollowOptions& options);

// Reads one interface until an error, which it returns.
[[nodiscard]] Status capture_frames(CaptureHandle& handle, const FrameFn& frame);

}  // namespace tolvo::lldp::capture
