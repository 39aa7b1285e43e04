/*
 * Builds the JSON text of one board's details from its registry entry and, if there is one, its
 * trail. The record arrives as text from board_json_text and is parsed back, so that it nests as
 * an object and not as a quoted string. The lists start as empty arrays and last_read as null, so
 * every key is present even without a trail.
 */
#include "board_details.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "board/json.hpp"

namespace tolvo {

namespace {

// A MAC-based key (twelve lower-case hex digits) as the address it is.
std::optional<std::string> mac_of(const std::string& id) {
  if (id.size() != 12) {
    return std::nullopt;
  }
  std::string mac;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return std::nullopt;
    }
    // A colon goes before each even index but 0: 001a2b3c4d5e becomes 00:1a:2b:3c:4d:5e.
    if (i > 0 && i % 2 == 0) {
      mac += ':';
    }
    mac += c;
  }
  return mac;
}

}  // namespace

std::string board_details_json(const std::string& key, const registry::BoardEntry& entry,
                               const std::optional<Trail>& trail,
                               registry::Clock::time_point now_steady, std::int64_t now_ms) {
  using nlohmann::ordered_json;
  // With replace, dump writes U+FFFD for invalid UTF-8, where the default handler would throw.
  const auto error = ordered_json::error_handler_t::replace;
  ordered_json out = ordered_json::object();
  out["key"] = key;
  out["board"] = ordered_json::parse(board::board_json_text(entry.board));
  const auto mac = mac_of(entry.board.id);
  out["mac"] = mac ? ordered_json(*mac) : ordered_json(nullptr);
  // A steady time has no relation to the epoch, so only the age is taken from it: seen 1500 ms
  // before now_steady, with now_ms at 10000, gives 8500. Both now values must therefore be of the
  // same moment.
  const auto ago =
      std::chrono::duration_cast<std::chrono::milliseconds>(now_steady - entry.last_seen).count();
  out["last_seen"] = now_ms - ago;
  ordered_json sources = ordered_json::array();
  ordered_json addresses = ordered_json::array();
  ordered_json differs = ordered_json::array();
  ordered_json last_read = nullptr;
  if (trail) {
    // The index is cast to SightingSource, so kSightingSources must match the enumerators,
    // numbered from 0.
    for (std::size_t i = 0; i < kSightingSources; ++i) {
      if (trail->seen_ms[i]) {
        sources.push_back({{"source", to_string(static_cast<SightingSource>(i))},
                           {"last_seen", *trail->seen_ms[i]}});
      }
    }
    if (trail->read) {
      for (const ReportedAddress& a : trail->read->addresses) {
        addresses.push_back({{"ip", a.ip}, {"interface", a.interface}, {"connected", a.connected}});
      }
      for (const std::string& d : trail->read->system_differs) {
        differs.push_back(d);
      }
      last_read = {{"ok", trail->read->ok}, {"at", trail->read->at_ms}};
    }
  }
  out["sources"] = std::move(sources);
  out["addresses"] = std::move(addresses);
  out["system_differs"] = std::move(differs);
  out["last_read"] = std::move(last_read);
  return out.dump(-1, ' ', false, error);
}

}  // namespace tolvo
