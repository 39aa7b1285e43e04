// Decoding a board's /system_state body and applying it to its record, as
// every enrichment does.
#include <benchmark/benchmark.h>

#include <string>

#include "board/board.hpp"
#include "enrich/enrich.hpp"

namespace {

using namespace tolvo::enrich;

// A full answer: every key the program reads, plus members it ignores.
const std::string kFull = R"({
  "board_model": "Gorlen X2", "serial": "X2-000117", "uptime": 3600, "frame_rate": 29.97,
  "network": {"ethernet": {"connected": true, "ip_address": "192.168.1.50", "mac": "00:1a:2b:3c:4d:5e"},
              "wifi": {"connected": false, "ip_address": ""}},
  "ota": {"state": "idle", "updatable": [{
    "current_firmware_version": "2.4.0", "available_firmware_version": "2.5.0",
    "current_factory_version": "1.0.3", "available_factory_version": "1.0.3",
    "current_bootloader_checksum": "9f86d081884c7d65", "available_bootloader_checksum": "9f86d081884c7d65",
    "current_partition_checksum": "60303ae22b998861", "available_partition_checksum": "60303ae22b998861"}]},
  "inputs": [{"name": "SDI 1", "format": "1080p29.97"}, {"name": "SDI 2", "format": null}]
})";

// The model alone, without the network, ota and inputs members of kFull, so the gap between the
// two decode figures is what those members cost.
const std::string kMinimal = R"({"board_model":"Gorlen X1"})";

// Decodes once untimed first, so a body the decoder rejects ends as an error, not as a figure for
// the failure path.
void decode(benchmark::State& state, const std::string& body) {
  if (!decode_system_state(body)) {
    state.SkipWithError("the sample system state does not decode");
    return;
  }
  for (auto _ : state) {
    auto decoded = decode_system_state(body);
    benchmark::DoNotOptimize(decoded);
  }
  // Gives a rate in bytes: kMinimal is 27 bytes long, so 1000 iterations count as 27000.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

void decode_system_state_full(benchmark::State& state) {
  decode(state, kFull);
}
void decode_system_state_minimal(benchmark::State& state) {
  decode(state, kMinimal);
}

void apply_system_state_full(benchmark::State& state) {
  const auto decoded = decode_system_state(kFull);
  // SkipWithError does not leave the function; the return keeps the loop from dereferencing an
  // empty result.
  if (!decoded) {
    state.SkipWithError("the sample system state does not decode");
    return;
  }
  // The id and address match the ethernet entry of kFull, as if that board had sent the answer.
  tolvo::board::Board board;
  board.id = "001a2b3c4d5e";
  board.hostname = "lab-1";
  board.ip = "192.168.1.50";
  for (auto _ : state) {
    // A fresh copy each round, since applying writes into the record and a reused one would
    // already hold the values. The copy is timed too.
    tolvo::board::Board b = board;
    apply_system_state(b, *decoded);
    benchmark::DoNotOptimize(b);
  }
}

}  // namespace

BENCHMARK(decode_system_state_full);
BENCHMARK(decode_system_state_minimal);
BENCHMARK(apply_system_state_full);
