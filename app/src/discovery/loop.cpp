#include "discovery/loop.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "board/address.hpp"
#include "discovery/gorlen_network/codec.hpp"
#include "discovery/gorlen_network/socket.hpp"
#include "discovery/scan.hpp"
#include "net/asio.hpp"
#include "registry/events.hpp"
#include "util/log.hpp"

namespace tolvo::discovery {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::udp;

namespace {

// A periodic timer as plain data: every consumed tick moves the next one by a
// whole period, so ticks missed while the loop was busy come back to back.
struct Interval {
  registry::Clock::duration period;
  registry::Clock::time_point next;

  static Interval started_now(registry::Clock::duration period) {
    // The immediate first tick is taken at creation: the next is one period away.
    return {period, registry::Clock::now() + period};
  }
  bool take_tick(registry::Clock::time_point now) {
    if (now < next) {
      return false;
    }
    next += period;
    return true;
  }
  // The same, but ticks missed while the loop was busy are dropped: the next
  // one is a period after the last that is due.
  bool take_tick_skipping(registry::Clock::time_point now) {
    if (!take_tick(now)) {
      return false;
    }
    if (next <= now) {
      next += period * ((now - next) / period + 1);
    }
    return true;
  }
};

// What a source did when the loop looked at it.
enum class Turn {
  not_ready,    // nothing to take
  handled,      // taken and dealt with to the end
  wants_probe,  // taken; one probe to send
};

// Takes the waiting datagrams (one batch) and hands each, with its sender, to
// on_datagram. A failed receive counts as taken; the next turn receives again.
template <typename OnDatagram>
Turn take_presence_datagrams(udp::socket& socket, gorlen_network::DatagramBatch& batch,
                             const OnDatagram& on_datagram) {
  const auto received = batch.receive(socket.native_handle());
  if (received.ok() && *received == 0) {
    return Turn::not_ready;
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    on_datagram(batch.bytes(i), batch.sender(i));
  }
  return Turn::handled;
}

// One presence datagram: the board it announces, when the codec accepts it, is
// stored, then shown and read.
void handle_presence_datagram(const AppHandle& app, LoopMediator& mediator,
                              const registry::SharedRegistry& registry,
                              std::span<const std::uint8_t> bytes,
                              const asio::ip::address_v4& sender) {
  auto board = gorlen_network::accept_presence_datagram(bytes, sender, app.targets.board_addresses);
  if (!board) {
    return;
  }
  // Not stored (the registry refused it): nothing changed, nothing to push;
  // one that waits to prove itself is read.
  const std::string ip = board->ip;
  const std::string name = board->hostname;
  registry::Stored stored = registry->upsert(std::move(*board));
  if (stored.refused == registry::Refusal::proving) {
    mediator.spawn_enrich_board(registry, std::move(stored.key));
    return;
  }
  if (!stored.stored()) {
    return;
  }
  app.saw_board(SightingSource::presence, ip, name, !stored.address_known);
  if (registry::board_count(*registry) != 0) {
    registry::push_scan_state(app, false);
  }
  registry::push_boards(app, *registry);
  mediator.spawn_enrich_board(registry, std::move(stored.key));
}

// The presence socket registered with the loop's executor; the descriptor is
// closed when that fails.
Result<udp::socket> open_presence(const asio::any_io_executor& ex, util::UniqueFd fd) {
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.assign(udp::v4(), fd.get(), ec);
  if (ec) {
    return Error{ec.message()};
  }
  (void)fd.release();  // the socket owns it now
  socket.non_blocking(true, ec);
  if (ec) {
    return Error{ec.message()};
  }
  return socket;
}

class Loop {
 public:
  Loop(AppHandle app, std::shared_ptr<LoopMediator> mediator, registry::SharedRegistry registry,
       udp::socket presence, Sources sources, Senders senders)
      : app_(std::move(app)),
        mediator_(std::move(mediator)),
        registry_(std::move(registry)),
        presence_(std::move(presence)),
        probes_(std::move(sources.probes)),
        rescans_(std::move(sources.rescans)),
        senders_(std::move(senders)) {}

  awaitable<void> run() {
    auto ex = co_await asio::this_coro::executor;
    const Schedule& s = app_.timing();

    registry::push_scan_state(app_, true);
    start_scan(/*with_lldp=*/true);

    // Created in this order; each has taken its immediate first tick.
    slow_ = Interval::started_now(s.slow_probe);
    fast_ = Interval::started_now(s.fast_probe);
    empty_browse_ = Interval::started_now(s.empty_browse);
    enrich_ = Interval::started_now(s.enrich);
    periodic_browse_ = Interval::started_now(s.periodic_browse);
    prune_ = Interval::started_now(s.prune);

    asio::steady_timer deadline(ex);
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<std::size_t> pick(0, kSources.size() - 1);

    for (;;) {
      // From a random start, in the fixed order: the first ready source is
      // handled to the end before anything else is looked at.
      const std::size_t first = pick(rng);
      Turn turn = Turn::not_ready;
      for (std::size_t i = 0; i < kSources.size() && turn == Turn::not_ready; ++i) {
        try {
          turn = kSources[(first + i) % kSources.size()](*this, registry::Clock::now());
          if (turn == Turn::wants_probe) {
            co_await probe();
          }
        } catch (const std::exception&) {
          // Only allocation and Asio's system_error throw here (every step
          // reports its failure as a value): a failing turn must not end
          // discovery, the timers retry.
          turn = Turn::handled;
        }
      }
      if (turn != Turn::not_ready) {
        continue;
      }
      // None is ready: wait for the socket, a probe request or a rescan (these
      // waits take nothing), or the earliest tick.
      deadline.expires_at(earliest_tick());
      using namespace asio::experimental::awaitable_operators;
      co_await (presence_.async_wait(udp::socket::wait_read, use_nothrow_awaitable) ||
                probes_.async_wait(use_nothrow_awaitable) ||
                rescans_.async_wait(use_nothrow_awaitable) ||
                deadline.async_wait(use_nothrow_awaitable));
    }
  }

 private:
  // One source of the loop: says whether it is ready and, when it is, takes
  // what it offers and deals with it (all but sending a probe, which the loop
  // awaits).
  using Source = Turn (*)(Loop&, registry::Clock::time_point now);
  static const std::array<Source, 9> kSources;

  registry::Clock::time_point earliest_tick() const {
    return std::min({slow_.next, fast_.next, empty_browse_.next, enrich_.next,
                     periodic_browse_.next, prune_.next});
  }

  bool board_known() const { return registry::board_count(*registry_) != 0; }

  Turn take_datagrams() {
    return take_presence_datagrams(presence_, batch_, [this](auto bytes, const auto& sender) {
      handle_presence_datagram(app_, *mediator_, registry_, bytes, sender);
    });
  }

  // Handles every datagram waiting in the socket, up to a bound per call.
  void drain_datagrams() {
    for (std::size_t n = 0; n < kDrainLimit && take_datagrams() == Turn::handled;
         n += batch_.size() + 1) {
    }
  }

  // A probe while the registry is empty (or, with `when_known`, while it is not).
  Turn probe_tick(bool when_known) const {
    return board_known() == when_known ? Turn::wants_probe : Turn::handled;
  }

  awaitable<void> probe() {
    // A probe that cannot be sent is dropped; the next trigger tries again.
    (void)co_await gorlen_network::send_presence_probe(presence_, app_.targets.probe_target);
  }

  void prune() {
    // What is already in the socket counts as seen: a board whose
    // announcement waits unread is not stale.
    drain_datagrams();
    const std::size_t count = registry::board_count(*registry_);
    const std::vector<std::string> before = registry_->addresses();
    const bool emptied =
        registry::prune_stale_boards(*registry_, registry::Clock::now(), app_.timing().stale_after);
    if (registry::board_count(*registry_) < count) {
      log_lost(before);
    }
    if (emptied) {
      // Looking for boards again, as a scan does: it ends like one, so that an
      // empty network is shown as such once the scan's time is over.
      registry::push_scan_state(app_, true);
      schedule_scan_end(app_, registry_);
    }
    registry::push_boards(app_, *registry_);
    // Once a second at most, however fast sightings are refused.
    registry::report_board_list(app_, *registry_);
  }

  // The boards that a prune took: those of before no longer listed.
  void log_lost(const std::vector<std::string>& before) {
    const std::vector<std::string> after = registry_->addresses();
    const std::unordered_set<std::string> kept(after.begin(), after.end());
    for (const std::string& ip : before) {
      if (!kept.contains(ip)) {
        const auto trail = app_.trail ? app_.trail->at(ip) : std::nullopt;
        const std::string name = trail && !trail->name.empty() ? trail->name : ip;
        app_.log_session("Lost " + name + " (" + ip + "): not seen for a minute");
      }
    }
  }

  void rescan() {
    registry::push_scan_state(app_, true);
    start_scan(/*with_lldp=*/false);
  }

  // Runs task beside the loop unless the one of the same kind, whose flag is
  // running, still runs.
  void spawn_one_at_a_time(const std::shared_ptr<std::atomic<bool>>& running,
                           awaitable<void> task) {
    if (running->exchange(true)) {
      return;
    }
    asio::co_spawn(
        app_.executor,
        [](std::shared_ptr<std::atomic<bool>> flag, awaitable<void> body) -> awaitable<void> {
          // Lowered however the task ends, even when it is dropped unfinished.
          struct Lower {
            std::shared_ptr<std::atomic<bool>> flag;
            ~Lower() { *flag = false; }
          } lower{std::move(flag)};
          try {
            co_await std::move(body);
          } catch (const std::exception&) {
            // Allocation or Asio's system_error: this pass is lost, the next tick retries.
          }
        }(running, std::move(task)),
        asio::detached);
  }

  // A pass over all boards runs beside the loop, so that silent boards never
  // keep it from the socket or the prune; a tick while a pass still runs is
  // dropped.
  void spawn_enrich_pass() {
    spawn_one_at_a_time(enrich_running_, enrich_pass(app_, mediator_, registry_));
  }
  static awaitable<void> enrich_pass(AppHandle app, std::shared_ptr<LoopMediator> mediator,
                                     registry::SharedRegistry registry) {
    co_await mediator->enrich_all(registry);
    registry::push_boards(app, *registry);
  }

  // The source's turn when its work is done at once: work runs if it was taken.
  Turn run_if(bool taken, void (Loop::*work)()) {
    if (!taken) {
      return Turn::not_ready;
    }
    (this->*work)();
    return Turn::handled;
  }

  void browse_while_empty() {
    if (!board_known()) {
      spawn_browse(/*ends_scan=*/true);
    }
  }
  void browse_once_known() {
    if (board_known()) {
      spawn_browse(/*ends_scan=*/false);
    }
  }

  // An mDNS browse takes seconds: it too runs beside the loop, one at a time.
  void spawn_browse(bool ends_scan) {
    spawn_one_at_a_time(browse_running_, browse(app_, mediator_, registry_, ends_scan));
  }
  static awaitable<void> browse(AppHandle app, std::shared_ptr<LoopMediator> mediator,
                                registry::SharedRegistry registry, bool ends_scan) {
    co_await mediator->merge_mdns_boards(registry);
    if (ends_scan && registry::board_count(*registry) != 0) {
      registry::push_scan_state(app, false);
    }
    registry::push_boards(app, *registry);
  }

  void start_scan(bool with_lldp) {
    schedule_scan_end(app_, registry_);
    spawn_background_scan(app_, mediator_, registry_);
    spawn_burst_probes(app_, senders_.probe);
    if (with_lldp) {
      mediator_->spawn_lldp_listener(registry_);
    }
  }

  AppHandle app_;
  std::shared_ptr<LoopMediator> mediator_;
  registry::SharedRegistry registry_;
  udp::socket presence_;
  gorlen_network::ProbeReceiver probes_;
  RescanReceiver rescans_;
  Senders senders_;
  gorlen_network::DatagramBatch batch_;
  std::shared_ptr<std::atomic<bool>> enrich_running_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> browse_running_ = std::make_shared<std::atomic<bool>>(false);
  static constexpr std::size_t kDrainLimit = 4096;
  Interval slow_{}, fast_{}, empty_browse_{}, enrich_{}, periodic_browse_{}, prune_{};
};

// The nine sources, in the order in which a turn looks at them.
const std::array<Loop::Source, 9> Loop::kSources{{
    // A datagram on the presence socket.
    [](Loop& l, registry::Clock::time_point) { return l.take_datagrams(); },
    // A message on the probe-request queue: one probe.
    [](Loop& l, registry::Clock::time_point) {
      return l.probes_.try_receive() ? Turn::wants_probe : Turn::not_ready;
    },
    // The 2 s tick: a probe while no board is known.
    [](Loop& l, registry::Clock::time_point now) {
      return l.fast_.take_tick(now) ? l.probe_tick(/*when_known=*/false) : Turn::not_ready;
    },
    // The 20 s tick: a probe once a board is known.
    [](Loop& l, registry::Clock::time_point now) {
      return l.slow_.take_tick(now) ? l.probe_tick(/*when_known=*/true) : Turn::not_ready;
    },
    // The 15 s tick: a browse while no board is known, which ends the scan.
    [](Loop& l, registry::Clock::time_point now) {
      return l.run_if(l.empty_browse_.take_tick(now), &Loop::browse_while_empty);
    },
    // The 10 s tick: a pass over all boards; ticks missed meanwhile are dropped.
    [](Loop& l, registry::Clock::time_point now) {
      return l.run_if(l.enrich_.take_tick_skipping(now), &Loop::spawn_enrich_pass);
    },
    // The 60 s tick: a browse once a board is known.
    [](Loop& l, registry::Clock::time_point now) {
      return l.run_if(l.periodic_browse_.take_tick(now), &Loop::browse_once_known);
    },
    // The 1 s tick: prune the stale boards and push the list.
    [](Loop& l, registry::Clock::time_point now) {
      return l.run_if(l.prune_.take_tick(now), &Loop::prune);
    },
    // A rescan wake-up: a new scan.
    [](Loop& l, registry::Clock::time_point) {
      return l.run_if(l.rescans_.try_receive().has_value(), &Loop::rescan);
    },
}};

}  // namespace

awaitable<void> run_discovery(AppHandle app, std::shared_ptr<LoopMediator> mediator,
                              registry::SharedRegistry registry, Sources sources, Senders senders) {
  auto presence =
      open_presence(co_await asio::this_coro::executor, std::move(sources.presence_socket));
  if (!presence) {
    // The sources go with this task: probe requests now report the loop as gone.
    util::log_line("Discovery error: " + presence.error());
    co_return;
  }
  Loop loop(std::move(app), std::move(mediator), std::move(registry), std::move(presence).value(),
            std::move(sources), std::move(senders));
  co_await loop.run();
}

void spawn_discovery(AppHandle app, std::shared_ptr<LoopMediator> mediator,
                     registry::SharedRegistry registry, Sources sources, Senders senders) {
  auto strand = asio::make_strand(app.executor);
  asio::co_spawn(strand,
                 run_discovery(std::move(app), std::move(mediator), std::move(registry),
                               std::move(sources), std::move(senders)),
                 asio::detached);
}

}  // namespace tolvo::discovery
