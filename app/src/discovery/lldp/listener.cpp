/*
 * Turns LLDP sightings into registry entries. A detached task waits the start delay, starts
 * capture through the mediator and drains its queue, giving each sighting a task of its own. That
 * task skips addresses seen recently, probes the rest, completes the board's record from the LLDP
 * data, stores it, and then tells the page and starts enrichment where needed. The program's
 * mediator forwards capture, probe and enrichment to the modules that do the work.
 */
#include "discovery/lldp/listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <span>
#include <utility>

#include "board/text.hpp"
#include "discovery/lldp/capture.hpp"
#include "enrich/enrich.hpp"
#include "net/asio.hpp"
#include "registry/events.hpp"
#include "util/coroutine_warning.hpp"

namespace tolvo::lldp {

using registry::board_count;
using registry::Clock;
using registry::push_boards;
using registry::Registry;
using registry::SharedRegistry;

namespace {

// Whether the board at ip was last sighted less than fresh before now.
bool seen_within(Registry& registry, std::string_view ip, Clock::time_point now,
                 Clock::duration fresh) {
  const auto entry = registry.entry_at(ip);
  // An unknown address is never fresh. The comparison is strict: with a period of 15 s, an entry
  // seen 14.9 s ago is fresh and one seen exactly 15 s ago is probed again. An entry updated after
  // now was taken gives a negative age and counts as fresh.
  return entry && now - entry->last_seen < fresh;
}

asio::awaitable<void> run_lldp_listener(AppHandle app, SharedRegistry registry,
                                        std::shared_ptr<ListenerMediator> mediator) {
  asio::steady_timer delay(app.executor, app.timing().lldp_start_delay);
  co_await delay.async_wait(use_nothrow_awaitable);
  // Capture's state reaches the page: empty while it works, otherwise why not.
  auto report = [app](const lldp::capture::CaptureStatus& status) {
    app.report_source(DiscoverySource::lldp, lldp::capture::off_reason(status));
  };
  std::optional<lldp::capture::SightingReceiver> sightings = mediator->start_capture(report);
  if (!sightings) {
    co_return;
  }
  for (;;) {
    std::optional<lldp::LldpAnnounce> sighting =
        co_await sightings->async_receive(asio::use_awaitable);
    if (!sighting) {
      co_return;  // every capture thread has ended
    }
    // A task per sighting keeps a slow probe from holding up the queue. The time is taken here,
    // when the sighting is received, not when its task gets to run.
    asio::co_spawn(app.executor,
                   merge_lldp_announce(app, mediator, registry, std::move(*sighting), Clock::now()),
                   asio::detached);
  }
}

}  // namespace

std::string firmware_from_description(std::string_view description) {
  // For example, "Board, rev 2, 1.4.0 " is cut at the second comma and gives "1.4.0"; a
  // description that ends in a comma gives an empty string. The inner trim comes first so that
  // outer white space does not count towards the cap.
  const auto comma = description.rfind(',');
  if (comma == std::string_view::npos) {
    return {};
  }
  // Trimmed again after the cut, which may end on white space.
  return board::trim_unicode_space(
      board::cap_peer_text(board::trim_unicode_space(description.substr(comma + 1))));
}

std::optional<capture::SightingReceiver> ProgramListenerMediator::start_capture(
    capture::StatusFn on_status) {
  // The qualifier is needed: a bare start_capture would find this member and call itself.
  return capture::start_capture(std::move(on_status));
}

asio::awaitable<std::optional<board::Board>> ProgramListenerMediator::probe(std::string ip,
                                                                            std::string name) {
  return enrich::probe_corvanel_at(app_, std::move(ip), std::move(name));
}

void ProgramListenerMediator::spawn_enrich_board(SharedRegistry registry, std::string key) {
  enrich::spawn_enrich_board(app_, std::move(registry), std::move(key));
}

std::shared_ptr<ListenerMediator> ListenerMediator::create(AppHandle app) {
  return std::make_shared<ProgramListenerMediator>(std::move(app));
}

void spawn_lldp_listener(const AppHandle& app, SharedRegistry registry,
                         std::shared_ptr<ListenerMediator> mediator) {
  // The coroutine takes its own copy of app, so the caller's reference need not outlive this call.
  asio::co_spawn(app.executor, run_lldp_listener(app, std::move(registry), std::move(mediator)),
                 asio::detached);
}

// Stores a board that LLDP named and that answered its check.
registry::Stored store_found(const AppHandle& app, Registry& registry, board::Board found) {
  // Copied before found is moved into the registry, because the event below still needs them.
  const std::string ip = found.ip;
  const std::string name = found.hostname;
  auto stored = registry.upsert(std::move(found));
  if (stored.stored()) {
    app.saw_board(SightingSource::lldp, ip, name, !stored.address_known);
  }
  return stored;
}

TOLVO_COROUTINE_FRAME_WARNING_OFF
asio::awaitable<void> merge_lldp_announce(AppHandle app, std::shared_ptr<ListenerMediator> mediator,
                                          SharedRegistry registry, lldp::LldpAnnounce sighting,
                                          Clock::time_point now) {
  // Seen less than the freshness period ago (whole seconds at most 14 with
  // the compiled-in 15 s): the registry already knows it, no probe.
  if (seen_within(*registry, sighting.management_address, now, app.timing().lldp_fresh)) {
    co_return;
  }
  std::string name =
      sighting.system_name.empty() ? sighting.management_address : sighting.system_name;
  std::optional<board::Board> found =
      co_await mediator->probe(sighting.management_address, std::move(name));
  if (!found) {
    co_return;
  }
  // The announced chassis MAC takes precedence over the id from the probe, which stays only when
  // the frame carried no MAC. Both this and the firmware text must be set before the store.
  if (sighting.chassis_mac) {
    found->id = board::mac_to_id(std::span<const std::uint8_t, 6>(*sighting.chassis_mac));
  }
  // The probe's own version wins; the LLDP description only fills a gap.
  if (found->firmware_version.empty()) {
    found->firmware_version = firmware_from_description(sighting.system_description);
  }
  auto stored = store_found(app, *registry, std::move(*found));
  // This refusal still starts enrichment for the key, but sends no board list or scan state, as no
  // board was stored.
  if (stored.refused == registry::Refusal::proving) {
    mediator->spawn_enrich_board(std::move(registry), std::move(stored.key));
    co_return;
  }
  if (!stored.stored()) {
    co_return;  // refused: nothing changed
  }
  if (board_count(*registry) > 0) {
    app.emit(events::kScanState, R"({"scanning":false})");
  }
  push_boards(app, *registry);
  // A known address gets only the refreshed list; enrichment is for new ones. The registry pointer
  // is moved away here, after its last use above.
  if (!stored.address_known) {
    mediator->spawn_enrich_board(std::move(registry), std::move(stored.key));
  }
}
TOLVO_COROUTINE_FRAME_WARNING_ON

TOLVO_COROUTINE_FRAME_WARNING_ON

}  // namespace tolvo::lldp
