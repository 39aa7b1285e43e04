#include "discovery/loop.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <random>
#include <span>
#include <string>

#include "discovery/events.hpp"
#include "discovery/gorlen_network/codec.hpp"
#include "discovery/gorlen_network/socket.hpp"
#include "discovery/gorlen_network/upsert.hpp"
#include "discovery/log.hpp"
#include "discovery/scan.hpp"

namespace tolvo::discovery {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::udp;
using gorlen_network::ProbeHandle;

namespace {

// Wakes the loop's wait from any thread. The loop runs on a strand; the poke is
// posted there and moves the wake timer's expiry into the past, which both ends
// a running wait and makes a wait that has not started yet complete at once.
struct Waker : std::enable_shared_from_this<Waker> {
  explicit Waker(asio::any_io_executor executor) : ex(std::move(executor)) {}

  void poke() {
    {
      std::lock_guard lock(mutex);
      poked = true;
      if (timer == nullptr) {
        return;
      }
    }
    asio::post(ex, [self = shared_from_this()] {
      std::lock_guard lock(self->mutex);
      if (self->timer != nullptr) {
        self->timer->expires_at(Clock::time_point{});
      }
    });
  }
  bool take_poke() {
    std::lock_guard lock(mutex);
    return std::exchange(poked, false);
  }
  void attach(asio::steady_timer* t) {
    std::lock_guard lock(mutex);
    timer = t;
  }

  asio::any_io_executor ex;
  std::mutex mutex;
  bool poked = false;
  asio::steady_timer* timer = nullptr;
};

// A periodic timer as plain data: every consumed tick moves the next one by a
// whole period, so ticks missed while the loop was busy come back to back.
struct Interval {
  Clock::duration period;
  Clock::time_point next;

  static Interval started_now(Clock::duration period) {
    // The immediate first tick is taken at creation: the next is one period away.
    return {period, Clock::now() + period};
  }
  bool take_tick(Clock::time_point now) {
    if (now < next) {
      return false;
    }
    next += period;
    return true;
  }
  // The same, but ticks missed while the loop was busy are dropped: the next
  // one is a period after the last that is due.
  bool take_tick_skipping(Clock::time_point now) {
    if (!take_tick(now)) {
      return false;
    }
    if (next <= now) {
      next += period * ((now - next) / period + 1);
    }
    return true;
  }
};

// The nine sources, in the order in which a turn looks at them.
enum Source : int {
  kDatagram,
  kProbeRequest,
  kFastProbe,
  kSlowProbe,
  kEmptyBrowse,
  kEnrich,
  kPeriodicBrowse,
  kPrune,
  kRescan,
  kSourceCount
};

class Loop {
 public:
  Loop(AppHandle app, std::shared_ptr<LoopMediator> mediator, NetworkTargets targets,
       RegistryHandle registry, ProbeHandle probe, RescanHandle rescan,
       std::unique_ptr<ProbeReceiver> probes, udp::socket socket)
      : app_(std::move(app)),
        mediator_(std::move(mediator)),
        targets_(std::move(targets)),
        registry_(std::move(registry)),
        probe_(std::move(probe)),
        rescan_(std::move(rescan)),
        probes_(std::move(probes)),
        socket_(std::move(socket)) {}

  awaitable<void> run() {
    auto ex = co_await asio::this_coro::executor;
    const Schedule& s = app_.timing();

    push_scan_state(app_, true);
    start_scan(/*with_lldp=*/true);

    // Created in this order; each has taken its immediate first tick.
    slow_ = Interval::started_now(s.slow_probe);
    fast_ = Interval::started_now(s.fast_probe);
    empty_browse_ = Interval::started_now(s.empty_browse);
    enrich_ = Interval::started_now(s.enrich);
    periodic_browse_ = Interval::started_now(s.periodic_browse);
    prune_ = Interval::started_now(s.prune);

    asio::steady_timer wake(ex);
    asio::steady_timer deadline(ex);
    auto waker = std::make_shared<Waker>(ex);
    waker->attach(&wake);
    // Detach the wake-ups however the loop ends (also when its runtime goes away).
    struct Detach {
      std::shared_ptr<Waker> waker;
      std::shared_ptr<RescanSignal> rescan;
      ~Detach() {
        waker->attach(nullptr);
        if (rescan) {
          rescan->set_notify(nullptr);
        }
      }
    } detach{waker, rescan_.shared()};
    auto poke = [waker] { waker->poke(); };
    probes_->queue()->set_notify(poke);
    if (rescan_.shared()) {
      rescan_.shared()->set_notify(poke);
    }

    buffer_.fill(0);
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pick(0, kSourceCount - 1);

    for (;;) {
      const int first = pick(rng);
      int ready = -1;
      for (int i = 0; i < kSourceCount && ready < 0; ++i) {
        const int source = (first + i) % kSourceCount;
        if (take_ready(source)) {
          ready = source;
        }
      }
      if (ready >= 0) {
        try {
          co_await handle(ready);
        } catch (const std::exception&) {
          // A failing operation must not end discovery; the timers retry.
        }
        continue;
      }
      wake.expires_at(Clock::time_point::max());
      if (waker->take_poke()) {
        continue;
      }
      deadline.expires_at(earliest_tick());
      using namespace asio::experimental::awaitable_operators;
      co_await (socket_.async_wait(udp::socket::wait_read, asio::as_tuple(use_awaitable)) ||
                wake.async_wait(asio::as_tuple(use_awaitable)) ||
                deadline.async_wait(asio::as_tuple(use_awaitable)));
    }
  }

 private:
  Clock::time_point earliest_tick() const {
    return std::min({slow_.next, fast_.next, empty_browse_.next, enrich_.next,
                     periodic_browse_.next, prune_.next});
  }

  // Looks at one source; when it is ready, takes what it offers.
  bool take_ready(int source) {
    const auto now = Clock::now();
    switch (source) {
      case kDatagram: {
        boost::system::error_code ec;
        udp::endpoint sender;
        received_ = socket_.receive_from(asio::buffer(buffer_), sender, 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          return false;
        }
        receive_failed_ = static_cast<bool>(ec);
        return true;
      }
      case kProbeRequest:
        return probes_->try_receive();
      case kFastProbe:
        return fast_.take_tick(now);
      case kSlowProbe:
        return slow_.take_tick(now);
      case kEmptyBrowse:
        return empty_browse_.take_tick(now);
      case kEnrich:
        return enrich_.take_tick_skipping(now);
      case kPeriodicBrowse:
        return periodic_browse_.take_tick(now);
      case kPrune:
        return prune_.take_tick(now);
      case kRescan:
        return rescan_.shared() && rescan_.shared()->try_take();
      default:
        return false;
    }
  }

  awaitable<void> handle(int source) {
    Registry& registry = *registry_;
    switch (source) {
      case kDatagram:
        if (!receive_failed_) {
          handle_datagram(std::span<const std::uint8_t>(buffer_.data(), received_));
        }
        break;
      case kProbeRequest:
        co_await probe();
        break;
      case kFastProbe:
        if (board_count(registry) == 0) {
          co_await probe();
        }
        break;
      case kSlowProbe:
        if (board_count(registry) != 0) {
          co_await probe();
        }
        break;
      case kEmptyBrowse:
        if (board_count(registry) != 0) {
          break;
        }
        spawn_browse(/*ends_scan=*/true);
        break;
      case kEnrich:
        spawn_enrich_pass();
        break;
      case kPeriodicBrowse:
        if (board_count(registry) == 0) {
          break;
        }
        spawn_browse(/*ends_scan=*/false);
        break;
      case kPrune:
        // What is already in the socket counts as seen: a board whose
        // announcement waits unread is not stale.
        drain_datagrams();
        if (prune_stale_boards(registry, Clock::now(), app_.timing().stale_after)) {
          push_scan_state(app_, true);
        }
        push_boards(app_, registry);
        break;
      case kRescan:
        push_scan_state(app_, true);
        start_scan(/*with_lldp=*/false);
        break;
      default:
        break;
    }
  }

  // A pass over all boards runs beside the loop, so that silent boards never
  // keep it from the socket or the prune; a tick while a pass still runs is
  // dropped.
  void spawn_enrich_pass() {
    if (enrich_running_->exchange(true)) {
      return;
    }
    asio::co_spawn(
        app_.executor,
        [app = app_, mediator = mediator_, registry = registry_,
         running = enrich_running_]() -> awaitable<void> {
          struct Done {
            std::shared_ptr<std::atomic<bool>> flag;
            ~Done() { *flag = false; }
          } done{running};
          try {
            co_await mediator->enrich_all(registry);
          } catch (const std::exception&) {
          }
          push_boards(app, *registry);
        },
        asio::detached);
  }

  // An mDNS browse takes seconds: it too runs beside the loop, one at a time.
  void spawn_browse(bool ends_scan) {
    if (browse_running_->exchange(true)) {
      return;
    }
    asio::co_spawn(
        app_.executor,
        [app = app_, mediator = mediator_, registry = registry_, running = browse_running_,
         ends_scan]() -> awaitable<void> {
          struct Done {
            std::shared_ptr<std::atomic<bool>> flag;
            ~Done() { *flag = false; }
          } done{running};
          try {
            co_await mediator->merge_mdns_boards(registry);
          } catch (const std::exception&) {
          }
          if (ends_scan && board_count(*registry) != 0) {
            push_scan_state(app, false);
          }
          push_boards(app, *registry);
        },
        asio::detached);
  }

  // Handles every datagram waiting in the socket, up to a bound per call.
  void drain_datagrams() {
    for (int i = 0; i < kDrainLimit && take_ready(kDatagram); ++i) {
      if (!receive_failed_) {
        handle_datagram(std::span<const std::uint8_t>(buffer_.data(), received_));
      }
    }
  }

  void handle_datagram(std::span<const std::uint8_t> bytes) {
    // The sender's address is not used: the board's address is in the payload.
    auto announce = gorlen_network::parse_presence_announce(bytes);
    if (!announce) {
      return;
    }
    std::string key = gorlen_network::upsert_announce(*registry_, *announce);
    if (board_count(*registry_) != 0) {
      push_scan_state(app_, false);
    }
    push_boards(app_, *registry_);
    mediator_->spawn_enrich_board(registry_, std::move(key));
  }

  awaitable<void> probe() {
    // A probe that cannot be sent is dropped; the next trigger tries again.
    (void)co_await gorlen_network::send_presence_probe(socket_, targets_.probe_target);
  }

  void start_scan(bool with_lldp) {
    schedule_scan_end(app_, registry_);
    spawn_background_scan(app_, mediator_, registry_);
    spawn_burst_probes(app_, ProbeHandle(probe_.queue()));
    if (with_lldp) {
      mediator_->spawn_lldp_listener(registry_);
    }
  }

  AppHandle app_;
  std::shared_ptr<LoopMediator> mediator_;
  NetworkTargets targets_;
  RegistryHandle registry_;
  ProbeHandle probe_;
  RescanHandle rescan_;
  std::unique_ptr<ProbeReceiver> probes_;
  udp::socket socket_;
  std::array<std::uint8_t, gorlen_network::kReceiveBufferSize> buffer_{};
  std::size_t received_ = 0;
  bool receive_failed_ = false;
  std::shared_ptr<std::atomic<bool>> enrich_running_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> browse_running_ = std::make_shared<std::atomic<bool>>(false);
  static constexpr int kDrainLimit = 4096;
  Interval slow_{}, fast_{}, empty_browse_{}, enrich_{}, periodic_browse_{}, prune_{};
};

}  // namespace

// GCC 12 reports the coroutine frame's own operator delete as mismatched here,
// depending on what else the translation unit holds: a false positive.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
awaitable<void> run_discovery(AppHandle app, std::shared_ptr<LoopMediator> mediator,
                              NetworkTargets targets, RegistryHandle registry, ProbeHandle probe,
                              RescanHandle rescan, int presence_socket,
                              std::unique_ptr<ProbeReceiver> probes) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.assign(udp::v4(), presence_socket, ec);
  if (!ec) {
    socket.non_blocking(true, ec);
  }
  if (ec) {
    log_line("Discovery error: " + ec.message());
    // Release what the loop owns: the descriptor (unless it was never valid)
    // and the receiving end, so that probe requests report the loop as gone.
    if (socket.is_open()) {
      socket.close(ec);
    } else if (presence_socket >= 0 && ec != asio::error::bad_descriptor) {
      ::close(presence_socket);
    }
    probes.reset();
    co_return;
  }
  if (!probes) {
    probes = std::make_unique<ProbeReceiver>(probe.queue());
  }
  Loop loop(std::move(app), std::move(mediator), std::move(targets), std::move(registry),
            std::move(probe), std::move(rescan), std::move(probes), std::move(socket));
  co_await loop.run();
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif

void spawn_discovery(AppHandle app, std::shared_ptr<LoopMediator> mediator, NetworkTargets targets,
                     RegistryHandle registry, ProbeHandle probe, RescanHandle rescan,
                     int presence_socket, std::unique_ptr<ProbeReceiver> probes) {
  auto strand = asio::make_strand(app.executor);
  asio::co_spawn(
      strand,
      run_discovery(std::move(app), std::move(mediator), std::move(targets), std::move(registry),
                    std::move(probe), std::move(rescan), presence_socket, std::move(probes)),
      asio::detached);
}

}  // namespace tolvo::discovery
