// What every backend task holds: the event sink, the task runtime, the
// timing schedule and where boards are reached.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "board_trail.hpp"
#include "net/host_gate.hpp"
#include "network_targets.hpp"
#include "schedule.hpp"
#include "session_log.hpp"
#include "source_health.hpp"
#include "update_ends.hpp"

namespace tolvo {

namespace events {
inline constexpr std::string_view kBoardsUpdated = "boards-updated";
inline constexpr std::string_view kScanState = "scan-state";
inline constexpr std::string_view kBoardUpdateProgress = "board-update-progress";
// Beyond the three board events: which discovery source is off, and why.
inline constexpr std::string_view kDiscoveryHealth = "discovery-health";
// New entries of the session log.
inline constexpr std::string_view kSessionLog = "session-log";
}  // namespace events

// Pushes of one producer that a sink has accepted and its receiver has not
// taken yet. A producer driven by a peer that can outrun the page waits for
// its own count to fall; nobody else's pushes hold it back.
class PushTally {
 public:
  [[nodiscard]] std::size_t outstanding() const { return count_.load(); }
  void add() { count_.fetch_add(1); }
  void taken() { count_.fetch_sub(1); }

 private:
  std::atomic<std::size_t> count_{0};
};

// The JSON text of a snapshot, made when it is needed.
using SnapshotText = std::function<std::string()>;

struct Push {
  std::string event;
  // The payload; for a snapshot, `make` gives it instead.
  std::string json;
  // Set for a snapshot: the receiver only ever needs the latest one, so a
  // sink may make its text late and skip it when a newer one replaces it.
  SnapshotText make;
  // Counts the push until the receiver has taken it; may be empty.
  std::shared_ptr<PushTally> tally;
};

// Where events go. The window's sink pushes them into the page; tests record them.
// emit and push never fail from the caller's point of view and may be called
// from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, std::string json) = 0;
  // The default hands every push on at once, a snapshot made on the spot.
  virtual void push(Push p) { emit(p.event, p.make ? p.make() : std::move(p.json)); }
  // Pushes accepted but not yet taken by the receiver, of every producer.
  [[nodiscard]] virtual std::size_t backlog() const { return 0; }
};

struct AppHandle {
  std::shared_ptr<EventSink> sink;
  boost::asio::any_io_executor executor;
  // Where the HTTP exchanges of board reads run: threads of their own, so that
  // the thousands of reads after a probe do not all queue behind the tasks'
  // one thread. None: on executor.
  std::optional<boost::asio::any_io_executor> board_requests;
  // Every timing of every task. Whoever makes a handle gives it its schedule
  // (the program its own, a test its scaled one): none falls back to the
  // compiled-in timings.
  std::shared_ptr<const Schedule> schedule;
  // Where probes and board requests go: nowhere and port 80 unless set; the
  // program sets program_targets().
  NetworkTargets targets;
  std::shared_ptr<SourceHealth> health = std::make_shared<SourceHealth>();
  // The checks of hosts that LLDP and mDNS name; copies of the handle share it.
  net::HostGate host_checks;
  // Counts the pushes made through this handle (and its copies) until the
  // page has taken them; empty: not counted.
  std::shared_ptr<PushTally> tally;
  // Told when an update has ended; empty: nobody outside the window listens.
  std::shared_ptr<UpdateEndListener> update_ends;
  // What happened this session, and what was seen of each board; copies of
  // the handle share them.
  std::shared_ptr<SessionLog> session_log = std::make_shared<SessionLog>();
  std::shared_ptr<BoardTrail> trail = std::make_shared<BoardTrail>();

  void emit(std::string_view event, std::string json) const {
    if (sink) {
      sink->push({std::string(event), std::move(json), {}, tally});
    }
  }
  void emit_snapshot(std::string_view event, SnapshotText make) const {
    if (sink) {
      sink->push({std::string(event), {}, std::move(make), tally});
    }
  }
  // Records a discovery source's state (empty reason: it works) and tells the
  // page when that changed.
  void report_source(DiscoverySource source, std::string off_reason) const {
    if (health) {
      health->set(source, off_reason, [&](std::string json) {
        emit(events::kDiscoveryHealth, std::move(json));
        log_source_change(source, off_reason);
      });
    }
  }
  // Adds an entry to the session log and tells the page. The entries go as
  // a snapshot: a burst (thousands of boards found) reaches the page as one
  // event carrying all of it.
  void log_session(std::string text) const {
    if (!session_log) {
      return;
    }
    session_log->add(std::move(text));
    if (sink) {
      sink->push({std::string(events::kSessionLog),
                  {},
                  [log = session_log] { return log->take_new_json(); },
                  tally});
    }
  }
  void log_source_change(DiscoverySource source, const std::string& off_reason) const {
    // The full list's line changes with every refused sighting: not logged.
    if (source == DiscoverySource::board_list) {
      return;
    }
    const std::string name = source == DiscoverySource::mdns ? "mDNS" : "LLDP";
    log_session(off_reason.empty() ? name + " on" : name + " off: " + off_reason);
  }
  // A discovery source named the board at ip; found: it was not listed before.
  void saw_board(SightingSource source, const std::string& ip, const std::string& name,
                 bool found) const {
    if (trail) {
      trail->saw(source, ip, name, unix_ms_now());
    }
    if (found) {
      static constexpr std::string_view kBy[] = {"presence", "mDNS", "LLDP", "address"};
      log_session("Found " + (name.empty() ? ip : name) + " (" + ip + ") by " +
                  std::string(kBy[static_cast<std::size_t>(source)]));
    }
  }
  void tell_update_ended(const UpdateEnd& end) const {
    log_session("Update of " + end.name + " ended: " + end.text);
    if (update_ends) {
      update_ends->update_ended(end);
    }
  }
  // This handle's own pushes that the page has not taken yet.
  [[nodiscard]] std::size_t event_backlog() const { return tally ? tally->outstanding() : 0; }
  [[nodiscard]] const Schedule& timing() const { return *schedule; }
};

}  // namespace tolvo
