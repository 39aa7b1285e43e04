#include "capture_helper/follow.hpp"

#include <poll.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolvo::lldp::capture {

namespace {

using Kind = CaptureStatus::Kind;
using SteadyClock = std::chrono::steady_clock;

// Frames taken from one handle per round, so that a busy interface cannot
// keep the others waiting.
constexpr int kFramesPerRound = 64;

// Waits until fd is readable, at most the library's read time-out.
void wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  (void)::poll(&p, 1, kReadTimeoutMs);
}

// What one read of a capture gave.
enum class Read { frame, nothing_yet, ended };

// Reads one frame, if one is waiting, and hands it to frame; at the capture's
// end, why it ended goes into why.
Read read_frame(CaptureHandle& handle, const FrameFn& frame, std::string& why) {
  std::span<const std::uint8_t> data;
  switch (handle.next(data)) {
    case 1:
      frame(data);
      return Read::frame;
    case 0:
      return Read::nothing_yet;
    case -2:
      why = "no more packets";
      return Read::ended;
    default:
      why = handle.error();
      return Read::ended;
  }
}

// Says each change of kind once.
class Reporter {
 public:
  explicit Reporter(const StatusFn& status) : status_(status) {}
  void operator()(const CaptureStatus& now) {
    if (!reported_ || reported_->kind != now.kind) {
      reported_ = now;
      if (status_) {
        status_(now);
      }
    }
  }
  [[nodiscard]] bool capturing() const { return reported_ && reported_->kind == Kind::capturing; }

 private:
  const StatusFn& status_;
  std::optional<CaptureStatus> reported_;
};

// The open captures, by interface name, and how the last one ended.
class Captures {
 public:
  // Opens every usable interface not captured yet; the state after it.
  CaptureStatus open_listed(CaptureLibrary& library) {
    auto listed = library.list_interfaces();
    if (!listed) {
      return {Kind::list_failed, listed.error(), {}};
    }
    const auto usable = usable_interfaces(*listed);
    // A capture whose interface is gone (or no longer usable) is closed here
    // too: a removed interface does not always end its capture with an error.
    std::erase_if(open_, [&usable](const auto& open) {
      return std::none_of(usable.begin(), usable.end(),
                          [&open](const Interface& itf) { return itf.name == open.first; });
    });
    std::optional<CaptureStatus> open_failure;
    for (const Interface& itf : usable) {
      if (open_.contains(itf.name)) {
        continue;
      }
      auto opened = library.open(itf.name);
      if (opened) {
        open_.emplace(itf.name, std::move(*opened));
        last_end_error_.clear();
        continue;
      }
      // The first refusal of permission wins over other failures.
      const bool refused = is_permission_error(opened.error());
      if (!open_failure || (refused && open_failure->kind != Kind::not_permitted)) {
        open_failure = {refused ? Kind::not_permitted : Kind::stopped, opened.error(), {}};
      }
    }
    if (!open_.empty()) {
      return {Kind::capturing, {}, {}};
    }
    if (open_failure) {
      return *open_failure;
    }
    if (!last_end_error_.empty()) {
      return {Kind::stopped, last_end_error_, {}};
    }
    return {Kind::no_interface, {}, {}};
  }

  // Reads what every capture has until `until` (at least one round); a
  // capture that ends is closed.
  void read_until(SteadyClock::time_point until, const FrameFn& frame) {
    if (open_.empty()) {
      std::this_thread::sleep_until(until);
      return;
    }
    do {
      read_round(until, frame);
    } while (!open_.empty() && SteadyClock::now() < until);
  }

  // Reads until every capture has ended.
  void read_to_the_end(const FrameFn& frame) {
    while (!open_.empty()) {
      read_round(SteadyClock::now() + std::chrono::milliseconds(kReadTimeoutMs), frame);
    }
  }

  void close_all() { open_.clear(); }
  [[nodiscard]] const std::string& last_end_error() const { return last_end_error_; }

 private:
  // Waits until a descriptor is readable (or until), then reads every
  // capture that may have something.
  void read_round(SteadyClock::time_point until, const FrameFn& frame) {
    std::vector<pollfd> fds;
    bool without_fd = false;
    for (const auto& [name, handle] : open_) {
      const int fd = handle->selectable_fd();
      without_fd = without_fd || fd < 0;
      fds.push_back({fd, POLLIN, 0});  // poll skips a negative descriptor
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now());
    const int timeout = without_fd ? 0 : static_cast<int>(std::max<std::int64_t>(0, left.count()));
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      return;  // interrupted: the next round polls again
    }
    std::size_t i = 0;
    for (auto it = open_.begin(); it != open_.end(); ++i) {
      const bool ready = fds[i].fd < 0 || fds[i].revents != 0;
      if (ready && !read_some(*it->second, frame)) {
        it = open_.erase(it);  // closes the handle
      } else {
        ++it;
      }
    }
  }

  // False when the capture has ended (its text kept).
  bool read_some(CaptureHandle& handle, const FrameFn& frame) {
    for (int n = 0; n < kFramesPerRound; ++n) {
      const Read read = read_frame(handle, frame, last_end_error_);
      if (read != Read::frame) {
        return read == Read::nothing_yet;
      }
    }
    return true;
  }

  std::map<std::string, std::unique_ptr<CaptureHandle>> open_;
  std::string last_end_error_;
};

}  // namespace

Status capture_frames(CaptureHandle& handle, const FrameFn& frame) {
  std::string why;
  for (;;) {
    switch (read_frame(handle, frame, why)) {
      case Read::frame:
        break;
      case Read::nothing_yet:
        if (const int fd = handle.selectable_fd(); fd >= 0) {
          wait_readable(fd);
        }
        break;
      case Read::ended:
        return Error{why};
    }
  }
}

void follow_interfaces(const FrameFn& frame, const StatusFn& status,
                       const std::shared_ptr<CaptureLibrary>& library,
                       const FollowOptions& options) {
  Reporter report(status);
  Captures captures;
  bool stopped = false;
  for (std::size_t pass = 0; options.passes == 0 || pass < options.passes; ++pass) {
    if (options.keep_going && !options.keep_going()) {
      stopped = true;
      break;
    }
    report(captures.open_listed(*library));
    if (options.passes != 0 && pass + 1 == options.passes) {
      break;
    }
    captures.read_until(SteadyClock::now() + options.relist_period, frame);
  }
  if (stopped) {
    captures.close_all();
  } else {
    captures.read_to_the_end(frame);
  }
  // Capture that was running has ended with the last pass behind it.
  if (report.capturing()) {
    report({Kind::stopped, captures.last_end_error(), {}});
  }
}

}  // namespace tolvo::lldp::capture
