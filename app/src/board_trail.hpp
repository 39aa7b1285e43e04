// What the program saw of each board beyond its record, by address: which
// discovery sources named it and when, and how its last read went (with the
// addresses and system fields it reported). Only a board's details show it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolvo {

enum class SightingSource { presence, mdns, lldp, address };
inline constexpr std::size_t kSightingSources = 4;

[[nodiscard]] std::string_view to_string(SightingSource source);

struct ReportedAddress {
  std::string ip;
  std::string interface;  // "Ethernet" or "Wi-Fi"
  bool connected = false;
  bool operator==(const ReportedAddress&) const = default;
};

struct ReadNote {
  bool ok = false;
  std::int64_t at_ms = 0;
  // What the last answer reported (kept from the last good one after a
  // failed read).
  std::vector<ReportedAddress> addresses;
  // Which of "factory version", "boot-loader", "partition checksum" differ
  // from what the board could install.
  std::vector<std::string> system_differs;
};

struct Trail {
  std::string name;  // the name the last source gave
  std::array<std::optional<std::int64_t>, kSightingSources> seen_ms;
  std::optional<ReadNote> read;
};

class BoardTrail {
 public:
  // Addresses kept at most; beyond it the ones not heard of longest go.
  static constexpr std::size_t kMaxAddresses = 20'000;

  void saw(SightingSource source, std::string_view ip, std::string_view name, std::int64_t at_ms);
  // A read of host ended; on failure the addresses of the last good read stay.
  void read(std::string_view host, ReadNote note);
  [[nodiscard]] std::optional<Trail> at(std::string_view ip) const;

 private:
  struct Kept {
    Trail trail;
    std::int64_t touched_ms = 0;
  };
  Kept& slot(std::string_view ip, std::int64_t at_ms);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Kept> by_ip_;
};

}  // namespace tolvo
