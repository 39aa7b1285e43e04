// A board as a JSON tree, every key in field order and null for an empty
// optional: the reference that the page's list text is checked against, for
// tests and fuzz targets alike (header only, over the core library).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "board/json.hpp"

namespace tolvo::test {

namespace detail {

// Converts an optional field, with T being any type nlohmann can store. An empty optional comes
// out as JSON null while its key stays in the object, and a present false or 0 stays false or 0,
// so "unknown" and "zero" remain distinct.
template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  if (!value) {
    return nullptr;
  }
  return *value;
}

}  // namespace detail

// ordered_json keeps keys in the order they are first assigned, so the sequence of statements here
// is the key order of the dumped text. Moving a line changes that text even though the values stay
// equal.
[[nodiscard]] inline nlohmann::ordered_json to_json(const board::Board& b) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = b.id;
  j["hostname"] = b.hostname;
  j["board_type"] = b.board_type;
  j["ip"] = b.ip;
  j["uptime"] = detail::optional_json(b.uptime);
  j["uptime_seconds"] = detail::optional_json(b.uptime_seconds);
  j["firmware_version"] = b.firmware_version;
  j["update_available"] = b.update_available;
  j["update_label"] = b.update_label;
  j["available_firmware"] = detail::optional_json(b.available_firmware);
  j["is_system_update"] = b.is_system_update;
  j["update_state"] = detail::optional_json(b.update_state);
  if (b.update_progress) {
    nlohmann::ordered_json p = nlohmann::ordered_json::object();
    p["progress"] = b.update_progress->progress;
    p["total"] = b.update_progress->total;
    j["update_progress"] = std::move(p);
  } else {
    j["update_progress"] = nullptr;
  }
  if (b.frame_rate) {
    // Widening a float directly exposes digits its own shortest text lacks: 0.1f as a double
    // prints as 0.10000000149011612.
    j["frame_rate"] = board::shortest_float_as_double(*b.frame_rate);
  } else {
    j["frame_rate"] = nullptr;
  }
  j["receiving_data"] = detail::optional_json(b.receiving_data);
  j["enrichment_status"] = std::string(board::to_string(b.enrichment_status));
  // Computed from the whole board at the time of the call, not copied from a field.
  j["live"] = board::is_live(b);
  j["queue_position"] = detail::optional_json(b.queue_position);
  if (b.update_outcome) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["kind"] = std::string(board::to_string(b.update_outcome->kind));
    o["text"] = b.update_outcome->text;
    o["ended_at"] = b.update_outcome->ended_at;
    j["update_outcome"] = std::move(o);
  } else {
    j["update_outcome"] = nullptr;
  }
  j["mac_clash"] = detail::optional_json(b.mac_clash);
  return j;
}

[[nodiscard]] inline nlohmann::ordered_json to_json(const std::vector<board::Board>& boards) {
  // Starts as an explicit array so that an empty vector gives [] and not null, which a
  // default-constructed value would dump.
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& b : boards) {
    arr.push_back(to_json(b));
  }
  return arr;
}

}  // namespace tolvo::test
