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
#include "update/state.hpp"
#include "util/coroutine_warning.hpp"

namespace tolvo::update {

namespace {

constexpr std::string_view kStartBody = R"({"format_storage":false})";

using registry::push_boards;

// Releases a board whose start request was never answered: nothing follows it.
void abandon_start(const AppHandle& app, registry::Registry& registry, const std::string& ip) {
  registry.end_update(ip);
  push_boards(app, registry);
}

}  // namespace

TOLVO_COROUTINE_FRAME_WARNING_OFF
asio::awaitable<Status> start_board_update(AppHandle app, registry::RegistryHandle registry,
                                           std::string ip) {
  // Checked before anything is marked: the address goes into the request URL.
  const auto address = board::board_address(ip, app.targets.board_addresses);
  if (!address) {
    co_return Error{address.error()};
  }
  const std::string& trimmed = *address;
  // One start and one monitor per board, however often it is asked for.
  switch (registry->begin_update(trimmed)) {
    case registry::Registry::UpdateStart::not_found:
      co_return Error{"Board not found"};
    case registry::Registry::UpdateStart::already_running:
      co_return Error{std::string(kAlreadyRunning)};
    case registry::Registry::UpdateStart::started:
      break;
  }
  push_boards(app, *registry);

  net::HttpClientOptions options;
  options.timeout = app.timing().update_start_timeout;
  auto client = net::make_http_client(std::move(options));
  if (!client) {
    abandon_start(app, *registry, trimmed);
    co_return Error{client.error()};
  }
  net::HttpRequest request;
  request.method = "POST";
  request.url = board::url(trimmed, app.targets.board_port, "/gorlen_ota/start_update");
  request.content_type = "application/json";
  request.body = std::string(kStartBody);
  request.read_body = false;  // any answer means the board took the request
  if (auto answer = co_await client->send(std::move(request)); !answer) {
    abandon_start(app, *registry, trimmed);
    co_return Error{answer.error()};
  }

  // A strand: the monitor's socket and timers must not run handlers concurrently.
  asio::co_spawn(asio::make_strand(app.executor), monitor_board_update(app, registry, trimmed),
                 asio::detached);
  co_return Ok{};
}
TOLVO_COROUTINE_FRAME_WARNING_ON

asio::awaitable<Result<std::uint32_t>> start_all_board_updates(AppHandle app,
                                                               registry::RegistryHandle registry,
                                                               std::vector<std::string> ips) {
  std::uint32_t started = 0;
  for (const auto& ip : ips) {
    // A board already being started or updated, or an address that is none,
    // is skipped, not counted.
    if (co_await start_board_update(app, registry, ip)) {
      ++started;
    }
  }
  if (started == 0) {
    co_return Error{"No updates started"};
  }
  co_return started;
}

}  // namespace tolvo::update
