// The registry operations the discovery loop runs all the time, at 10 to
// 5 000 known boards: a sighting merged in, the sorted list and its text for
// the page, and the once-a-second prune.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "board/json.hpp"
#include "board/text.hpp"
#include "registry/registry.hpp"
#include "schedule.hpp"

namespace {

using tolvo::board::Board;
namespace registry = tolvo::registry;
using namespace tolvo::registry;

// A board as a presence announcement brings it, then enriched once.
Board make_board(int i) {
  const std::array<std::uint8_t, 6> mac{0x00,
                                        0x1a,
                                        0x2b,
                                        static_cast<std::uint8_t>(i >> 16),
                                        static_cast<std::uint8_t>(i >> 8),
                                        static_cast<std::uint8_t>(i)};
  Board b;
  b.id = tolvo::board::mac_to_id(mac);
  char name[32];
  // Mixed case and not in key order, so the sort has work to do.
  std::snprintf(name, sizeof name, "%s-%04d", (i % 3 == 0) ? "Lab" : "stage", (i * 7919) % 10000);
  b.hostname = name;
  b.board_type = "Gorlen X2";
  b.ip = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  b.firmware_version = "2.4.0";
  b.uptime = "5 hours";
  b.frame_rate = 29.97f;
  b.receiving_data = true;
  b.update_available = true;
  b.update_label = "Update to 2.5.0";
  b.available_firmware = "2.5.0";
  b.enrichment_status = tolvo::board::EnrichmentStatus::ok;
  return b;
}

void fill(registry::Registry& registry, int n, registry::Clock::time_point now) {
  for (int i = 0; i < n; ++i) {
    (void)registry.upsert(make_board(i), now);
  }
}

// A repeated sighting of a known board, as every presence answer brings.
void upsert_board_known(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  registry::Registry registry(registry_limits(tolvo::Schedule{}));
  const auto now = registry::Clock::now();
  fill(registry, n, now);
  std::vector<Board> sightings;
  for (int i = 0; i < n; ++i) {
    Board b = make_board(i);
    b.enrichment_status = tolvo::board::EnrichmentStatus::pending;
    b.uptime.reset();
    sightings.push_back(std::move(b));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(registry.upsert(sightings[next], now));
    next = (next + 1) % sightings.size();
  }
  state.SetItemsProcessed(state.iterations());
}

// The sorted copy that every "boards-updated" carries.
void get_boards_sorted(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  registry::Registry registry(registry_limits(tolvo::Schedule{}));
  fill(registry, n, registry::Clock::now());
  for (auto _ : state) {
    auto list = registry::get_boards(registry);
    benchmark::DoNotOptimize(list.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The text of that list: written for every push and every "list_boards".
void boards_json_text_sorted(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  registry::Registry registry(registry_limits(tolvo::Schedule{}));
  fill(registry, n, registry::Clock::now());
  const auto list = registry::get_boards(registry);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = tolvo::board::boards_json_text(list);
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The list text of a push or "list_boards" while nothing changed: made once
// per change and shared, so this is the cost of a push in a quiet second.
void list_text_unchanged(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  registry::Registry registry(registry_limits(tolvo::Schedule{}));
  fill(registry, n, registry::Clock::now());
  for (auto _ : state) {
    benchmark::DoNotOptimize(registry.boards_json());
  }
  state.SetItemsProcessed(state.iterations());
}

// One board changed (as every announcement and enrichment of a board does),
// then the text for the next push: the whole cost of one change on the way out.
void list_text_after_one_change(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  registry::Registry registry(registry_limits(tolvo::Schedule{}));
  const auto now = registry::Clock::now();
  fill(registry, n, now);
  std::size_t next = 0;
  bool pending = false;
  for (auto _ : state) {
    Board b = make_board(static_cast<int>(next));
    b.enrichment_status =
        pending ? tolvo::board::EnrichmentStatus::pending : tolvo::board::EnrichmentStatus::failed;
    (void)registry.upsert(std::move(b), now);
    benchmark::DoNotOptimize(registry.boards_json());
    next = (next + 1) % static_cast<std::size_t>(n);
    pending = next == 0 ? !pending : pending;
  }
  state.SetItemsProcessed(state.iterations());
}

// The prune that runs every second; usually nothing is stale.
void prune_stale_boards_none_stale(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  registry::Registry registry(registry_limits(tolvo::Schedule{}));
  const auto now = registry::Clock::now();
  fill(registry, n, now);
  const auto later = now + std::chrono::seconds(30);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        registry::prune_stale_boards(registry, later, tolvo::Schedule{}.stale_after));
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Every board gone quiet at once (the network cable pulled); refilling is not timed.
void prune_stale_boards_all_stale(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  registry::Registry registry(registry_limits(tolvo::Schedule{}));
  const auto now = registry::Clock::now();
  const auto later = now + std::chrono::seconds(61);
  for (auto _ : state) {
    state.PauseTiming();
    fill(registry, n, now);
    state.ResumeTiming();
    benchmark::DoNotOptimize(
        registry::prune_stale_boards(registry, later, tolvo::Schedule{}.stale_after));
  }
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK(upsert_board_known)->Arg(10)->Arg(100)->Arg(1000)->Arg(5000);
BENCHMARK(get_boards_sorted)->Arg(10)->Arg(100)->Arg(1000)->Arg(5000);
BENCHMARK(boards_json_text_sorted)->Arg(10)->Arg(100)->Arg(1000)->Arg(5000);
BENCHMARK(list_text_unchanged)->Arg(10)->Arg(100)->Arg(1000)->Arg(5000);
BENCHMARK(list_text_after_one_change)->Arg(10)->Arg(100)->Arg(1000)->Arg(5000);
BENCHMARK(prune_stale_boards_none_stale)->Arg(10)->Arg(100)->Arg(1000)->Arg(5000);
BENCHMARK(prune_stale_boards_all_stale)->Arg(10)->Arg(100)->Arg(1000)->Arg(5000);
