/*
 * Starts the detached coroutines of a network scan on the app's executor and passes rescan
 * requests to the discovery loop. Each spawning function moves or copies its handles into the
 * coroutine's parameters, so a task keeps what it needs after the caller has returned. The tasks
 * do not wait for one another: those that work on boards meet only in the shared registry, and
 * each of them ends by pushing the board list.
 */
#include "discovery/scan.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "net/asio.hpp"
#include "registry/events.hpp"
#include "util/log.hpp"

namespace tolvo::discovery {

using asio::awaitable;
using asio::use_awaitable;
using gorlen_network::ProbeSender;

namespace {

awaitable<void> scan_end_task(AppHandle app, registry::SharedRegistry registry) {
  asio::steady_timer timer(co_await asio::this_coro::executor, app.timing().scan_end);
  co_await timer.async_wait(use_nothrow_awaitable);
  // The scan is over whether or not it found anything: an empty network is
  // shown as such, and the probing on the loop's timers goes on.
  registry::push_scan_state(app, false);
  registry::push_boards(app, *registry);
}

// The merge comes first because enrich_all takes its list of keys when it starts: boards merged
// later would miss this pass. Neither step pushes anything, so the push at the end shows both
// results.
awaitable<void> background_scan_task(AppHandle app, std::shared_ptr<LoopMediator> mediator,
                                     registry::SharedRegistry registry) {
  co_await mediator->merge_mdns_boards(registry);
  co_await mediator->enrich_all(registry);
  registry::push_boards(app, *registry);
}

awaitable<void> browse_task(AppHandle app, std::shared_ptr<LoopMediator> mediator,
                            registry::SharedRegistry registry) {
  co_await mediator->merge_mdns_boards(registry);
  registry::push_boards(app, *registry);
}

// Sends first and waits afterwards. With a count of 3 and an interval of 200 ms, probes go out at
// about 0, 200 and 400 ms and the task ends near 600 ms; a count of 0 sends none.
awaitable<void> burst_task(AppHandle app, ProbeSender probe) {
  auto ex = co_await asio::this_coro::executor;
  // Give way once, so the scan's other tasks get going first.
  co_await asio::post(ex, use_awaitable);
  asio::steady_timer timer(ex);
  for (std::uint32_t i = 0; i < app.timing().burst_count; ++i) {
    (void)probe.send();
    timer.expires_after(app.timing().burst_interval);
    co_await timer.async_wait(use_nothrow_awaitable);
  }
}

}  // namespace

void schedule_scan_end(const AppHandle& app, registry::SharedRegistry registry) {
  asio::co_spawn(app.executor, scan_end_task(app, std::move(registry)), asio::detached);
}

void spawn_background_scan(const AppHandle& app, std::shared_ptr<LoopMediator> mediator,
                           registry::SharedRegistry registry) {
  asio::co_spawn(app.executor, background_scan_task(app, std::move(mediator), std::move(registry)),
                 asio::detached);
}

void spawn_browse_now(const AppHandle& app, std::shared_ptr<LoopMediator> mediator,
                      registry::SharedRegistry registry) {
  asio::co_spawn(app.executor, browse_task(app, std::move(mediator), std::move(registry)),
                 asio::detached);
}

void spawn_burst_probes(const AppHandle& app, ProbeSender probe) {
  asio::co_spawn(app.executor, burst_task(app, std::move(probe)), asio::detached);
}

void rescan_network(const Senders& loop) {
  if (auto sent = loop.probe.send(); !sent) {
    util::log_line("Rescan probe request failed: discovery not running: " + sent.error());
  }
  // Signalled even when the probe request failed. Repeated signals before the loop takes one count
  // as a single wake-up.
  loop.rescan.signal();
}

}  // namespace tolvo::discovery
