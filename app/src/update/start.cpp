#include "update/start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "board/address.hpp"
#include "board/board.hpp"
#include "net/asio.hpp"
#include "net/http.hpp"
#include "registry/events.hpp"
#include "update/monitor.hpp"
#include "util/coroutine_warning.hpp"

namespace tolvo::update {

namespace {

constexpr std::string_view kStartBody = R"({"format_storage":false})";

using registry::push_boards;

void tell(const AppHandle& app, const registry::UpdateEnded& ended) {
  if (ended.outcome) {
    app.tell_update_ended({ended.name, ended.outcome->kind, ended.outcome->text});
  }
}

// A start that never reached the board: its slot frees and nothing follows it.
void fail_start(const AppHandle& app, const registry::SharedRegistry& registry,
                const std::string& ip, const std::string& reason) {
  const auto outcome = board::outcome_start_failed(reason, epoch_ms_now());
  const auto ended = registry->end_update(
      ip, {}, [&outcome](const board::Board&, const board::UpdateTarget&) { return outcome; });
  start_next_updates(app, registry);
  push_boards(app, *registry);
  tell(app, ended);
}

void spawn_monitor(const AppHandle& app, const registry::SharedRegistry& registry,
                   const std::string& ip) {
  // A strand: the monitor's socket and timers must not run handlers concurrently.
  asio::co_spawn(asio::make_strand(app.executor), monitor_board_update(app, registry, ip),
                 asio::detached);
}

TOLVO_COROUTINE_FRAME_WARNING_OFF
asio::awaitable<void> send_start(AppHandle app, registry::SharedRegistry registry,
                                 registry::UpdateJob job) {
  const std::string& ip = job.ip;
  const auto timeout = app.timing().update_start_timeout;
  net::HttpClientOptions options;
  options.timeout = timeout;
  auto client = net::make_http_client(std::move(options));
  if (!client) {
    fail_start(app, registry, ip, client.error());
    co_return;
  }
  net::HttpRequest request;
  request.method = "POST";
  request.url = board::url(ip, app.targets.board_port, "/gorlen_ota/start_update");
  request.content_type = "application/json";
  request.body = std::string(kStartBody);
  request.read_body = false;
  auto answer = co_await client->send(std::move(request));
  if (!answer) {
    fail_start(app, registry, ip, start_failure_reason(answer.error(), timeout));
    co_return;
  }
  if (answer->status < 200 || answer->status > 299) {
    // Refused: the slot goes to the next board at once, but the board is
    // still followed in case it started anyway.
    const auto ended =
        registry->release_slot(ip, board::outcome_start_refused(answer->status, epoch_ms_now()));
    start_next_updates(app, registry);
    push_boards(app, *registry);
    tell(app, ended);
  } else {
    app.log_session("Update of " + ip + " started");
  }
  spawn_monitor(app, registry, ip);
}
TOLVO_COROUTINE_FRAME_WARNING_ON

}  // namespace

std::int64_t epoch_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string start_failure_reason(std::string_view error, std::chrono::milliseconds timeout) {
  if (error.ends_with("timed out")) {
    const auto ms = timeout.count();
    return "no answer in " +
           (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
  }
  if (error.find("Connection refused") != std::string_view::npos) {
    return "connection refused";
  }
  constexpr std::string_view kFailed = " failed: ";
  if (const auto at = error.rfind(kFailed); at != std::string_view::npos) {
    return std::string(error.substr(at + kFailed.size()));
  }
  return std::string(error);
}

namespace {

void send_starts(const AppHandle& app, const registry::SharedRegistry& registry,
                 std::vector<registry::UpdateJob> jobs) {
  for (auto& job : jobs) {
    asio::co_spawn(app.executor, send_start(app, registry, std::move(job)), asio::detached);
  }
}

}  // namespace

void start_next_updates(const AppHandle& app, const registry::SharedRegistry& registry) {
  auto jobs = registry->take_starts();
  if (jobs.empty()) {
    return;
  }
  push_boards(app, *registry);
  send_starts(app, registry, std::move(jobs));
}

Status start_board_update(const AppHandle& app, const registry::SharedRegistry& registry,
                          std::string_view ip) {
  // Checked before anything is marked: the address goes into the request URL.
  const auto address = board::board_address(ip, app.targets.board_addresses);
  if (!address) {
    return Error{address.error()};
  }
  // Queued and, with a slot free, started in one step: a board with a free
  // slot is never listed as waiting for one.
  // Listed before its request goes out.
  auto queued = registry->queue_updates({*address});
  const auto result = queued.results.front();
  if (result == registry::Registry::UpdateStart::queued || !queued.starts.empty()) {
    push_boards(app, *registry);
  }
  send_starts(app, registry, std::move(queued.starts));
  switch (result) {
    case registry::Registry::UpdateStart::not_found:
      return Error{"Board not found"};
    case registry::Registry::UpdateStart::already_running:
      return Error{std::string(kAlreadyRunning)};
    case registry::Registry::UpdateStart::queued:
      break;
  }
  app.log_session("Update of " + *address + " queued");
  return Ok{};
}

Result<std::uint32_t> start_all_board_updates(const AppHandle& app,
                                              const registry::SharedRegistry& registry,
                                              const std::vector<std::string>& ips) {
  // A board already queued or being updated, or an address that is none,
  // is skipped, not counted.
  std::vector<std::string> addresses;
  for (const auto& ip : ips) {
    if (auto address = board::board_address(ip, app.targets.board_addresses)) {
      addresses.push_back(std::move(address).value());
    }
  }
  auto outcome = registry->queue_updates(addresses);
  std::uint32_t queued = 0;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (outcome.results[i] == registry::Registry::UpdateStart::queued) {
      ++queued;
      app.log_session("Update of " + addresses[i] + " queued");
    }
  }
  if (queued > 0 || !outcome.starts.empty()) {
    push_boards(app, *registry);
  }
  send_starts(app, registry, std::move(outcome.starts));
  if (queued == 0) {
    return Error{"No updates started"};
  }
  return queued;
}

std::uint32_t cancel_queued_updates(const AppHandle& app, const registry::SharedRegistry& registry,
                                    const std::vector<std::string>& ips) {
  std::vector<std::string> addresses;
  for (const auto& ip : ips) {
    if (auto address = board::board_address(ip, app.targets.board_addresses)) {
      addresses.push_back(std::move(address).value());
    }
  }
  const std::uint32_t taken = registry->cancel_queued(addresses);
  if (taken > 0) {
    push_boards(app, *registry);
  }
  return taken;
}

std::uint32_t retry_failed_updates(const AppHandle& app, const registry::SharedRegistry& registry) {
  const std::vector<std::string> failed = registry->failed_addresses();
  auto outcome = registry->queue_updates(failed);
  std::uint32_t queued = 0;
  for (std::size_t i = 0; i < failed.size(); ++i) {
    if (outcome.results[i] == registry::Registry::UpdateStart::queued) {
      ++queued;
      app.log_session("Update of " + failed[i] + " queued again");
    }
  }
  if (queued > 0 || !outcome.starts.empty()) {
    push_boards(app, *registry);
  }
  send_starts(app, registry, std::move(outcome.starts));
  return queued;
}

}  // namespace tolvo::update
