#include "config.hpp"

#include <arpa/inet.h>

#include <cstddef>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace board_sim {
namespace {

using nlohmann::json;

// Thrown by the readers and caught by type in parse_config. It doesn't derive from std::exception,
// so a handler for that would miss it.
struct Bad {
  std::string what;
};

// A key that parse_board reads must be listed here as well, or check_keys refuses the config that
// uses it. The same goes for the sets below and their parsers.
const std::set<std::string> kBoardKeys = {
    "name",       "board_type", "board_model", "firmware",   "ip",      "mac", "presence",
    "http",       "http_port",  "uptime",      "frame_rate", "network", "ota", "omit",
    "http_fault", "slow_ms",    "drip_ms",     "update",     "lldp",
};
const std::set<std::string> kUpdateKeys = {"steps",       "total",      "duration_ms",
                                           "finished_ms", "offline_ms", "new_firmware",
                                           "fault",       "profile"};
const std::set<std::string> kLldpKeys = {
    "interface",   "interval_ms",        "chassis_mac", "port_id", "ttl",
    "system_name", "system_description", "mgmt_ip",     "vlan"};
const std::set<std::string> kOtaKeys = {
    "current_firmware_version",   "available_firmware_version",   "current_factory_version",
    "available_factory_version",  "current_bootloader_checksum",  "available_bootloader_checksum",
    "current_partition_checksum", "available_partition_checksum",
};

// Refusing unknown keys keeps a misspelt one from silently turning into a default. The object
// check has to come before the readers run: contains is false on a JSON value that isn't an
// object, so a list would otherwise read as all defaults.
void check_keys(const json& obj, const std::set<std::string>& known, const std::string& where) {
  if (!obj.is_object()) {
    throw Bad{where + " must be an object"};
  }
  for (const auto& [key, value] : obj.items()) {
    if (!known.contains(key)) {
      throw Bad{where + ": unknown key \"" + key + "\""};
    }
  }
}

// The fallback is for a missing key only; a key that is present with null or a number is an error.
std::string text(const json& obj, const char* key, const std::string& where, std::string fallback) {
  if (!obj.contains(key)) {
    return fallback;
  }
  const auto& v = obj.at(key);
  if (!v.is_string()) {
    throw Bad{where + "." + key + " must be a string"};
  }
  return v.get<std::string>();
}

bool flag(const json& obj, const char* key, const std::string& where, bool fallback) {
  if (!obj.contains(key)) {
    return fallback;
  }
  const auto& v = obj.at(key);
  if (!v.is_boolean()) {
    throw Bad{where + "." + key + " must be true or false"};
  }
  return v.get<bool>();
}

std::uint64_t unsigned_value(const json& obj, const char* key, const std::string& where,
                             std::uint64_t fallback, std::uint64_t max) {
  if (!obj.contains(key)) {
    return fallback;
  }
  const auto& v = obj.at(key);
  // The parser stores 5 as unsigned, and the second half also accepts a signed integer that isn't
  // negative. Both -1 and 5.0 are refused, the latter because it is stored as a floating-point
  // number.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    throw Bad{where + "." + key + " must be a whole number of at least 0"};
  }
  auto n = v.get<std::uint64_t>();
  // Callers cast the result to narrower types and rely on this bound: without it, a port of 65536
  // would become 0 in 16 bits.
  if (n > max) {
    throw Bad{where + "." + key + " must be at most " + std::to_string(max)};
  }
  return n;
}

// The fallback goes through the same check as a written address, so it has to be valid itself if
// the key is to be optional.
std::string ipv4(const json& obj, const char* key, const std::string& where, std::string fallback) {
  auto s = text(obj, key, where, std::move(fallback));
  in_addr addr{};
  if (inet_pton(AF_INET, s.c_str(), &addr) != 1) {
    throw Bad{where + "." + key + " must be an IPv4 address, not \"" + s + "\""};
  }
  return s;
}

// With a null fallback pointer the key is required: a missing one doesn't return early but goes on
// to parse_mac and its error. A malformed address is an error even when there is a fallback.
Mac mac_value(const json& obj, const char* key, const std::string& where, const Mac* fallback) {
  if (!obj.contains(key) && fallback != nullptr) {
    return *fallback;
  }
  auto s = text(obj, key, where, "");
  auto mac = parse_mac(s);
  if (!mac) {
    throw Bad{where + "." + key + " must be a MAC address like 00:1a:2b:3c:4d:5e, not \"" + s +
              "\""};
  }
  return *mac;
}

// offered is the version installed when the plan names none. A null obj, which parse_board also
// passes for a missing key, gives the defaults of UpdatePlan with just that version filled in.
UpdatePlan parse_update(const json& obj, const std::string& where, const std::string& offered) {
  UpdatePlan plan;
  plan.new_firmware = offered;
  if (obj.is_null()) {
    return plan;
  }
  check_keys(obj, kUpdateKeys, where);
  plan.steps = static_cast<std::uint32_t>(unsigned_value(obj, "steps", where, 10, 100000));
  // BoardState::step divides by steps, so 0 must not get through.
  if (plan.steps == 0) {
    throw Bad{where + ".steps must be at least 1"};
  }
  plan.total = static_cast<std::uint32_t>(unsigned_value(obj, "total", where, 100, 0xffffffffu));
  plan.duration = ms(unsigned_value(obj, "duration_ms", where, 2000, 86'400'000));
  plan.finished_hold = ms(unsigned_value(obj, "finished_ms", where, 500, 86'400'000));
  plan.offline = ms(unsigned_value(obj, "offline_ms", where, 3000, 86'400'000));
  plan.new_firmware = text(obj, "new_firmware", where, offered);
  auto fault = text(obj, "fault", where, "none");
  // The text is kept beside the parsed value so that the error can quote what was written.
  auto f = update_fault_from(fault);
  if (!f) {
    throw Bad{where + ".fault: unknown update fault \"" + fault + "\""};
  }
  plan.fault = *f;
  auto profile = text(obj, "profile", where, "restart");
  auto p = update_profile_from(profile);
  if (!p) {
    throw Bad{where + ".profile: unknown update profile \"" + profile + "\""};
  }
  plan.profile = *p;
  return plan;
}

// Takes its defaults from the board, whose name, model, firmware, MAC and IP must therefore be
// filled in before this is called.
LldpPlan parse_lldp(const json& obj, const std::string& where, const BoardConfig& board) {
  check_keys(obj, kLldpKeys, where);
  LldpPlan plan;
  plan.interface = text(obj, "interface", where, "");
  // Names of 1 to 15 characters pass. Whether such an interface exists isn't checked here.
  if (plan.interface.empty() || plan.interface.size() >= 16) {
    throw Bad{where + ".interface must name a network interface"};
  }
  plan.interval = ms(unsigned_value(obj, "interval_ms", where, 1000, 86'400'000));
  if (plan.interval.count() == 0) {
    throw Bad{where + ".interval_ms must be at least 1"};
  }
  plan.chassis_mac = mac_value(obj, "chassis_mac", where, &board.mac);
  plan.port_id = text(obj, "port_id", where, plan.interface);
  plan.ttl = static_cast<std::uint16_t>(unsigned_value(obj, "ttl", where, 120, 65535));
  plan.system_name = text(obj, "system_name", where, board.name);
  plan.system_description =
      text(obj, "system_description", where, board.board_model + ", " + board.firmware);
  plan.mgmt_ip = ipv4(obj, "mgmt_ip", where, board.ip);
  plan.vlan = static_cast<std::uint16_t>(unsigned_value(obj, "vlan", where, 0, 4094));
  return plan;
}

// Each available value defaults to its current one, so the current one has to be read first. With
// firmware 1.0 and only available_firmware_version set to 1.1, the board offers 1.0 to 1.1 while
// its factory version and checksums show no change.
OtaOffer parse_ota(const json& obj, const std::string& where, const std::string& firmware) {
  check_keys(obj, kOtaKeys, where);
  OtaOffer o;
  o.current_firmware_version = text(obj, "current_firmware_version", where, firmware);
  o.available_firmware_version =
      text(obj, "available_firmware_version", where, o.current_firmware_version);
  o.current_factory_version = text(obj, "current_factory_version", where, "");
  o.available_factory_version =
      text(obj, "available_factory_version", where, o.current_factory_version);
  o.current_bootloader_checksum = text(obj, "current_bootloader_checksum", where, "");
  o.available_bootloader_checksum =
      text(obj, "available_bootloader_checksum", where, o.current_bootloader_checksum);
  o.current_partition_checksum = text(obj, "current_partition_checksum", where, "");
  o.available_partition_checksum =
      text(obj, "available_partition_checksum", where, o.current_partition_checksum);
  return o;
}

BoardConfig parse_board(const json& obj, std::size_t index) {
  std::string where = "boards[" + std::to_string(index) + "]";
  check_keys(obj, kBoardKeys, where);
  BoardConfig b;
  b.source = obj;
  // Errors go by index until the name is known and by name from then on. An unnamed boards[0]
  // becomes "board-1".
  b.name = text(obj, "name", where, "board-" + std::to_string(index + 1));
  where = "board \"" + b.name + "\"";
  b.board_type = text(obj, "board_type", where, "");
  b.board_model = text(obj, "board_model", where, b.board_type);
  b.firmware = text(obj, "firmware", where, "");
  // Checked apart from ipv4 so that a missing address gets a message of its own.
  if (!obj.contains("ip")) {
    throw Bad{where + ": ip is required"};
  }
  b.ip = ipv4(obj, "ip", where, "");
  b.mac = mac_value(obj, "mac", where, nullptr);
  b.presence = flag(obj, "presence", where, true);
  b.http = flag(obj, "http", where, true);
  b.http_port = static_cast<std::uint16_t>(unsigned_value(obj, "http_port", where, 80, 65535));
  // unsigned_value has only an upper bound, so 0 has to be refused here.
  if (b.http_port == 0) {
    throw Bad{where + ".http_port must be 1 to 65535"};
  }

  // Every key of the system state has a value unless it is null or omitted.
  if (obj.contains("uptime") && obj.at("uptime").is_null()) {
    b.uptime.kind = Field<std::uint64_t>::Kind::null;
  } else {
    // Integers up to 2^53 are exact in a double, and the bound leaves ample room for the seconds
    // that BoardState adds.
    b.uptime =
        Field<std::uint64_t>::of(unsigned_value(obj, "uptime", where, 0, std::uint64_t{1} << 53));
  }
  if (obj.contains("frame_rate") && obj.at("frame_rate").is_null()) {
    b.frame_rate.kind = Field<double>::Kind::null;
  } else if (obj.contains("frame_rate")) {
    if (!obj.at("frame_rate").is_number()) {
      throw Bad{where + ".frame_rate must be a number"};
    }
    b.frame_rate = Field<double>::of(obj.at("frame_rate").get<double>());
  } else {
    b.frame_rate = Field<double>::of(0.0);
  }
  if (obj.contains("network") && obj.at("network").is_null()) {
    b.network.kind = Field<nlohmann::ordered_json>::Kind::null;
  } else if (obj.contains("network")) {
    if (!obj.at("network").is_object()) {
      throw Bad{where + ".network must be an object"};
    }
    // Kept as written, so a test can give the board any network document.
    b.network =
        Field<nlohmann::ordered_json>::of(nlohmann::ordered_json::parse(obj.at("network").dump()));
  } else {
    // A board without a network key reports a connected Ethernet port with its own address.
    nlohmann::ordered_json eth;
    eth["connected"] = true;
    eth["ip_address"] = b.ip;
    nlohmann::ordered_json net;
    net["ethernet"] = eth;
    b.network = Field<nlohmann::ordered_json>::of(net);
  }
  if (obj.contains("ota") && obj.at("ota").is_null()) {
    b.ota.kind = Field<OtaOffer>::Kind::null;
  } else {
    // A missing ota is parsed as an empty object, so the board still reports its versions, with
    // nothing newer on offer.
    b.ota = Field<OtaOffer>::of(parse_ota(obj.contains("ota") ? obj.at("ota") : json::object(),
                                          where + ".ota", b.firmware));
  }
  // Runs after the fields are read, so omit wins over a value given for the same key, though that
  // value must still be valid.
  if (obj.contains("omit")) {
    const auto& omit = obj.at("omit");
    if (!omit.is_array()) {
      throw Bad{where + ".omit must be a list of keys"};
    }
    for (const auto& k : omit) {
      // An entry that isn't a string falls through to the error below, where dump shows it as
      // written.
      auto key = k.is_string() ? k.get<std::string>() : std::string();
      if (key == "uptime") {
        b.uptime.kind = Field<std::uint64_t>::Kind::absent;
      } else if (key == "frame_rate") {
        b.frame_rate.kind = Field<double>::Kind::absent;
      } else if (key == "network") {
        b.network.kind = Field<nlohmann::ordered_json>::Kind::absent;
      } else if (key == "ota") {
        b.ota.kind = Field<OtaOffer>::Kind::absent;
      } else if (key == "board_model") {
        // board_model has no kind to mark it absent; system_state leaves out an empty one.
        b.board_model.clear();
      } else {
        throw Bad{where + ".omit: cannot leave out \"" + k.dump() + "\""};
      }
    }
  }

  auto fault = text(obj, "http_fault", where, "none");
  auto f = http_fault_from(fault);
  if (!f) {
    throw Bad{where + ".http_fault: unknown HTTP fault \"" + fault + "\""};
  }
  b.http_fault = *f;
  b.slow = ms(unsigned_value(obj, "slow_ms", where, 2000, 86'400'000));
  b.drip = ms(unsigned_value(obj, "drip_ms", where, 50, 86'400'000));

  // Has to follow the omit step, which can change the kind. With firmware 1.0 and 1.1 available,
  // an update installs 1.1 by default; if ota is null or omitted it installs 1.0 again.
  std::string offered = b.ota.kind == Field<OtaOffer>::Kind::value
                            ? b.ota.value.available_firmware_version
                            : b.firmware;
  b.update =
      parse_update(obj.contains("update") ? obj.at("update") : json(), where + ".update", offered);
  // Comes last because parse_lldp copies from b. A missing or null lldp leaves b.lldp as it was
  // constructed.
  if (obj.contains("lldp") && !obj.at("lldp").is_null()) {
    b.lldp = parse_lldp(obj.at("lldp"), where + ".lldp", b);
  }
  return b;
}

// The value of the entry called n in a table of names.
template <typename T, std::size_t N>
std::optional<T> named(const std::pair<std::string_view, T> (&names)[N], std::string_view n) {
  // The match is exact, including case. An unknown name gives nullopt rather than a throw, so the
  // caller can word the error with its key.
  for (const auto& [name, value] : names) {
    if (name == n) {
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace

ConfigResult parse_config(std::string_view text_in) {
  json root;
  try {
    root = json::parse(text_in);
  } catch (const json::parse_error& e) {
    // Caught apart from the errors below, so that broken syntax is told from valid JSON with wrong
    // content.
    return {std::nullopt, std::string("not JSON: ") + e.what()};
  }
  try {
    check_keys(root, {"presence_port", "presence_bind", "boards"}, "config");
    SimConfig cfg;
    cfg.presence_port =
        static_cast<std::uint16_t>(unsigned_value(root, "presence_port", "config", 2405, 65535));
    cfg.presence_bind = ipv4(root, "presence_bind", "config", "0.0.0.0");
    // An empty list is accepted and gives a config without boards.
    if (!root.contains("boards") || !root.at("boards").is_array()) {
      throw Bad{"config.boards must be a list"};
    }
    std::set<std::string> names;
    std::set<std::string> listeners;
    for (std::size_t i = 0; i < root.at("boards").size(); ++i) {
      auto board = parse_board(root.at("boards").at(i), i);
      // Default names count too: a first board named "board-2" clashes with an unnamed second one.
      if (!names.insert(board.name).second) {
        throw Bad{"two boards are named \"" + board.name + "\""};
      }
      // Boards with http off or the refuse fault claim no listener, as the insert is reached only
      // after both tests. Two boards may share an address if their ports differ.
      if (board.http && board.http_fault != HttpFault::refuse &&
          !listeners.insert(board.ip + ":" + std::to_string(board.http_port)).second) {
        throw Bad{"two boards listen on " + board.ip + ":" + std::to_string(board.http_port)};
      }
      cfg.boards.push_back(std::move(board));
    }
    return {std::move(cfg), ""};
  } catch (const Bad& bad) {
    return {std::nullopt, bad.what};
  } catch (const json::exception& e) {
    // Covers errors the JSON library raises itself while values are read.
    return {std::nullopt, e.what()};
  }
}

// Only a failed open is reported here; an empty file opens and then comes back from parse_config
// as "not JSON".
ConfigResult load_config(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return {std::nullopt, "cannot read " + path};
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  return parse_config(buf.str());
}

std::optional<Mac> parse_mac(std::string_view s) {
  // Six two-digit hex groups separated by ':' or '-'.
  if (s.size() != 17) {
    return std::nullopt;
  }
  // Returns -1 for a character that isn't a hex digit, which the loop tests before using the
  // value.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  };
  Mac mac{};
  for (std::size_t i = 0; i < 6; ++i) {
    // Group i starts at i * 3, so the last one reads characters 15 and 16, the end of the 17. No
    // separator follows it, hence the i < 5 test below.
    int hi = hex(s[i * 3]);
    int lo = hex(s[i * 3 + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    if (i < 5 && s[i * 3 + 2] != ':' && s[i * 3 + 2] != '-') {
      return std::nullopt;
    }
    // "1a" gives 1 * 16 + 10 = 26.
    mac[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return mac;
}

// Writes lower case with colons whatever the input used, so 00-1A-2B-3C-4D-5E comes back as
// 00:1a:2b:3c:4d:5e. parse_mac reads the result back to the same bytes.
std::string mac_text(const Mac& mac) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i > 0) {
      out += ':';
    }
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0xf];
  }
  return out;
}

// A fault can be chosen in a config only if it is in this table. "none" must stay, since
// parse_board looks it up when the key is missing.
std::optional<HttpFault> http_fault_from(std::string_view n) {
  static const std::pair<std::string_view, HttpFault> kNames[] = {
      {"none", HttpFault::none},       {"hang", HttpFault::hang},
      {"slow", HttpFault::slow},       {"status500", HttpFault::status500},
      {"garbage", HttpFault::garbage}, {"empty", HttpFault::empty},
      {"huge", HttpFault::huge},       {"duplicate_key", HttpFault::duplicate_key},
      {"drip", HttpFault::drip},       {"refuse", HttpFault::refuse},
  };
  return named(kNames, n);
}

std::optional<UpdateFault> update_fault_from(std::string_view n) {
  static const std::pair<std::string_view, UpdateFault> kNames[] = {
      {"none", UpdateFault::none},
      {"no_ws", UpdateFault::no_ws},
      {"no_subprotocol", UpdateFault::no_subprotocol},
      {"silent", UpdateFault::silent},
      {"bad_messages", UpdateFault::bad_messages},
      {"http_only", UpdateFault::http_only},
      {"start_500", UpdateFault::start_500},
      {"start_hang", UpdateFault::start_hang},
      {"start_503", UpdateFault::start_503},
      {"never_back", UpdateFault::never_back},
  };
  return named(kNames, n);
}

// "restart" is the entry parse_update falls back on, so renaming it means changing that default
// too.
std::optional<UpdateProfile> update_profile_from(std::string_view n) {
  static const std::pair<std::string_view, UpdateProfile> kNames[] = {
      {"restart", UpdateProfile::restart},
      {"keeps_finished", UpdateProfile::keeps_finished},
      {"same_firmware", UpdateProfile::same_firmware},
      {"no_restart", UpdateProfile::no_restart},
  };
  return named(kNames, n);
}

}  // namespace board_sim
