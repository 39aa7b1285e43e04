// Passive LLDP capture on operating-system threads, handing sightings to the
// task runtime through an unbounded queue.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/lldp.hpp"
#include "discovery/lldp_interfaces.hpp"
#include "util/result.hpp"

namespace tolvo::lldp::capture {

// ---- The sighting queue -------------------------------------------------------

namespace detail {
struct Waiter {
  boost::asio::any_io_executor executor;
  boost::asio::any_completion_handler<void(std::optional<LldpAnnounce>)> handler;
};
struct QueueState {
  std::mutex mutex;
  std::deque<LldpAnnounce> items;
  std::size_t writers = 0;
  bool reader_gone = false;
  std::unique_ptr<Waiter> waiting;  // the reader's pending receive
};
void deliver(Waiter waiter, std::optional<LldpAnnounce> value);
}  // namespace detail

// A sending end. Copies are further writers; the queue closes for the reader
// when the last one is gone. Never blocks.
class SightingSender {
 public:
  explicit SightingSender(std::shared_ptr<detail::QueueState> state);
  SightingSender(const SightingSender& other);
  SightingSender& operator=(const SightingSender&) = delete;
  SightingSender(SightingSender&& other) noexcept = default;
  SightingSender& operator=(SightingSender&&) = delete;
  ~SightingSender();

  // False when the reader is gone; the sighting is then dropped.
  bool send(LldpAnnounce announce) const;
  [[nodiscard]] bool reader_gone() const;

 private:
  void release();
  std::shared_ptr<detail::QueueState> state_;
};

// The one reading end. Dropping it closes the queue for the writers.
class SightingReceiver {
 public:
  explicit SightingReceiver(std::shared_ptr<detail::QueueState> state);
  SightingReceiver(const SightingReceiver&) = delete;
  SightingReceiver& operator=(const SightingReceiver&) = delete;
  SightingReceiver(SightingReceiver&& other) noexcept = default;
  SightingReceiver& operator=(SightingReceiver&& other) noexcept;
  ~SightingReceiver();

  // The next sighting, or nothing once every writer is gone and the queue is
  // drained. One receive at a time.
  template <class Token>
  auto async_receive(Token&& token) {
    return boost::asio::async_initiate<Token, void(std::optional<LldpAnnounce>)>(
        [state = state_](auto handler) {
          // Tracked work: a pending receive keeps the reader's executor running.
          detail::Waiter waiter{
              boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked),
              std::move(handler)};
          std::unique_lock lock(state->mutex);
          if (!state->items.empty()) {
            std::optional<LldpAnnounce> item = std::move(state->items.front());
            state->items.pop_front();
            lock.unlock();
            detail::deliver(std::move(waiter), std::move(item));
          } else if (state->writers == 0) {
            lock.unlock();
            detail::deliver(std::move(waiter), std::nullopt);
          } else {
            state->waiting = std::make_unique<detail::Waiter>(std::move(waiter));
          }
        },
        token);
  }

 private:
  void close();
  std::shared_ptr<detail::QueueState> state_;
};

struct SightingQueue {
  SightingSender sender;
  SightingReceiver receiver;
};
[[nodiscard]] SightingQueue new_sighting_queue();

// Where the one-line messages go (standard error in the program).
using Log = std::function<void(const std::string& line)>;
void log_to_stderr(const std::string& line);

inline constexpr const char* kThreadName = "lldp-capture";

// The capture helper: a small program without GTK that alone holds the
// capture permission and hands frames and its state over a pipe.
inline constexpr std::string_view kHelperName = "corvanel-tolvo-capture";
inline constexpr std::string_view kInstalledHelper =
    "/usr/libexec/corvanel-tolvo/corvanel-tolvo-capture";

// ---- Capture -------------------------------------------------------------------

// The capture helper this program starts: next to the program's own file, else
// in the libexec folder beside its bin folder, else the installed path. Found
// through /proc/self/exe only, never through PATH or the environment.
[[nodiscard]] std::string helper_path();
// The command that grants the helper at path the capture permission.
[[nodiscard]] std::string grant_command(const std::string& path);

// The program's capture: starts the capture helper and a "lldp-capture"
// thread that reads its pipe, decodes the frames into the queue, writes the
// state's line to standard error and hands the state to on_status. Nothing
// when the helper or the thread cannot be started (the state says why).
[[nodiscard]] std::optional<SightingReceiver> start_capture(StatusFn on_status = {});
[[nodiscard]] std::optional<SightingReceiver> start_capture_helper(const std::string& path, Log log,
                                                                   StatusFn on_status);

// Capture in this process through a capture library (tests and fakes): a
// "lldp-capture" thread runs capture_loop until the reader is gone.
[[nodiscard]] std::optional<SightingReceiver> start_capture(std::shared_ptr<CaptureLibrary> library,
                                                            Log log, StatusFn on_status = {});

// Follows the interfaces, decodes every frame into the queue and writes the
// line of each change of state to log; ends when the reader is gone or the
// passes of options are done, once every interface's capture has ended.
void capture_loop(SightingSender sender, std::shared_ptr<CaptureLibrary> library, const Log& log,
                  const StatusFn& on_status = {}, FollowOptions options = {});

// Captures on one interface until an error, which it returns.
[[nodiscard]] Status run_capture_on_device(const std::string& interface,
                                           const SightingSender& sender, CaptureLibrary& library);

}  // namespace tolvo::lldp::capture
