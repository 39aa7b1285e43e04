// Reading a board's system state over HTTP and applying it to its record.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_handle.hpp"
#include "board/address.hpp"
#include "board/board.hpp"
#include "registry/registry.hpp"

namespace tolvo::enrich {

struct InterfaceState {
  bool connected = false;
  std::string ip_address;
};
using EthernetState = InterfaceState;
using WifiState = InterfaceState;

struct NetworkState {
  std::optional<EthernetState> ethernet;
  std::optional<WifiState> wifi;
};

struct OtaUpdatable {
  std::string current_firmware_version;
  std::string available_firmware_version;
  std::string current_factory_version;
  std::string available_factory_version;
  std::string current_bootloader_checksum;
  std::string available_bootloader_checksum;
  std::string current_partition_checksum;
  std::string available_partition_checksum;
};

struct OtaState {
  std::vector<OtaUpdatable> updatable;
};

struct SystemState {
  std::string board_model;
  std::optional<std::uint64_t> uptime;
  std::optional<double> frame_rate;
  std::optional<NetworkState> network;
  std::optional<OtaState> ota;
};

// Strict decoding: unknown keys ignored; a duplicate key, a wrong type or
// trailing garbage makes the whole document unusable.
[[nodiscard]] std::optional<SystemState> decode_system_state(std::string_view text);
// The same for a document already parsed strictly.
[[nodiscard]] std::optional<SystemState> decode_system_state_json(const nlohmann::json& document);

// Single-board enrichments running at once; more wait their turn. With one
// per board at most, a flood of announcements cannot open more connections.
inline constexpr std::size_t kMaxEnrichmentRunners = 32;
// Boards asked at once by one pass over all boards.
inline constexpr std::size_t kEnrichAllParallel = 32;
// Readers of boards waiting to prove themselves; a board that finds them all
// busy is read by the first to be free (the latest to come first).
inline constexpr std::size_t kMaxProofReads = 4;
// Reads waiting for a runner from which on they are made on the board request
// threads (AppHandle::board_requests): about what the tasks' thread clears in
// 60 ms.
inline constexpr std::size_t kWaitingReadsForRequestThreads = 256;

// GET /system_state of host (a board address, or a name that resolves to one)
// on app's board port, within its schedule's time-out, with a fresh client;
// nothing on any failure.
[[nodiscard]] boost::asio::awaitable<std::optional<SystemState>> fetch_system_state(
    AppHandle app, std::string host);

// What the details of a board show of one read: whether it named a board
// model, the addresses it reported and the system fields that differ.
[[nodiscard]] ReadNote read_note(const std::optional<SystemState>& state, std::int64_t at_ms);

// The address a board read over HTTP is listed at: the one that answered the
// read. Only a board read by name (answered empty) takes its state's connected
// interface's address (Ethernet first), when that is a board address under
// rule; otherwise empty.
[[nodiscard]] std::string best_ip_from_state(const SystemState& state, std::string_view answered,
                                             board::AddressRule rule = {});
void apply_system_state(board::Board& board, const SystemState& state,
                        board::AddressRule rule = {});

// Whether the host that a discovery source names (ip, under the name it knows)
// is a board: a complete, enriched record, or nothing. ip must be a board
// address; the check goes through app's host gate, so a host being checked or
// checked just now, or one more than the gate allows at once, is not asked.
[[nodiscard]] boost::asio::awaitable<std::optional<board::Board>> probe_corvanel_at(
    AppHandle app, std::string ip, std::string name);

// The record of a host at ip whose state names a board model, as
// probe_corvanel_at makes it.
[[nodiscard]] board::Board board_from_state(const std::string& ip, const std::string& name,
                                            const SystemState& state, board::AddressRule rule);

[[nodiscard]] boost::asio::awaitable<bool> enrich_board(AppHandle app, board::Board& board);
[[nodiscard]] boost::asio::awaitable<void> enrich_board_by_id(AppHandle app,
                                                              registry::SharedRegistry registry,
                                                              std::string key);
// At most one enrichment per key runs; a request for a key being enriched
// makes it run once more when it ends. A key that waits to prove itself
// (registry::Refusal::proving) is read beside the queue, a few at once.
void spawn_enrich_board(const AppHandle& app, registry::SharedRegistry registry, std::string key);
// Each board copied out, asked and merged back as enrich_board_by_id does.
[[nodiscard]] boost::asio::awaitable<void> enrich_all(AppHandle app,
                                                      registry::SharedRegistry registry);

}  // namespace tolvo::enrich
