// The simulator's configuration: one JSON file describing every board it plays.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace board_sim {

using ms = std::chrono::milliseconds;
using Mac = std::array<std::uint8_t, 6>;

enum class HttpFault {
  none,
  hang,           // reads the request, never answers
  slow,           // answers after slow_ms
  status500,      // 500 with a short body
  garbage,        // 200 with a body that is not JSON
  empty,          // 200 with {}
  huge,           // 200 with a valid 20 MB document
  duplicate_key,  // 200 with "board_model" twice
  drip,           // 200, the body one byte every drip_ms
  refuse,         // no HTTP listener at all
};

enum class UpdateFault {
  none,
  no_ws,           // /ws answers 404
  no_subprotocol,  // handshake without Sec-WebSocket-Protocol
  silent,          // WebSocket open, no messages
  bad_messages,    // odd messages between the reports
  http_only,       // WebSocket accepted and closed at once
  start_500,       // start request answered 500, the update still runs
  start_hang,      // start request never answered, no update
  start_503,       // start request answered 503 (busy), no update
  never_back,      // offline for good after "finished"
};

// What the board is after "finished".
enum class UpdateProfile {
  restart,         // restarts (offline) and comes back with the new firmware
  keeps_finished,  // the same, but its system state goes on reporting "finished"
  same_firmware,   // restarts and comes back on the firmware it had, still offering the update
  no_restart,      // installs without restarting: the new firmware, up time going on
};

struct UpdatePlan {
  std::uint32_t steps = 10;
  std::uint32_t total = 100;
  ms duration{2000};
  ms finished_hold{500};  // "finished" stays visible this long before going offline
  ms offline{3000};
  std::string new_firmware;  // empty: the offered available_firmware_version
  UpdateFault fault = UpdateFault::none;
  UpdateProfile profile = UpdateProfile::restart;
};

struct LldpPlan {
  std::string interface;
  ms interval{1000};
  Mac chassis_mac{};
  std::string port_id;  // default: the interface name
  std::uint16_t ttl = 120;
  std::string system_name;
  std::string system_description;
  std::string mgmt_ip;
  std::uint16_t vlan = 0;  // 0: untagged
};

// The eight update-offer texts of the board's system state.
struct OtaOffer {
  std::string current_firmware_version;
  std::string available_firmware_version;
  std::string current_factory_version;
  std::string available_factory_version;
  std::string current_bootloader_checksum;
  std::string available_bootloader_checksum;
  std::string current_partition_checksum;
  std::string available_partition_checksum;
  bool operator==(const OtaOffer&) const = default;
};

// A value of the system state: absent (key left out), null, or a value.
template <class T>
struct Field {
  enum class Kind { absent, null, value } kind = Kind::absent;
  T value{};
  static Field of(T v) { return {Kind::value, std::move(v)}; }
};

struct BoardConfig {
  std::string name;
  std::string board_type;
  std::string board_model;
  std::string firmware;
  std::string ip;
  Mac mac{};
  bool presence = true;
  bool http = true;
  std::uint16_t http_port = 80;
  Field<std::uint64_t> uptime;  // counts up from this value while the board runs
  Field<double> frame_rate;
  Field<nlohmann::ordered_json> network;
  Field<OtaOffer> ota;
  HttpFault http_fault = HttpFault::none;
  ms slow{2000};
  ms drip{50};
  UpdatePlan update;
  std::optional<LldpPlan> lldp;
  nlohmann::json source;  // the board's object as read, to tell changed boards on reload
};

struct SimConfig {
  std::uint16_t presence_port = 2405;
  std::string presence_bind = "0.0.0.0";
  std::vector<BoardConfig> boards;
};

struct ConfigResult {
  std::optional<SimConfig> config;
  std::string error;
};

[[nodiscard]] ConfigResult parse_config(std::string_view text);
[[nodiscard]] ConfigResult load_config(const std::string& path);

[[nodiscard]] std::optional<Mac> parse_mac(std::string_view text);
[[nodiscard]] std::string mac_text(const Mac& mac);

[[nodiscard]] std::optional<HttpFault> http_fault_from(std::string_view name);
[[nodiscard]] std::optional<UpdateFault> update_fault_from(std::string_view name);
[[nodiscard]] std::optional<UpdateProfile> update_profile_from(std::string_view name);

}  // namespace board_sim
