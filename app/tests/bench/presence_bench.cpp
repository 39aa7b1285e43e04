// Decoding one presence announcement, as the discovery loop does for every datagram.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "announcement.hpp"
#include "discovery/gorlen_network/codec.hpp"

namespace {

namespace gn = tolvo::gorlen_network;

std::vector<std::uint8_t> announcement() {
  return tolvo::test::announcement_datagram({.ip = "192.168.1.50"});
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
