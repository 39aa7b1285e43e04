#include "discovery/lldp/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <span>
#include <utility>

#include "discovery/board/text.hpp"
#include "discovery/enrich.hpp"
#include "discovery/events.hpp"
#include "discovery/lldp/capture/start.hpp"
#include "discovery/seams.hpp"

namespace tolvo::lldp {

using discovery::board_count;
using discovery::BoardEntry;
using discovery::Clock;
using discovery::default_probe;
using discovery::find_by_ip;
using discovery::ProbeFn;
using discovery::push_boards;
using discovery::RegistryHandle;
using discovery::upsert_board;

namespace {

namespace asio = boost::asio;

void start_enrichment(const AppHandle& app, RegistryHandle registry, std::string key) {
  if (app.seams && app.seams->spawn_enrich_board) {
    app.seams->spawn_enrich_board(app, std::move(registry), std::move(key));
  } else {
    enrich::spawn_enrich_board(app, std::move(registry), std::move(key));
  }
}

asio::awaitable<void> run_lldp_listener(AppHandle app, RegistryHandle registry,
                                        LldpListenerOptions options) {
  asio::steady_timer delay(app.executor, app.timing().lldp_start_delay);
  co_await delay.async_wait(asio::as_tuple(asio::use_awaitable));
  // Capture's state reaches the page: empty while it works, otherwise why not.
  auto report = [app](const lldp::capture::CaptureStatus& status) {
    app.report_source(DiscoverySource::lldp, lldp::capture::off_reason(status));
  };
  std::optional<lldp::capture::SightingReceiver> sightings =
      options.start_capture ? options.start_capture(report) : std::nullopt;
  if (!sightings) {
    co_return;
  }
  for (;;) {
    std::optional<lldp::LldpAnnounce> sighting =
        co_await sightings->async_receive(asio::use_awaitable);
    if (!sighting) {
      co_return;  // every capture thread has ended
    }
    asio::co_spawn(
        app.executor,
        merge_lldp_announce(app, registry, std::move(*sighting), Clock::now(), options.probe),
        asio::detached);
  }
}

}  // namespace

std::string firmware_from_description(std::string_view description) {
  const auto comma = description.rfind(',');
  if (comma == std::string_view::npos) {
    return {};
  }
  // Trimmed again after the cut, which may end on white space.
  return board::trim_unicode_space(
      board::cap_peer_text(board::trim_unicode_space(description.substr(comma + 1))));
}

LldpListenerOptions lldp_listener_options(const Schedule& schedule) {
  return LldpListenerOptions{
      [](lldp::capture::StatusFn on_status) {
        return lldp::capture::start_capture(std::move(on_status));
      },
      default_probe(schedule),
  };
}

void spawn_lldp_listener(const AppHandle& app, RegistryHandle registry) {
  spawn_lldp_listener(app, std::move(registry), lldp_listener_options(app.timing()));
}

void spawn_lldp_listener(const AppHandle& app, RegistryHandle registry,
                         LldpListenerOptions options) {
  asio::co_spawn(app.executor, run_lldp_listener(app, std::move(registry), std::move(options)),
                 asio::detached);
}

asio::awaitable<void> merge_lldp_announce(AppHandle app, RegistryHandle registry,
                                          lldp::LldpAnnounce sighting) {
  ProbeFn probe = default_probe(app.timing());
  co_await merge_lldp_announce(std::move(app), std::move(registry), std::move(sighting),
                               Clock::now(), std::move(probe));
}

asio::awaitable<void> merge_lldp_announce(AppHandle app, RegistryHandle registry,
                                          lldp::LldpAnnounce sighting, Clock::time_point now,
                                          ProbeFn probe) {
  {
    // Seen less than the freshness period ago (whole seconds at most 14 with
    // the compiled-in 15 s): the registry already knows it, no probe.
    std::lock_guard lock(registry->mutex);
    if (const BoardEntry* entry = find_by_ip(registry->boards, sighting.management_address);
        entry != nullptr && now - entry->last_seen < app.timing().lldp_fresh) {
      co_return;
    }
  }
  std::string name =
      sighting.system_name.empty() ? sighting.management_address : sighting.system_name;
  if (!probe) {
    co_return;
  }
  std::optional<board::Board> found = co_await probe(sighting.management_address, std::move(name));
  if (!found) {
    co_return;
  }
  if (sighting.chassis_mac) {
    found->id = board::mac_to_id(std::span<const std::uint8_t, 6>(*sighting.chassis_mac));
  }
  if (found->firmware_version.empty()) {
    found->firmware_version = firmware_from_description(sighting.system_description);
  }
  std::string key;
  bool ip_was_known = false;
  {
    std::lock_guard lock(registry->mutex);
    ip_was_known = find_by_ip(registry->boards, found->ip) != nullptr;
    key = upsert_board(*registry, std::move(*found));
  }
  if (board_count(*registry) > 0) {
    app.emit(events::kScanState, R"({"scanning":false})");
  }
  push_boards(app, *registry);
  if (!ip_was_known) {
    start_enrichment(app, std::move(registry), std::move(key));
  }
}

}  // namespace tolvo::lldp
