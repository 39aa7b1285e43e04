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

// ---- The capture library, as a seam --------------------------------------------

struct Interface {
  std::string name;
  bool has_address = false;
};

// One activated capture handle with the LLDP filter installed.
class CaptureHandle {
 public:
  virtual ~CaptureHandle() = default;
  // pcap_next_ex: 1 a frame (in frame, valid until the next call), 0 read
  // time-out, -1 error (see error()), -2 no more packets.
  virtual int next(std::span<const std::uint8_t>& frame) = 0;
  [[nodiscard]] virtual std::string error() const = 0;
};

class CaptureLibrary {
 public:
  virtual ~CaptureLibrary() = default;
  // Every interface, in the library's order.
  [[nodiscard]] virtual Result<std::vector<Interface>> list_interfaces() = 0;
  // Create, apply the capture settings, activate, install the filter.
  [[nodiscard]] virtual Result<std::unique_ptr<CaptureHandle>> open(const std::string& name) = 0;
};

// libpcap.
[[nodiscard]] std::shared_ptr<CaptureLibrary> pcap_library();

// The capture settings, the same for every interface.
inline constexpr std::string_view kCaptureFilter = "ether proto 0x88cc";
inline constexpr int kReadTimeoutMs = 500;

// Where the one-line messages go (standard error in the program).
using Log = std::function<void(const std::string& line)>;
void log_to_stderr(const std::string& line);

namespace messages {
inline constexpr std::string_view kUnableToList = "LLDP: unable to list interfaces: ";
inline constexpr std::string_view kCaptureStopped = "LLDP: capture stopped: ";
inline constexpr std::string_view kNoInterface =
    "LLDP: no suitable network interface (capture disabled)";
inline constexpr std::string_view kSpawnFailed = "failed to spawn thread: ";
}  // namespace messages

inline constexpr const char* kThreadName = "lldp-capture";

// ---- Capture -------------------------------------------------------------------

// Interfaces worth capturing on: at least one address, no "lo" in the name.
[[nodiscard]] std::vector<Interface> usable_interfaces(const std::vector<Interface>& all);

// Starts the "lldp-capture" thread and returns the reading end, or nothing
// when the thread cannot be created.
[[nodiscard]] std::optional<SightingReceiver> start_capture();
[[nodiscard]] std::optional<SightingReceiver> start_capture(std::shared_ptr<CaptureLibrary> library,
                                                            Log log);

// Body of the "lldp-capture" thread; returns when capture has ended everywhere.
void capture_loop(SightingSender sender, std::shared_ptr<CaptureLibrary> library, const Log& log);

// Captures on one interface until an error, which it returns.
[[nodiscard]] Status run_capture_on_device(const std::string& interface,
                                           const SightingSender& sender, CaptureLibrary& library);

}  // namespace tolvo::lldp::capture
