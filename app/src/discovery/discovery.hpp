// The discovery loop: presence socket, six timers, probe requests, rescans,
// and the three scan tasks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>

#include "app_handle.hpp"
#include "discovery/gorlen_network.hpp"
#include "discovery/registry.hpp"
#include "discovery/seams.hpp"
#include "network_targets.hpp"
#include "util/result.hpp"

namespace tolvo::discovery {

// A wake-up signal that keeps at most one pending wake-up. Safe from any thread.
class RescanSignal {
 public:
  // Stores the wake-up (a second one before it is taken changes nothing) and
  // pokes the waiting loop.
  void signal();
  // Takes the pending wake-up, if any.
  [[nodiscard]] bool try_take();
  // The loop's wake-up, called outside the lock after every signal.
  void set_notify(std::function<void()> notify);

 private:
  std::mutex mutex_;
  bool pending_ = false;
  std::function<void()> notify_;
};

class RescanHandle {
 public:
  explicit RescanHandle(std::shared_ptr<RescanSignal> signal) : signal_(std::move(signal)) {}
  void signal() const;
  [[nodiscard]] const std::shared_ptr<RescanSignal>& shared() const { return signal_; }

 private:
  std::shared_ptr<RescanSignal> signal_;
};

[[nodiscard]] std::shared_ptr<RescanSignal> new_rescan_signal();

// The receiving end of the probe-request queue; dropping it closes the queue,
// after which every ProbeHandle send fails.
class ProbeReceiver {
 public:
  explicit ProbeReceiver(std::shared_ptr<gorlen_network::ProbeQueue> queue)
      : queue_(std::move(queue)) {}
  ~ProbeReceiver();
  ProbeReceiver(const ProbeReceiver&) = delete;
  ProbeReceiver& operator=(const ProbeReceiver&) = delete;

  [[nodiscard]] bool try_receive() { return queue_->try_pop(); }
  [[nodiscard]] const std::shared_ptr<gorlen_network::ProbeQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<gorlen_network::ProbeQueue> queue_;
};

struct ProbeChannel {
  gorlen_network::ProbeHandle sender;
  std::unique_ptr<ProbeReceiver> receiver;
};
[[nodiscard]] ProbeChannel new_probe_channel();

// Starts run_discovery as a task of its own (on a strand of app.executor) and
// returns at once. The socket is a bound, non-blocking descriptor from
// create_udp_socket; the loop owns it from now on and sends its probes to
// targets.probe_target. The mediator gives the loop the other sources and
// enrichment.
void spawn_discovery(AppHandle app, std::shared_ptr<LoopMediator> mediator, NetworkTargets targets,
                     RegistryHandle registry, gorlen_network::ProbeHandle probe,
                     RescanHandle rescan, int presence_socket,
                     std::unique_ptr<ProbeReceiver> probes);

// Ends only when the socket cannot be registered; must run on a strand (or a
// single-threaded executor), as spawn_discovery arranges.
[[nodiscard]] boost::asio::awaitable<void> run_discovery(
    AppHandle app, std::shared_ptr<LoopMediator> mediator, NetworkTargets targets,
    RegistryHandle registry, gorlen_network::ProbeHandle probe, RescanHandle rescan,
    int presence_socket, std::unique_ptr<ProbeReceiver> probes);

void schedule_scan_end(const AppHandle& app, RegistryHandle registry);
void spawn_background_scan(const AppHandle& app, std::shared_ptr<LoopMediator> mediator,
                           RegistryHandle registry);
void spawn_burst_probes(const AppHandle& app, gorlen_network::ProbeHandle probe);

// "rescan_network": one probe request, one wake-up; never fails. When the loop
// has ended, one line goes to standard error.
void rescan_network(const gorlen_network::ProbeHandle& probe, const RescanHandle& rescan);

// Pushes "boards-updated" with the sorted list; "scan-state" with the flag.
void push_boards(const AppHandle& app, Registry& registry);
void push_scan_state(const AppHandle& app, bool scanning);

}  // namespace tolvo::discovery
