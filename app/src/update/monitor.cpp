#include "update/monitor.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "enrich/enrich.hpp"
#include "net/asio.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"
#include "registry/events.hpp"
#include "update/report.hpp"
#include "update/start.hpp"
#include "update/state.hpp"
#include "util/coroutine_warning.hpp"
#include "util/strict_json.hpp"

namespace tolvo::update {

using asio::use_awaitable;

namespace {

constexpr std::string_view kSubprotocol = "corvanel";

using registry::push_boards;

void publish(const AppHandle& app, registry::Registry& registry, std::string_view ip,
             const OtaProgress& report) {
  publish_update_state(app, registry, ip, report.state, report.progress, report.total);
}

// A client that cannot be built with its time-out makes every request of its
// phase a failed one: a request without a time-out could hold the monitor for ever.
std::optional<net::HttpClient> http_client(std::chrono::milliseconds timeout) {
  net::HttpClientOptions options;
  options.timeout = timeout;
  if (auto client = net::make_http_client(std::move(options)); client) {
    return std::move(client).value();
  }
  return std::nullopt;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(use_nothrow_awaitable);
}

bool is_success(unsigned status) {
  return status >= 200 && status <= 299;
}

// Pushes the page may have outstanding before a monitor reads its board's
// next message.
constexpr std::size_t kMaxEventBacklog = 8;

// Every report is pushed, but a board may send them faster than the page
// takes them: the next message is read once the page has caught up, so that
// a flooding board is held back by its own connection instead of piling up
// pushes without bound. A page that never catches up holds it back no longer
// than event_backlog_wait.
asio::awaitable<void> let_page_catch_up(const AppHandle& app) {
  const Schedule& s = app.timing();
  const auto give_up = std::chrono::steady_clock::now() + s.event_backlog_wait;
  while (app.event_backlog() > kMaxEventBacklog && std::chrono::steady_clock::now() < give_up) {
    co_await pause(s.event_backlog_pause);
  }
}

asio::awaitable<bool> watch_update_websocket(net::WebSocket& ws, const AppHandle& app,
                                             registry::Registry& registry, const std::string& ip) {
  using Kind = net::WebSocketMessage::Kind;
  const auto timeout = app.timing().ws_message_timeout;
  // Pings keep the connection, not the phase: without a report for a whole
  // message time-out the phase ends and polling follows the board instead.
  auto report_due = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto msg = co_await ws.read(timeout, report_due);
    switch (msg.kind) {
      case Kind::text:
        if (auto report = parse_ota_progress(msg.data)) {
          publish(app, registry, ip, *report);
          if (report->state == "finished") {
            co_return true;
          }
          co_await let_page_catch_up(app);
          // Waiting for the page is not the board's silence.
          report_due = std::chrono::steady_clock::now() + timeout;
        }
        break;
      case Kind::binary:
        break;
      case Kind::closed:
      case Kind::timed_out:
      case Kind::failed:
        co_return false;
    }
  }
}

// The end of the wait for a board after its update: the answer that showed
// it back, or nothing when it was given up.
using BoardBack = std::optional<enrich::SystemState>;

// Whether a report says the board is updating, or has just finished.
bool shows_an_update(const std::optional<OtaProgress>& report) {
  return report &&
         (report->state == "finished" || board::is_update_state_in_progress(report->state));
}

// Polls until "finished" or the last poll; the up times the board reports go
// into watch, so that its restart can be told afterwards. After a refused
// start the board is followed only in case it started anyway: an answer that
// shows no update ends the polling, and is returned as the board's state.
asio::awaitable<BoardBack> poll_update_progress_http(const AppHandle& app,
                                                     registry::Registry& registry,
                                                     const std::string& ip, RestartWatch& watch,
                                                     bool refused) {
  const Schedule& s = app.timing();
  const auto client = http_client(s.update_poll_timeout);
  const std::string url = board::url(ip, app.targets.board_port, "/system_state");
  for (std::uint32_t n = 0; n < s.update_polls; ++n) {
    if (n > 0) {
      co_await pause(s.update_poll_pause);
    }
    std::optional<nlohmann::json> value;
    if (client) {
      if (auto response = co_await client->get(url); response && is_success(response->status)) {
        if (auto parsed = util::parse_strict_json(response->body)) {
          value = std::move(parsed).value();
        }
      }
    }
    if (!value) {
      mark_reconnecting(app, registry, ip);
      continue;
    }
    auto state = enrich::decode_system_state_json(*value);
    if (state && state->uptime) {
      watch.last_uptime = state->uptime;
    }
    auto report = parse_ota_from_system_state(*value);
    if (refused && !shows_an_update(report) && state && !state->board_model.empty()) {
      co_return std::move(state);
    }
    if (report) {
      publish(app, registry, ip, *report);
      if (report->state == "finished") {
        co_return std::nullopt;
      }
    } else if (n > 5) {
      // The board answers but says nothing about the update: show it moving.
      publish(app, registry, ip, {"updating", std::min<std::uint32_t>(2 * n - 10, 90), 100});
    }
  }
  co_return std::nullopt;
}

// Checks the board until it is back (back_after_update) or the last check.
// The first check goes at once: an answer then still comes from before the
// restart and gives the up time a quick restart is told by.
asio::awaitable<BoardBack> wait_for_board_after_update(const AppHandle& app,
                                                       registry::Registry& registry,
                                                       const std::string& ip, RestartWatch& watch) {
  const Schedule& s = app.timing();
  publish(app, registry, ip, {"reconnecting", 100, 100});
  watch.finished_at = std::chrono::steady_clock::now();
  const auto client = http_client(s.update_poll_timeout);
  const std::string url = board::url(ip, app.targets.board_port, "/system_state");
  for (std::uint32_t i = 0; i < s.reconnect_checks; ++i) {
    if (i > 0) {
      co_await pause(s.reconnect_pause);
    }
    // One request per check.
    CheckAnswer answer;
    if (client) {
      if (auto response = co_await client->get(url); response && is_success(response->status)) {
        answer.state = enrich::decode_system_state(response->body);
        if (answer.state) {
          if (auto report = parse_ota_progress(response->body)) {
            answer.update_state = std::move(report->state);
          }
        }
      }
    }
    if (back_after_update(watch, answer, std::chrono::steady_clock::now(),
                          s.settle_without_restart)) {
      co_return std::move(answer.state);
    }
  }
  co_return std::nullopt;
}

// The one place a started update ends, whether the board came back or was
// given up. The board's update state goes, its slot goes to the next queued
// board, and the answer that ended the wait is written at once (firmware, up
// time, what is offered now), so the row shows the board as it is without
// waiting for the next enrichment; the outcome is judged from that answer. A board given up is
// unreachable and counts as seen at the give-up: it stays listed, marked so,
// for the usual time before it is pruned, and the user can tell it did not
// come back (its update ended with its read failed).
void end_board_update(const AppHandle& app, const registry::SharedRegistry& registry,
                      const std::string& ip, const BoardBack& back) {
  const auto ended_at = epoch_ms_now();
  const auto ended = registry->end_update(
      ip,
      [&back, &app](registry::BoardEntry& entry) {
        board::Board& b = entry.board;
        entry.last_seen = registry::Clock::now();
        if (back) {
          enrich::apply_system_state(b, *back, app.targets.board_addresses);
        } else {
          // Its last values stay in the record for what it was; not live, the
          // page shows none of them as current.
          b.enrichment_status = board::EnrichmentStatus::failed;
          b.last_read_failed = true;
        }
      },
      [&back, ended_at](const board::Board& after, const board::UpdateTarget& target) {
        return back ? board::outcome_when_back(target, after, ended_at)
                    : board::outcome_lost(ended_at);
      });
  start_next_updates(app, registry);
  push_boards(app, *registry);
  if (ended.outcome) {
    app.tell_update_ended({ended.name, ended.outcome->kind, ended.outcome->text});
  }
}

// The firmware a system state says the board runs, if it says.
const std::string* running_firmware(const enrich::SystemState& state) {
  if (!state.ota || state.ota->updatable.empty() ||
      state.ota->updatable.front().current_firmware_version.empty()) {
    return nullptr;
  }
  return &state.ota->updatable.front().current_firmware_version;
}

}  // namespace

TOLVO_COROUTINE_FRAME_WARNING_OFF
asio::awaitable<void> monitor_board_update(AppHandle app, registry::SharedRegistry registry,
                                           std::string ip) {
  // Waiting for the page counts this monitor's own pushes only.
  app.tally = std::make_shared<PushTally>();
  // Every failure leads to the next phase; the board's update state is
  // cleared whatever happened.
  bool finished = false;
  bool refused = false;
  RestartWatch watch;
  if (auto entry = registry->entry_at(ip)) {
    watch.firmware_before = entry->board.firmware_version;
    watch.offered = entry->board.available_firmware;
    // Queueing cleared the last outcome: a refusal is this start's.
    refused = entry->board.update_outcome &&
              entry->board.update_outcome->kind == board::OutcomeKind::start_refused;
  }
  try {
    if (board::is_board_address(ip, app.targets.board_addresses)) {
      net::WebSocketOptions options(app.timing().ws_connect_timeout, app.timing().ws_close_wait);
      options.host = ip;
      options.port = app.targets.board_port;
      options.target = "/ws";
      options.subprotocol = std::string(kSubprotocol);
      // A named value: GCC 12 mishandles temporaries passed to a coroutine.
      auto ws = co_await net::open_websocket(std::move(options));
      if (ws) {
        finished = co_await watch_update_websocket(*ws, app, *registry, ip);
        // The board is told that the program is done with it, and answers.
        co_await ws->close();
      }
    }
  } catch (const std::exception&) {
    finished = false;
  }
  BoardBack back;
  if (!finished) {
    try {
      // A refused start that did not start: nothing to wait for.
      back = co_await poll_update_progress_http(app, *registry, ip, watch, refused);
    } catch (const std::exception&) {
    }
  }
  if (!back) {
    try {
      back = co_await wait_for_board_after_update(app, *registry, ip, watch);
    } catch (const std::exception&) {
    }
  }
  end_board_update(app, registry, ip, back);
}
TOLVO_COROUTINE_FRAME_WARNING_ON

bool back_after_update(RestartWatch& watch, const CheckAnswer& answer,
                       std::chrono::steady_clock::time_point now,
                       std::chrono::steady_clock::duration settle) {
  const auto& state = answer.state;
  if (!state || state->board_model.empty()) {
    watch.check_failed = true;
    return false;
  }
  const bool uptime_fell =
      state->uptime && watch.last_uptime && *state->uptime < *watch.last_uptime;
  if (state->uptime) {
    watch.last_uptime = state->uptime;
  }
  const std::string* running = running_firmware(*state);
  const bool installed =
      watch.offered && *watch.offered != watch.firmware_before && running &&
      *running == *watch.offered &&
      !(answer.update_state && board::is_update_state_in_progress(*answer.update_state));
  return watch.check_failed || uptime_fell || installed || now - watch.finished_at >= settle;
}

}  // namespace tolvo::update
