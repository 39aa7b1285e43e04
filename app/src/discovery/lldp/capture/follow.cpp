/*
 * Lists the network interfaces pass after pass, opens a capture on each usable one that is not
 * active yet and gives it a reading thread that passes its frames to a callback. The listing
 * thread and the reading threads share one mutex-guarded record of active names and the last end
 * error. After each pass the listing thread derives one overall state, reports it if its kind
 * changed, and joins the threads that have ended.
 */
#include "discovery/lldp/capture/follow.hpp"

#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace tolvo::lldp::capture {

// Has no successful return: a frame or a read time-out (0) goes round again, while -2 and any
// other value end the loop with an error text. The callback must copy what it keeps, since the
// next read invalidates the span.
Status capture_frames(CaptureHandle& handle, const FrameFn& frame) {
  for (;;) {
    std::span<const std::uint8_t> data;
    switch (handle.next(data)) {
      case 1:
        frame(data);
        break;
      case 0:
        break;
      case -2:
        return Error{"no more packets"};
      default:
        return Error{handle.error()};
    }
  }
}

namespace {

// What the reading threads share with the thread that lists.
struct Following {
  std::mutex mutex;
  std::set<std::string> active;
  std::string last_end_error;
};

// One reading thread; done is set under the mutex as its last step.
struct Reader {
  std::thread thread;
  bool done = false;
};

}  // namespace

void follow_interfaces(const FrameFn& frame, const StatusFn& status,
                       const std::shared_ptr<CaptureLibrary>& library,
                       const FollowOptions& options) {
  using Kind = CaptureStatus::Kind;
  Following shared;
  // A list, because each thread holds a reference to its own Reader, which must stay put while
  // others are added or erased.
  std::list<Reader> readers;
  std::optional<CaptureStatus> reported;
  auto report = [&](const CaptureStatus& now) {
    // Only the kind is compared: a second stopped with another error text is not handed on.
    if (!reported || reported->kind != now.kind) {
      reported = now;
      if (status) {
        status(now);
      }
    }
  };

  for (std::size_t pass = 0; options.passes == 0 || pass < options.passes; ++pass) {
    if (options.keep_going && !options.keep_going()) {
      break;
    }
    CaptureStatus now;
    auto listed = library->list_interfaces();
    if (!listed) {
      now = {Kind::list_failed, listed.error(), {}};
    } else {
      std::optional<CaptureStatus> open_failure;
      bool opened_now = false;  // even if its capture has ended already
      const std::vector<Interface> usable = usable_interfaces(*listed);
      for (const Interface& itf : usable) {
        {
          std::lock_guard lock(shared.mutex);
          if (shared.active.contains(itf.name)) {
            continue;
          }
        }
        auto opened = library->open(itf.name);
        if (!opened) {
          // The first refusal of permission wins over other failures.
          const bool refused = is_permission_error(opened.error());
          // For example, a stopped failure followed by a refusal ends as the refusal, and a later
          // refusal does not replace it.
          if (!open_failure || (refused && open_failure->kind != Kind::not_permitted)) {
            open_failure = {refused ? Kind::not_permitted : Kind::stopped, opened.error(), {}};
          }
          continue;
        }
        // Held until the thread is started and recorded: a capture that ends at once has to wait
        // before it can erase its name and set done.
        std::lock_guard lock(shared.mutex);
        shared.active.insert(itf.name);
        shared.last_end_error.clear();
        Reader& reader = readers.emplace_back();
        try {
          reader.thread =
              std::thread([&shared, &frame, &reader, name = itf.name,
                           handle = std::shared_ptr<CaptureHandle>(std::move(*opened))] {
                Status end = capture_frames(*handle, frame);
                std::lock_guard done(shared.mutex);
                shared.active.erase(name);
                shared.last_end_error = end.ok() ? std::string() : end.error();
                reader.done = true;
              });
          opened_now = true;
        } catch (const std::system_error& e) {
          readers.pop_back();
          shared.active.erase(itf.name);
          open_failure = {Kind::stopped, std::string(messages::kSpawnFailed) + e.what(), {}};
        }
      }
      std::lock_guard lock(shared.mutex);
      // One running capture outranks failures elsewhere: with one interface active and another
      // refused, the state is capturing.
      if (!shared.active.empty() || opened_now) {
        now = {Kind::capturing, {}, {}};
      } else if (open_failure) {
        now = *open_failure;
      } else if (!shared.last_end_error.empty()) {
        now = {Kind::stopped, shared.last_end_error, {}};
      } else {
        now = {Kind::no_interface, {}, {}};
      }
    }
    report(now);

    // Threads that ended are joined; their interfaces are opened again by a
    // later pass that lists them.
    for (auto it = readers.begin(); it != readers.end();) {
      bool done = false;
      {
        std::lock_guard lock(shared.mutex);
        done = it->done;
      }
      if (done) {
        it->thread.join();
        it = readers.erase(it);
      } else {
        ++it;
      }
    }
    if (options.passes != 0 && pass + 1 == options.passes) {
      break;
    }
    std::this_thread::sleep_for(options.relist_period);
  }

  // The threads refer to shared, readers and frame, so this function may return only after each of
  // them has ended.
  for (Reader& reader : readers) {
    reader.thread.join();
  }
  // Capture that was running has ended with the last pass behind it.
  if (reported && reported->kind == Kind::capturing) {
    std::lock_guard lock(shared.mutex);
    report({Kind::stopped, shared.last_end_error, {}});
  }
}

}  // namespace tolvo::lldp::capture
