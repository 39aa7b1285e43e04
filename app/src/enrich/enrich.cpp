#include "enrich/enrich.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <limits>
#include <utility>

#include "board/text.hpp"
#include "net/asio.hpp"
#include "net/http.hpp"
#include "registry/events.hpp"
#include "util/coroutine_warning.hpp"
#include "util/strict_json.hpp"

namespace tolvo::enrich {

namespace {

using nlohmann::json;

// A system-state document is a few hundred bytes; anything near this is not one.
constexpr std::size_t kSystemStateBodyLimit = 1024 * 1024;

// Each reader leaves its output untouched when the key is absent and returns
// false for a value of the wrong type.
bool read_text(const json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end()) {
    return true;
  }
  if (!it->is_string()) {
    return false;
  }
  out = board::cap_peer_text(it->get<std::string>());
  return true;
}

bool read_bool(const json& object, const char* key, bool& out) {
  const auto it = object.find(key);
  if (it == object.end()) {
    return true;
  }
  if (!it->is_boolean()) {
    return false;
  }
  out = it->get<bool>();
  return true;
}

bool read_uptime(const json& object, std::optional<std::uint64_t>& out) {
  const auto it = object.find("uptime");
  if (it == object.end() || it->is_null()) {
    return true;
  }
  if (it->is_number_unsigned()) {
    out = it->get<std::uint64_t>();
    return true;
  }
  // "-0" is the one signed spelling of a non-negative integer.
  if (it->is_number_integer() && it->get<std::int64_t>() == 0) {
    out = 0;
    return true;
  }
  return false;
}

bool read_frame_rate(const json& object, std::optional<double>& out) {
  const auto it = object.find("frame_rate");
  if (it == object.end() || it->is_null()) {
    return true;
  }
  if (!it->is_number()) {
    return false;
  }
  out = it->get<double>();
  return true;
}

// An optional sub-record: absent or null → no value; an object → decoded; else unusable.
template <class T, class Decode>
bool read_record(const json& object, const char* key, std::optional<T>& out, Decode decode) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return true;
  }
  if (!it->is_object()) {
    return false;
  }
  T value;
  if (!decode(*it, value)) {
    return false;
  }
  out = std::move(value);
  return true;
}

bool decode_interface(const json& j, InterfaceState& out) {
  return read_bool(j, "connected", out.connected) && read_text(j, "ip_address", out.ip_address);
}

bool decode_network(const json& j, NetworkState& out) {
  return read_record(j, "ethernet", out.ethernet, decode_interface) &&
         read_record(j, "wifi", out.wifi, decode_interface);
}

bool decode_updatable(const json& j, OtaUpdatable& out) {
  if (!j.is_object()) {
    return false;
  }
  return read_text(j, "current_firmware_version", out.current_firmware_version) &&
         read_text(j, "available_firmware_version", out.available_firmware_version) &&
         read_text(j, "current_factory_version", out.current_factory_version) &&
         read_text(j, "available_factory_version", out.available_factory_version) &&
         read_text(j, "current_bootloader_checksum", out.current_bootloader_checksum) &&
         read_text(j, "available_bootloader_checksum", out.available_bootloader_checksum) &&
         read_text(j, "current_partition_checksum", out.current_partition_checksum) &&
         read_text(j, "available_partition_checksum", out.available_partition_checksum);
}

bool decode_ota(const json& j, OtaState& out) {
  const auto it = j.find("updatable");
  if (it == j.end()) {
    return true;
  }
  if (!it->is_array()) {
    return false;
  }
  for (const auto& element : *it) {
    OtaUpdatable entry;
    if (!decode_updatable(element, entry)) {
      return false;
    }
    out.updatable.push_back(std::move(entry));
  }
  return true;
}

// A connected interface whose address a board may have: anything else the
// board says there is never taken as its IP.
bool usable_interface(const std::optional<InterfaceState>& state, board::AddressRule rule) {
  return state && state->connected && board::is_board_address(state->ip_address, rule);
}

float to_single(double value) {
  // Out of float range the conversion itself would be undefined; saturate.
  constexpr double kMax = std::numeric_limits<float>::max();
  if (value > kMax) {
    return std::numeric_limits<float>::infinity();
  }
  if (value < -kMax) {
    return -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

// Connects only to board addresses, also where a board known by name leads.
net::HttpClientOptions http_options(const AppHandle& app) {
  const board::AddressRule rule = app.targets.board_addresses;
  net::HttpClientOptions options;
  options.timeout = app.timing().system_state_timeout;
  options.executor = app.board_requests;
  options.body_limit = kSystemStateBodyLimit;
  options.allow_address = [rule](const boost::asio::ip::address& address) {
    return board::is_board_address(address, rule);
  };
  return options;
}

// The one enrichment of a stored board: a copy is taken out, asked (no lock
// is held meanwhile) and merged back if its entry is still there. False when
// the key was not in the registry at the start.
TOLVO_COROUTINE_FRAME_WARNING_OFF
boost::asio::awaitable<bool> enrich_entry(AppHandle app, registry::SharedRegistry registry,
                                          std::string key) {
  std::optional<board::Board> copy = registry->board(key);
  if (!copy) {
    co_return false;
  }
  // Only while many reads queue up (thousands after a probe) do their
  // exchanges go to threads of their own: for the few hundred after a probe
  // of a smaller network, handing each over costs more than it saves.
  if (registry->enrichment_counts().waiting < kWaitingReadsForRequestThreads) {
    app.board_requests.reset();
  }
  const auto began = registry::Clock::now();
  const bool answered = co_await enrich_board(std::move(app), *copy);
  registry->merge_enriched_into(key, std::move(*copy),
                                answered ? std::optional(registry::Clock::now()) : std::nullopt,
                                began);
  co_return true;
}

// The read of a board waiting to prove itself (a candidate of a full list, or
// a second address for a listed MAC), and for a contender that answered, the
// read of its MAC's row, which decides between a move and a clash. They run
// beside the queue of stored boards, which after a probe of thousands would
// keep them waiting, and only a few at once.
boost::asio::awaitable<void> prove_board(AppHandle app, registry::SharedRegistry registry,
                                         std::string key) {
  std::optional<board::Board> copy = registry->begin_proof(key, kMaxProofReads);
  if (!copy) {
    co_return;
  }
  app.board_requests.reset();
  for (;;) {
    bool answered = false;
    try {
      answered = co_await enrich_board(app, *copy);
    } catch (const std::exception&) {
      // Allocation or Asio's system_error: taken as no answer.
    }
    const auto rival = registry->end_proof(key, std::move(*copy), answered);
    if (rival) {
      bool rival_answered = false;
      if (auto rival_copy = registry->board(*rival)) {
        const auto began = registry::Clock::now();
        try {
          rival_answered = co_await enrich_board(app, *rival_copy);
        } catch (const std::exception&) {
          // As above.
        }
        registry->merge_enriched_into(
            *rival, std::move(*rival_copy),
            rival_answered ? std::optional(registry::Clock::now()) : std::nullopt, began);
      }
      registry->settle_contender(key, rival_answered);
    }
    registry::push_boards(app, *registry);
    auto next = registry->next_proof();
    if (!next) {
      co_return;
    }
    key = std::move(next->first);
    copy = std::move(next->second);
  }
}
TOLVO_COROUTINE_FRAME_WARNING_ON

// Runs queued single-board enrichments until none is left: the key it was
// started with (again while announcements came for it during the run), then
// the waiting keys in their order.
boost::asio::awaitable<void> enrichment_runner(AppHandle app, registry::SharedRegistry registry,
                                               std::string key) {
  for (;;) {
    bool pushed = false;
    try {
      pushed = co_await enrich_entry(app, registry, key);
    } catch (const std::exception&) {
      // Only allocation and Asio's system_error throw below (a failed read is
      // a value): this board's read is lost, the queue goes on.
    }
    if (pushed) {
      registry::push_boards(app, *registry);
    }
    auto next = registry->next_enrichment(key);
    if (!next) {
      co_return;
    }
    key = std::move(*next);
  }
}

}  // namespace

std::optional<SystemState> decode_system_state(std::string_view text) {
  auto parsed = util::parse_strict_json(text);
  if (!parsed) {
    return std::nullopt;
  }
  return decode_system_state_json(*parsed);
}

std::optional<SystemState> decode_system_state_json(const json& j) {
  if (!j.is_object()) {
    return std::nullopt;
  }
  SystemState state;
  if (!read_text(j, "board_model", state.board_model) || !read_uptime(j, state.uptime) ||
      !read_frame_rate(j, state.frame_rate) ||
      !read_record(j, "network", state.network, decode_network) ||
      !read_record(j, "ota", state.ota, decode_ota)) {
    return std::nullopt;
  }
  return state;
}

namespace {

boost::asio::awaitable<std::optional<SystemState>> read_system_state(const AppHandle& app,
                                                                     const std::string& host) {
  // A name may only name; the client checks where it leads.
  if (!board::is_host_name(host)) {
    co_return std::nullopt;
  }
  auto client = net::make_http_client(http_options(app));
  if (!client) {
    co_return std::nullopt;
  }
  auto response = co_await client->get(board::url(host, app.targets.board_port, "/system_state"));
  if (!response || response->status < 200 || response->status > 299) {
    co_return std::nullopt;
  }
  co_return decode_system_state(response->body);
}

}  // namespace

ReadNote read_note(const std::optional<SystemState>& state, std::int64_t at_ms) {
  ReadNote note;
  note.at_ms = at_ms;
  note.ok = state && !state->board_model.empty();
  if (!note.ok) {
    return note;
  }
  if (state->network) {
    const std::pair<const std::optional<InterfaceState>*, const char*> interfaces[] = {
        {&state->network->ethernet, "Ethernet"}, {&state->network->wifi, "Wi-Fi"}};
    for (const auto& [interface, name] : interfaces) {
      if (*interface && !(*interface)->ip_address.empty()) {
        note.addresses.push_back({(*interface)->ip_address, name, (*interface)->connected});
      }
    }
  }
  if (state->ota && !state->ota->updatable.empty()) {
    const OtaUpdatable& e = state->ota->updatable.front();
    if (e.current_factory_version != e.available_factory_version) {
      note.system_differs.emplace_back("factory version");
    }
    if (e.current_bootloader_checksum != e.available_bootloader_checksum) {
      note.system_differs.emplace_back("boot-loader");
    }
    if (e.current_partition_checksum != e.available_partition_checksum) {
      note.system_differs.emplace_back("partition checksum");
    }
  }
  return note;
}

boost::asio::awaitable<std::optional<SystemState>> fetch_system_state(AppHandle app,
                                                                      std::string host) {
  auto state = co_await read_system_state(app, host);
  if (app.trail) {
    app.trail->read(host, read_note(state, unix_ms_now()));
  }
  co_return state;
}

std::string best_ip_from_state(const SystemState& state, std::string_view answered,
                               board::AddressRule rule) {
  // A state cannot move a board onto an address it did not answer from (it
  // may name another board's); only a board read by name takes its state's.
  if (!answered.empty()) {
    return std::string(answered);
  }
  if (state.network) {
    if (usable_interface(state.network->ethernet, rule)) {
      return state.network->ethernet->ip_address;
    }
    if (usable_interface(state.network->wifi, rule)) {
      return state.network->wifi->ip_address;
    }
  }
  return {};
}

void apply_system_state(board::Board& board, const SystemState& state, board::AddressRule rule) {
  if (!state.board_model.empty() && board.board_type.empty()) {
    board.board_type = state.board_model;
  }
  if (auto ip = best_ip_from_state(state, board.ip, rule); !ip.empty()) {
    board.ip = std::move(ip);
  }
  if (state.uptime) {
    board.uptime = board::format_uptime(*state.uptime);
    board.uptime_seconds = state.uptime;
  }
  if (state.frame_rate) {
    const float rate = to_single(*state.frame_rate);
    board.frame_rate = rate;
    board.receiving_data = rate > 0.0F;
  }
  if (state.ota && !state.ota->updatable.empty()) {
    const OtaUpdatable& entry = state.ota->updatable.front();
    if (!entry.current_firmware_version.empty()) {
      board.firmware_version = entry.current_firmware_version;
    }
    std::string label;
    bool available = false;
    bool system = false;
    if (entry.available_firmware_version.empty()) {
      // Nothing on offer; the other pairs do not matter.
    } else if (entry.available_firmware_version != entry.current_firmware_version) {
      label = "Update to " + entry.available_firmware_version;
      available = true;
    } else if (entry.available_factory_version != entry.current_factory_version ||
               entry.available_bootloader_checksum != entry.current_bootloader_checksum ||
               entry.available_partition_checksum != entry.current_partition_checksum) {
      label = "System update";
      available = true;
      system = true;
    }
    // While an update runs, its offer stays as it was when the update started.
    if (!board::is_being_updated(board)) {
      board.update_available = available;
      board.is_system_update = system;
      board.update_label = std::move(label);
      if (available && !system) {
        board.available_firmware = entry.available_firmware_version;
      } else {
        board.available_firmware.reset();
      }
    }
  }
  board.enrichment_status = board::EnrichmentStatus::ok;
  board.last_read_failed = false;
}

TOLVO_COROUTINE_FRAME_WARNING_OFF
boost::asio::awaitable<std::optional<board::Board>> probe_corvanel_at(AppHandle app, std::string ip,
                                                                      std::string name) {
  const board::AddressRule rule = app.targets.board_addresses;
  if (!board::is_board_address(ip, rule)) {
    co_return std::nullopt;
  }
  // Held until the answer is in: the host counts as being checked till then.
  const auto pass = app.host_checks.enter(ip, app.timing().host_recheck);
  if (!pass) {
    co_return std::nullopt;
  }
  auto state = co_await fetch_system_state(app, ip);
  if (!state || state->board_model.empty()) {
    co_return std::nullopt;
  }
  co_return board_from_state(ip, name, *state, rule);
}

TOLVO_COROUTINE_FRAME_WARNING_ON

board::Board board_from_state(const std::string& ip, const std::string& name,
                              const SystemState& state, board::AddressRule rule) {
  board::Board b;
  b.id = "mdns-" + ip;
  b.hostname = name.empty() ? ip : name;
  b.board_type = state.board_model;
  b.ip = best_ip_from_state(state, ip, rule);
  b.enrichment_status = board::EnrichmentStatus::pending;
  apply_system_state(b, state, rule);
  return b;
}

boost::asio::awaitable<bool> enrich_board(AppHandle app, board::Board& board) {
  const std::string host = board.ip.empty() ? board.hostname : board.ip;
  auto state = co_await fetch_system_state(app, host);
  if (!state || state->board_model.empty()) {
    if (board.enrichment_status == board::EnrichmentStatus::pending) {
      board.enrichment_status = board::EnrichmentStatus::failed;
    }
    // It keeps its status and last values, but they are no longer current.
    board.last_read_failed = true;
    co_return false;
  }
  apply_system_state(board, *state, app.targets.board_addresses);
  co_return true;
}

boost::asio::awaitable<void> enrich_board_by_id(AppHandle app, registry::SharedRegistry registry,
                                                std::string key) {
  (void)co_await enrich_entry(std::move(app), std::move(registry), std::move(key));
}

void spawn_enrich_board(const AppHandle& app, registry::SharedRegistry registry, std::string key) {
  if (registry->is_pending(key)) {
    boost::asio::co_spawn(app.executor, prove_board(app, std::move(registry), std::move(key)),
                          boost::asio::detached);
    return;
  }
  if (!registry->request_enrichment(key, kMaxEnrichmentRunners)) {
    return;  // queued, or to run once more
  }
  boost::asio::co_spawn(app.executor, enrichment_runner(app, std::move(registry), std::move(key)),
                        boost::asio::detached);
}

boost::asio::awaitable<void> enrich_all(AppHandle app, registry::SharedRegistry registry) {
  // Shared with the workers, which may outlive this frame if the runtime stops.
  const auto keys = std::make_shared<const std::vector<std::string>>(registry->keys());
  if (keys->empty()) {
    co_return;
  }
  // A fixed number of workers take the boards in order, so that a pass over
  // n silent boards costs about n / kEnrichAllParallel time-outs, not n.
  auto ex = co_await boost::asio::this_coro::executor;
  const std::size_t workers = std::min(keys->size(), kEnrichAllParallel);
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  using Done = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto done = std::make_shared<Done>(ex, workers);
  for (std::size_t w = 0; w < workers; ++w) {
    boost::asio::co_spawn(
        ex,
        [app, registry, keys, next, done]() -> boost::asio::awaitable<void> {
          for (std::size_t i = (*next)++; i < keys->size(); i = (*next)++) {
            try {
              (void)co_await enrich_entry(app, registry, (*keys)[i]);
            } catch (const std::exception&) {
              // Allocation or Asio's system_error: this board's read is lost.
            }
          }
          // Room for every worker's signal: this never waits.
          (void)done->try_send(boost::system::error_code{});
        },
        boost::asio::detached);
  }
  for (std::size_t w = 0; w < workers; ++w) {
    (void)co_await done->async_receive(use_nothrow_awaitable);
  }
}

}  // namespace tolvo::enrich
