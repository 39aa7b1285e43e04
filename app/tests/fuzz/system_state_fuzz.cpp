// A board's /system_state body: the strict decoder against nlohmann's generic
// reader, a write-and-read-back round trip, and applying the state to a board.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "board/board.hpp"
#include "board/json.hpp"
#include "board/text.hpp"
#include "board_json.hpp"
#include "enrich/enrich.hpp"
#include "fuzz_support.hpp"

namespace {

using nlohmann::json;
using namespace tolvo::enrich;

// Position i here and position i in the pointer list of updatable_field must stand for the same
// field: expected_from, encode and the comparisons pair them by index alone. A new key goes at the
// same place in both lists, and each loop bound of 8 has to grow with them.
constexpr const char* kUpdatableKeys[] = {
    "current_firmware_version",   "available_firmware_version",  "current_factory_version",
    "available_factory_version",  "current_bootloader_checksum", "available_bootloader_checksum",
    "current_partition_checksum", "available_partition_checksum"};

// Points into u, so the result lives no longer than u does. Nothing checks i; it must be 0 to 7.
std::string* updatable_field(OtaUpdatable& u, int i) {
  std::string* fields[] = {&u.current_firmware_version,    &u.available_firmware_version,
                           &u.current_factory_version,     &u.available_factory_version,
                           &u.current_bootloader_checksum, &u.available_bootloader_checksum,
                           &u.current_partition_checksum,  &u.available_partition_checksum};
  return fields[i];
}
const std::string& updatable_field(const OtaUpdatable& u, int i) {
  // The const_cast only lets both overloads share one field list; the string is handed back as
  // const, so u is never written through it.
  return *updatable_field(const_cast<OtaUpdatable&>(u), i);
}

// What the generic value says the record is; nothing when a known key has the
// wrong type anywhere (every element of "updatable" included).
std::optional<SystemState> expected_from(const json& j) {
  if (!j.is_object()) {
    return std::nullopt;
  }
  SystemState s;
  auto member = [](const json& o, const char* key) -> const json* {
    const auto it = o.find(key);
    // A null pointer means the key is absent, while a JSON null in the document still gives a
    // pointer. That is why a null "board_model" fails its string test below, whereas "uptime" and
    // "frame_rate" test for null themselves and treat it like a missing key.
    return it == o.end() ? nullptr : &*it;
  };
  if (const json* v = member(j, "board_model")) {
    if (!v->is_string())
      return std::nullopt;
    // Capped because same() compares whole strings and check_texts holds the decoder's texts to
    // kPeerTextMax; an uncapped long text could never match.
    s.board_model = tolvo::board::cap_peer_text(v->get<std::string>());
  }
  if (const json* v = member(j, "uptime"); v && !v->is_null()) {
    // An integer of value zero written "-0" is still an up time of 0.
    const bool negative_zero = v->is_number_integer() && v->get<std::int64_t>() == 0;
    // nlohmann stores 7 as unsigned, -5 and -0 as signed and 7.0 as floating point. So 7 passes
    // here, -0 passes through negative_zero, and -5, 7.0 and "7" make the whole record nothing.
    if (!v->is_number_unsigned() && !negative_zero)
      return std::nullopt;
    s.uptime = negative_zero ? 0 : v->get<std::uint64_t>();
  }
  if (const json* v = member(j, "frame_rate"); v && !v->is_null()) {
    // Any number will do, unlike the up time: 30 is read as 30.0, and negative values pass too.
    if (!v->is_number())
      return std::nullopt;
    s.frame_rate = v->get<double>();
  }
  auto interface = [&](const json& v) -> std::optional<InterfaceState> {
    if (!v.is_object())
      return std::nullopt;
    InterfaceState i;
    if (const json* c = member(v, "connected")) {
      if (!c->is_boolean())
        return std::nullopt;
      i.connected = c->get<bool>();
    }
    if (const json* a = member(v, "ip_address")) {
      if (!a->is_string())
        return std::nullopt;
      i.ip_address = tolvo::board::cap_peer_text(a->get<std::string>());
    }
    return i;
  };
  if (const json* v = member(j, "network"); v && !v->is_null()) {
    if (!v->is_object())
      return std::nullopt;
    NetworkState n;
    for (const char* key : {"ethernet", "wifi"}) {
      if (const json* e = member(*v, key); e && !e->is_null()) {
        auto i = interface(*e);
        if (!i)
          return std::nullopt;
        (std::string_view(key) == "ethernet" ? n.ethernet : n.wifi) = *i;
      }
    }
    // An empty "network" object still yields a NetworkState, with neither interface set. same()
    // tells that apart from an absent or null "network".
    s.network = n;
  }
  if (const json* v = member(j, "ota"); v && !v->is_null()) {
    if (!v->is_object())
      return std::nullopt;
    OtaState o;
    if (const json* list = member(*v, "updatable")) {
      // A null list is refused here, although a null "ota" counts as absent. An "ota" without the
      // key gives an OtaState with an empty list.
      if (!list->is_array())
        return std::nullopt;
      for (const json& e : *list) {
        if (!e.is_object())
          return std::nullopt;
        OtaUpdatable u;
        for (int i = 0; i < 8; ++i) {
          if (const json* f = member(e, kUpdatableKeys[i])) {
            if (!f->is_string())
              return std::nullopt;
            *updatable_field(u, i) = tolvo::board::cap_peer_text(f->get<std::string>());
          }
        }
        o.updatable.push_back(u);
      }
    }
    s.ota = o;
  }
  return s;
}

bool same_interface(const std::optional<InterfaceState>& a,
                    const std::optional<InterfaceState>& b) {
  // Once both sides are known to agree on having a value, an empty a means an empty b, so both can
  // be dereferenced after the test.
  return a.has_value() == b.has_value() &&
         (!a || (a->connected == b->connected && a->ip_address == b->ip_address));
}

bool same(const SystemState& a, const SystemState& b) {
  if (a.board_model != b.board_model || a.uptime != b.uptime || a.frame_rate != b.frame_rate ||
      a.network.has_value() != b.network.has_value() || a.ota.has_value() != b.ota.has_value()) {
    return false;
  }
  if (a.network && (!same_interface(a.network->ethernet, b.network->ethernet) ||
                    !same_interface(a.network->wifi, b.network->wifi))) {
    return false;
  }
  if (a.ota) {
    // Sizes come first so that the index k, bounded by a's list, stays within b's as well.
    if (a.ota->updatable.size() != b.ota->updatable.size())
      return false;
    for (std::size_t k = 0; k < a.ota->updatable.size(); ++k) {
      for (int i = 0; i < 8; ++i) {
        if (updatable_field(a.ota->updatable[k], i) != updatable_field(b.ota->updatable[k], i)) {
          return false;
        }
      }
    }
  }
  return true;
}

// Only the first element of "updatable" is ever used, so a decoder may skip
// the rest; everything else must match exactly.
bool same_in_use(SystemState a, SystemState b) {
  // Both records are copies, so trimming leaves the caller's untouched. Lists of 3 and 1 elements
  // are compared by their first; lists of 0 and 1 still differ.
  for (SystemState* s : {&a, &b}) {
    if (s->ota && s->ota->updatable.size() > 1)
      s->ota->updatable.resize(1);
  }
  return same(a, b);
}

json encode(const SystemState& s) {
  json j = json::object();
  j["board_model"] = s.board_model;
  j["uptime"] = s.uptime ? json(*s.uptime) : json(nullptr);
  // dump() writes a floating-point number with enough digits to read back as the same value, which
  // the exact comparison in same() relies on.
  j["frame_rate"] = s.frame_rate ? json(*s.frame_rate) : json(nullptr);
  if (s.network) {
    json n = json::object();
    auto put = [&](const char* key, const std::optional<InterfaceState>& i) {
      n[key] = i ? json{{"connected", i->connected}, {"ip_address", i->ip_address}} : json(nullptr);
    };
    put("ethernet", s.network->ethernet);
    put("wifi", s.network->wifi);
    j["network"] = n;
  } else {
    j["network"] = nullptr;
  }
  if (s.ota) {
    json list = json::array();
    for (const auto& u : s.ota->updatable) {
      json e = json::object();
      for (int i = 0; i < 8; ++i)
        e[kUpdatableKeys[i]] = updatable_field(u, i);
      list.push_back(e);
    }
    // The inner braces form a key and value pair, so nlohmann builds an object with one member,
    // not an array.
    j["ota"] = {{"updatable", list}};
  } else {
    j["ota"] = nullptr;
  }
  return j;
}

void check_texts(const SystemState& s, std::size_t size) {
  FUZZ_CHECK(tolvo::fuzz::is_valid_utf8(s.board_model) && s.board_model.size() <= size);
  FUZZ_CHECK(s.board_model.size() <= tolvo::board::kPeerTextMax);
  if (s.network) {
    for (const auto* i : {&s.network->ethernet, &s.network->wifi}) {
      if (*i)
        FUZZ_CHECK(tolvo::fuzz::is_valid_utf8((*i)->ip_address));
    }
  }
  if (s.ota) {
    for (const auto& u : s.ota->updatable) {
      for (int i = 0; i < 8; ++i) {
        FUZZ_CHECK(tolvo::fuzz::is_valid_utf8(updatable_field(u, i)));
        FUZZ_CHECK(updatable_field(u, i).size() <= size);
        FUZZ_CHECK(updatable_field(u, i).size() <= tolvo::board::kPeerTextMax);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tolvo::fuzz::as_text(data, size);
  const auto decoded = decode_system_state(text);
  const auto scan = tolvo::fuzz::scan_json(text);
  // Nothing stands both for text that is not JSON and for JSON with a wrong type; the checks below
  // look at scan.value to tell the two apart.
  const auto expected = scan.value.is_discarded() ? std::nullopt : expected_from(scan.value);

  if (decoded) {
    // Accepted documents are JSON objects whose known keys have the right types.
    FUZZ_CHECK(!scan.value.is_discarded());
    FUZZ_CHECK(!scan.duplicate_anywhere);
    FUZZ_CHECK(scan.value.is_object());
    check_texts(*decoded, size);
    if (expected) {
      FUZZ_CHECK(same_in_use(*decoded, *expected));
    } else {
      // Only a wrong type past the first "updatable" element may be let through.
      const auto& list = scan.value.at("ota").at("updatable");
      // With a single element there is no later one to hold the wrong type, so two is the smallest
      // size that can explain the difference. If "ota" or "updatable" is missing, at() throws and
      // the exception leaves the target.
      FUZZ_CHECK(list.is_array() && list.size() > 1);
    }

    // Written back out and read again, the record is unchanged.
    const auto again = decode_system_state(encode(*decoded).dump());
    // The full same() applies here, not same_in_use(): encode writes only the elements the first
    // decoding kept, so the second must return every one of them.
    FUZZ_CHECK(again && same(*again, *decoded));

    // Applying it to a board keeps the record consistent and printable.
    tolvo::board::Board board;
    // Set beforehand so that the later check on board.ip shows that applying a state does not
    // clear it.
    board.ip = "192.0.2.1";
    apply_system_state(board, *decoded);
    FUZZ_CHECK(board.enrichment_status == tolvo::board::EnrichmentStatus::ok);
    // The two are set or unset together, which the dereference of receiving_data in the next check
    // depends on. A rate of 0 must give false, 29.97 true.
    FUZZ_CHECK(board.frame_rate.has_value() == board.receiving_data.has_value());
    if (board.frame_rate)
      FUZZ_CHECK(*board.receiving_data == (*board.frame_rate > 0.0f));
    FUZZ_CHECK(board.update_available == !board.update_label.empty());
    // This holds one way only: available_firmware requires update_available, but an update without
    // available_firmware passes.
    FUZZ_CHECK(!board.available_firmware || board.update_available);
    FUZZ_CHECK(!board.ip.empty());
    const std::string page = tolvo::board::boards_json_text({board});
    FUZZ_CHECK(json::accept(page));
    // The comparison is by bytes, so key order, spacing and number format must agree with dump(),
    // not just the values.
    FUZZ_CHECK(page == tolvo::test::to_json(std::vector{board}).dump());
  } else if (expected && !scan.duplicate_anywhere) {
    // A well-typed object without repeated keys must not be refused.
    FUZZ_CHECK(!"well-typed system state refused");
  }
  // Input that was refused and is not JSON, is wrongly typed or repeats a key also ends here, with
  // no complaint.
  return 0;
}
