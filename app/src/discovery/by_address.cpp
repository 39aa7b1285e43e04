#include "discovery/by_address.hpp"

#include <optional>
#include <utility>

#include "board/address.hpp"
#include "enrich/enrich.hpp"
#include "registry/events.hpp"
#include "util/coroutine_warning.hpp"

namespace tolvo::discovery {

TOLVO_COROUTINE_FRAME_WARNING_OFF
boost::asio::awaitable<Result<std::string>> add_board_by_address(AppHandle app,
                                                                 registry::SharedRegistry registry,
                                                                 std::string text) {
  const board::AddressRule rule = app.targets.board_addresses;
  auto ip = board::board_address(text, rule);
  if (!ip) {
    co_return Error{ip.error()};
  }
  const Error none{"No Corvanel board answers at " + *ip};
  // The user asked for this one host: no gate, but one read, as a candidate.
  const std::optional<enrich::SystemState> state = co_await enrich::fetch_system_state(app, *ip);
  if (!state || state->board_model.empty() || !registry) {
    co_return none;
  }
  board::Board found = enrich::board_from_state(*ip, "", *state, rule);
  const std::string listed_ip = found.ip;
  const std::string name = found.hostname;
  const registry::Stored stored = registry->upsert(std::move(found));
  if (stored.refused == registry::Refusal::proving) {
    // At the registry's limit it waits for its next read, as any new board.
    enrich::spawn_enrich_board(app, registry, stored.key);
    co_return stored.key;
  }
  if (stored.refused == registry::Refusal::set_aside) {
    co_return Error{"The board list is full"};
  }
  if (!stored.stored()) {
    co_return none;  // its address belongs to another board that answers
  }
  app.saw_board(SightingSource::address, listed_ip, name, !stored.address_known);
  registry::push_scan_state(app, false);
  registry::push_boards(app, *registry);
  co_return stored.key;
}

TOLVO_COROUTINE_FRAME_WARNING_ON

}  // namespace tolvo::discovery
