// What every backend task holds: the event sink, the task runtime, the timing
// schedule and the operations the discovery loop calls into.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "schedule.hpp"
#include "source_health.hpp"

namespace tolvo {

namespace events {
inline constexpr std::string_view kBoardsUpdated = "boards-updated";
inline constexpr std::string_view kScanState = "scan-state";
inline constexpr std::string_view kBoardUpdateProgress = "board-update-progress";
// Beyond the three board events: which discovery source is off, and why.
inline constexpr std::string_view kDiscoveryHealth = "discovery-health";
}  // namespace events

// Where events go. The window's sink pushes them into the page; tests record them.
// emit never fails from the caller's point of view and may be called from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, std::string json) = 0;
  // Pushes handed over but not yet taken by the receiver. A producer driven
  // by a peer that can outrun the page waits for this to fall.
  [[nodiscard]] virtual std::size_t backlog() const { return 0; }
};

struct DiscoverySeams;  // discovery/seams.hpp

struct AppHandle {
  std::shared_ptr<EventSink> sink;
  boost::asio::any_io_executor executor;
  std::shared_ptr<const Schedule> schedule = std::make_shared<const Schedule>();
  std::shared_ptr<const DiscoverySeams> seams;
  // Presence probes go here: the limited broadcast address in the program,
  // a loopback address in tests that run outside a namespace.
  boost::asio::ip::udp::endpoint probe_target;
  std::shared_ptr<SourceHealth> health = std::make_shared<SourceHealth>();

  void emit(std::string_view event, std::string json) const {
    if (sink) {
      sink->emit(event, std::move(json));
    }
  }
  // Records a discovery source's state (empty reason: it works) and tells the
  // page when that changed.
  void report_source(DiscoverySource source, std::string off_reason) const {
    if (health) {
      health->set(source, std::move(off_reason),
                  [this](std::string json) { emit(events::kDiscoveryHealth, std::move(json)); });
    }
  }
  [[nodiscard]] std::size_t event_backlog() const { return sink ? sink->backlog() : 0; }
  [[nodiscard]] const Schedule& timing() const { return *schedule; }
};

// The default probe target: 255.255.255.255:2405.
[[nodiscard]] boost::asio::ip::udp::endpoint default_probe_target();

}  // namespace tolvo
