// Decoding one presence announcement, as the discovery loop does for every datagram.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "discovery/gorlen_network/codec.hpp"

namespace {

namespace gn = tolvo::gorlen_network;

std::array<std::uint8_t, gn::kAnnounceMinSize> announcement() {
  std::array<std::uint8_t, gn::kAnnounceMinSize> d{};
  auto put = [&](std::size_t at, std::string_view text) {
    std::memcpy(&d[at], text.data(), text.size());
  };
  put(0, "CORVANEL");
  d[8] = 1;                    // protocol version 1
  d[12] = 0x05, d[13] = 0x10;  // message type 0x1005: announcement
  put(16, "lab-1");            // host name
  put(48, "Gorlen X2");        // board type
  put(80, "2.4.0");            // firmware version
  put(112, "192.168.1.50");    // IPv4 address
  const std::uint8_t mac[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  std::memcpy(&d[131], mac, 6);
  return d;
}

void parse_presence_announce_valid(benchmark::State& state) {
  const auto datagram = announcement();
  for (auto _ : state) {
    auto announce = gn::parse_presence_announce(datagram);
    benchmark::DoNotOptimize(announce);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(datagram.size()));
}

// The program's own probe comes back to the socket: dropped by the length test.
void parse_presence_announce_own_probe(benchmark::State& state) {
  const auto probe = gn::probe_datagram();
  for (auto _ : state) {
    auto announce = gn::parse_presence_announce(probe);
    benchmark::DoNotOptimize(announce);
  }
}

void announce_to_board_valid(benchmark::State& state) {
  const auto announce = gn::parse_presence_announce(announcement());
  if (!announce) {
    state.SkipWithError("the sample announcement does not decode");
    return;
  }
  for (auto _ : state) {
    auto board = gn::announce_to_board(*announce);
    benchmark::DoNotOptimize(board);
  }
}

}  // namespace

BENCHMARK(parse_presence_announce_valid);
BENCHMARK(parse_presence_announce_own_probe);
BENCHMARK(announce_to_board_valid);
