// How a board plays a firmware update: progress reports in steps, "finished",
// a restart during which it is offline, and its return with the new firmware.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http_server.hpp"

namespace board_sim {

namespace asio = boost::asio;

namespace {

// What a confused board interleaves with its reports: text that is not JSON,
// JSON without "ota", a "state" of the wrong type, a binary frame and a ping.
std::vector<Outgoing> odd_messages(const std::string& report) {
  return {
      {Outgoing::Kind::text, "progress: not json {"},
      {Outgoing::Kind::text, R"({"hello":"board"})"},
      {Outgoing::Kind::text, R"({"ota":{"state":7,"progress":1,"total":2}})"},
      {Outgoing::Kind::text, R"({"ota":{"progress":3,"total":4}})"},
      {Outgoing::Kind::binary, report},
      {Outgoing::Kind::ping, "tick"},
  };
}

}  // namespace

void BoardServer::start_update() {
  if (stopped_ || !state_.begin_update()) {
    return;
  }
  asio::co_spawn(ex_, play_update(shared_from_this()), asio::detached);
}

asio::awaitable<bool> BoardServer::pause(ms duration) {
  play_timer_.expires_after(duration);
  auto [ec] = co_await play_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec && !stopped_;
}

void BoardServer::publish_report() {
  const auto fault = state_.config().update.fault;
  if (fault == UpdateFault::silent || fault == UpdateFault::http_only) {
    return;
  }
  auto report = state_.report_text();
  ws_sessions_.remove_if([](const auto& w) { return w.expired(); });
  for (auto& weak : ws_sessions_) {
    auto s = weak.lock();
    if (!s || s->closed) {
      continue;
    }
    if (fault == UpdateFault::bad_messages) {
      for (auto& m : odd_messages(report)) {
        s->push(std::move(m));
      }
    }
    s->push({Outgoing::Kind::text, report});
  }
}

asio::awaitable<void> BoardServer::play_update([[maybe_unused]] std::shared_ptr<BoardServer> self) {
  const auto plan = state_.config().update;
  const auto& name = state_.config().name;
  auto log = [&](const std::string& line) {
    if (events_) {
      events_(line);
    }
  };
  log("update " + name + " begins");
  publish_report();  // progress 0
  const auto step_time = plan.duration / plan.steps;
  for (std::uint32_t i = 1; i <= plan.steps; ++i) {
    if (!co_await pause(step_time)) {
      co_return;
    }
    state_.step(i);
    publish_report();
  }
  state_.finish();
  publish_report();
  log("update " + name + " finished");
  if (!co_await pause(plan.finished_hold)) {
    co_return;
  }
  if (plan.profile == UpdateProfile::no_restart) {
    state_.install_in_place();
    log("installed " + name + " " + state_.firmware());
    co_return;
  }
  // Restarting: every connection drops and nothing answers.
  state_.go_offline();
  close_listener();
  drop_connections();
  log("offline " + name);
  if (plan.fault == UpdateFault::never_back) {
    state_.never_back();
    co_return;
  }
  if (!co_await pause(plan.offline)) {
    co_return;
  }
  state_.come_back(Clock::now());
  if (auto err = open_listener(); !err.empty()) {
    log("back " + name + " failed: " + err);
    co_return;
  }
  log("back " + name + " " + state_.firmware());
}

}  // namespace board_sim
