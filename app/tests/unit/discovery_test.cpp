#include "discovery/loop.hpp"
#include "discovery/scan.hpp"
#include "discovery/signals.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#include "announcement.hpp"
#include "datagram_sender.hpp"
#include "discovery/gorlen_network/codec.hpp"
#include "discovery/gorlen_network/socket.hpp"
#include "discovery/seams.hpp"
#include "http_server.hpp"
#include "loopback_board.hpp"
#include "net/asio.hpp"
#include "registry/events.hpp"
#include "test_support.hpp"

namespace tolvo::discovery {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using test::RecordingSink;
using test::wait_for;

// ---- a board on loopback ------------------------------------------------------

// The board on loopback announces itself at 127.0.0.1.
std::vector<std::uint8_t> announcement(std::size_t size = 137) {
  return test::announcement_datagram({.ip = "127.0.0.1", .size = size});
}

// ---- recording mediator ---------------------------------------------------------

struct MediatorLog {
  std::atomic<int> merges{0};
  std::atomic<int> enrich_alls{0};
  std::atomic<int> lldp_listeners{0};
  // The next enrich_all call takes this long (0: none armed).
  std::atomic<int> long_enrich_ms{0};
  std::atomic<bool> in_long_call{false};
  std::atomic<bool> long_call_done{false};
  std::mutex mutex;
  std::vector<std::string> enriched_keys;
  Clock::time_point long_call_end;
};

asio::awaitable<void> recorded_enrich_all(std::shared_ptr<MediatorLog> log) {
  ++log->enrich_alls;
  if (const int ms = log->long_enrich_ms.exchange(0); ms > 0) {
    log->in_long_call = true;
    asio::steady_timer t(co_await asio::this_coro::executor, Ms(ms));
    co_await t.async_wait(use_nothrow_awaitable);
    {
      std::lock_guard lock(log->mutex);
      log->long_call_end = Clock::now();
    }
    log->in_long_call = false;
    log->long_call_done = true;
  }
}

asio::awaitable<void> recorded_merge(std::shared_ptr<MediatorLog> log) {
  ++log->merges;
  co_return;
}

// Records what the loop asks for; given the program's app, single boards are
// enriched for real through it.
class RecordingMediator : public LoopMediator {
 public:
  explicit RecordingMediator(std::shared_ptr<MediatorLog> log) : log_(std::move(log)) {}
  RecordingMediator(std::shared_ptr<MediatorLog> log, AppHandle real_enrichment)
      : log_(std::move(log)), real_(create(std::move(real_enrichment))) {}

  asio::awaitable<void> merge_mdns_boards(registry::SharedRegistry) override {
    return recorded_merge(log_);
  }
  asio::awaitable<void> enrich_all(registry::SharedRegistry) override {
    return recorded_enrich_all(log_);
  }
  void spawn_enrich_board(registry::SharedRegistry registry, std::string key) override {
    if (real_) {
      real_->spawn_enrich_board(std::move(registry), std::move(key));
      return;
    }
    std::lock_guard lock(log_->mutex);
    log_->enriched_keys.push_back(std::move(key));
  }
  void spawn_lldp_listener(registry::SharedRegistry) override { ++log_->lldp_listeners; }

 private:
  std::shared_ptr<MediatorLog> log_;
  std::shared_ptr<LoopMediator> real_;
};

// ---- fixture ---------------------------------------------------------------------

constexpr double kScale = 0.05;  // 2 s -> 100 ms, 20 s -> 1 s, 1 s -> 50 ms

class DiscoveryLoopTest : public ::testing::Test {
 protected:
  void TearDown() override {
    io_.stop();
    for (auto& t : threads_) {
      t.join();
    }
  }

  // The scaled schedule, but no prune tick or scan end pushes a list
  // meanwhile: every list pushed comes from what the test sends.
  void start_without_timed_pushes() {
    Schedule schedule = Schedule{}.scaled(kScale);
    schedule.prune = 60s;
    schedule.scan_end = 60s;
    start(schedule);
  }
  void start(Schedule schedule = Schedule{}.scaled(kScale)) {
    schedule_ = schedule;
    if (!registry_) {
      registry_ = registry::new_registry(registry::registry_limits(schedule));
    }
    auto fd = gorlen_network::create_udp_socket(0);
    ASSERT_TRUE(fd.ok()) << fd.error();
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&addr), &len);
    presence_port_ = ntohs(addr.sin_port);

    AppHandle app;
    app.sink = sink_;
    app.executor = io_.get_executor();
    app.schedule = std::make_shared<const Schedule>(schedule);
    // Never the broadcast address: probes go to the loopback board.
    app.targets.probe_target = {asio::ip::make_address_v4("127.0.0.1"), board_.presence_port()};
    app.targets.board_port = board_.http_port();
    app.targets.board_addresses.loopback = loopback_boards_;
    auto mediator = real_enrichment_ ? std::make_shared<RecordingMediator>(log_, app)
                                     : std::make_shared<RecordingMediator>(log_);
    started_ = Clock::now();
    auto loop = new_loop_io(std::move(fd).value());
    senders_ = loop.senders;
    spawn_discovery(app, mediator, registry_, std::move(loop.sources), loop.senders);
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }

  void rescan() { rescan_network(senders_); }

  std::vector<bool> scan_states() const {
    std::vector<bool> out;
    for (const auto& e : sink_->named(events::kScanState)) {
      out.push_back(e.json == R"({"scanning":true})");
    }
    return out;
  }

  bool board_known() const { return registry::board_count(*registry_) != 0; }

  // Gaps between consecutive probes received after `from`.
  std::vector<Ms> probe_gaps(Clock::time_point from) const {
    std::vector<Ms> gaps;
    Clock::time_point prev{};
    for (auto t : board_.probes()) {
      if (t < from) {
        continue;
      }
      if (prev != Clock::time_point{}) {
        gaps.push_back(std::chrono::duration_cast<Ms>(t - prev));
      }
      prev = t;
    }
    return gaps;
  }

  static Ms median(std::vector<Ms> v) {
    if (v.empty()) {
      return Ms::max();
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

  void sleep_through(Ms d) {
    // A deliberate observation window, not synchronisation: the loop runs on
    // its own threads while the test watches what it sends.
    const auto until = Clock::now() + d;
    wait_for([&] { return Clock::now() >= until; }, d + 1s);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<MediatorLog> log_ = std::make_shared<MediatorLog>();
  // Made by start() with the schedule's stale window unless a test made its own.
  registry::SharedRegistry registry_;
  Senders senders_;
  // Answers the loop's probes on 127.0.0.1 (the test's probe target) while it
  // is told to, with an announcement of 127.0.0.1.
  test::LoopbackBoard board_{"127.0.0.1", {.presence = true}};
  Schedule schedule_;
  std::uint16_t presence_port_ = 0;
  Clock::time_point started_;
  bool real_enrichment_ = false;  // announcements start the real enrichment
  bool loopback_boards_ = true;   // off: loopback is refused, as in the program
};

TEST_F(DiscoveryLoopTest, NoBoardFastProbingEmptyBrowseAndListEverySecond) {
  start();
  sleep_through(1600ms);

  // The scan ends though nothing answered (the page then says so); probing goes on.
  EXPECT_EQ(scan_states(), (std::vector<bool>{true, false}));
  // Start-up burst first, then one probe per fast tick.
  const auto gaps = probe_gaps(started_ + 300ms);
  ASSERT_GE(gaps.size(), 5u);
  const Ms m = median(gaps);
  std::cout << "no board: median probe gap " << m.count() << " ms (fast period "
            << schedule_.fast_probe.count() << " ms)\n";
  EXPECT_GE(m, schedule_.fast_probe * 7 / 10);
  EXPECT_LE(m, schedule_.fast_probe * 15 / 10);
  // The background scan's merge plus the empty-registry browse ticks (750 ms).
  EXPECT_GE(log_->merges.load(), 2);
  EXPECT_EQ(log_->lldp_listeners.load(), 1);
  // The empty list goes out on every prune tick.
  const auto lists = sink_->named(events::kBoardsUpdated);
  ASSERT_GE(lists.size(), 10u);
  for (const auto& e : lists) {
    EXPECT_EQ(e.json, "[]");
  }
}

// Every stored announcement is handled in full, even when it changes nothing
// and arrives right behind an identical one while the loop is busy: each pushes
// "scan-state" false and the list, and starts an enrichment of its own.
TEST_F(DiscoveryLoopTest, TheSameAnnouncementTwiceIsHandledTwice) {
  start_without_timed_pushes();
  ASSERT_TRUE(wait_for([&] { return log_->enrich_alls.load() >= 1; }));
  log_->long_enrich_ms = 300;  // the loop is busy while both arrive
  ASSERT_TRUE(wait_for([&] { return log_->in_long_call.load(); }, 3s));
  const auto lists_before = sink_->count(events::kBoardsUpdated);
  const test::DatagramSender peer(presence_port_);
  const auto d = announcement(137);
  for (int i = 0; i < 2; ++i) {
    peer.send(d);
  }
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(log_->mutex);
    return log_->enriched_keys.size() == 2;
  }));
  ASSERT_TRUE(wait_for([&] { return log_->long_call_done.load(); }));
  sleep_through(100ms);
  {
    std::lock_guard lock(log_->mutex);
    EXPECT_EQ(log_->enriched_keys, (std::vector<std::string>{"001a2b3c4d5e", "001a2b3c4d5e"}));
  }
  const auto states = scan_states();
  EXPECT_EQ(std::count(states.begin(), states.end(), false), 2);
  // Each "scan-state" false is followed by its list; the enrichment tick that
  // held the loop pushes one more (later ticks may add their own).
  const auto all = sink_->events();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].name == events::kScanState && all[i].json == R"({"scanning":false})") {
      auto next = std::find_if(all.begin() + static_cast<std::ptrdiff_t>(i) + 1, all.end(),
                               [](const auto& e) { return e.name == events::kBoardsUpdated; });
      EXPECT_NE(next, all.end());
    }
  }
  EXPECT_GE(sink_->count(events::kBoardsUpdated) - lists_before, 3u);
  EXPECT_EQ(registry::board_count(*registry_), 1u);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// A peer floods copies of one spoofed announcement while the board it names
// holds every request open: one enrichment is in flight, one more follows for
// the copies that came meanwhile, and the descriptors stay few.
TEST_F(DiscoveryLoopTest, AFloodOfOneSpoofedAnnouncementKeepsOneEnrichmentInFlight) {
  test::ServerReply hang;
  hang.hang = true;
  board_.set_system_state(hang);
  Schedule s = Schedule{}.scaled(kScale);
  s.system_state_timeout = 1s;
  real_enrichment_ = true;
  start(s);
  const auto before = open_descriptors();

  std::size_t peak = before;
  int sent = 0;
  {
    const test::DatagramSender peer(presence_port_);
    const auto d = announcement(137);
    const auto flood_end = Clock::now() + 1500ms;
    while (Clock::now() < flood_end) {
      for (int i = 0; i < 200; ++i) {
        sent += peer.send(d) ? 1 : 0;
      }
      peak = std::max(peak, open_descriptors());
      std::this_thread::yield();
    }
  }
  ASSERT_TRUE(wait_for([&] { return registry_->enrichment_counts().active == 0; }, 10s));
  std::cout << "[ figure ] " << sent << " copies in 1.5 s: " << board_.requests()
            << " requests, descriptors " << before << " -> peak " << peak << "\n";
  EXPECT_GE(sent, 10000);
  EXPECT_GE(board_.requests(), 1u);
  // Each read hangs for its whole second and the pass over all boards (every
  // 500 ms here) asks again whenever none is in flight, so a slow build sees a
  // few more than the three of a fast one; a copy that started its own read
  // would make thousands.
  EXPECT_LE(board_.requests(), 8u) << "one at a time, each followed by one more at most";
  EXPECT_LE(peak, before + 16);
  EXPECT_EQ(registry::board_count(*registry_), 1u);
}

TEST_F(DiscoveryLoopTest, FirstAnnouncementStoresTheBoardAndSlowsProbing) {
  board_.announce_size = 1500;  // longer than the receive buffer: cut to 1024, still valid
  board_.answer_probes(1'000'000);
  start();
  ASSERT_TRUE(wait_for([&] { return board_known(); }));
  const auto known_at = Clock::now();
  ASSERT_TRUE(wait_for([&] {
    const auto s = scan_states();
    return std::find(s.begin(), s.end(), false) != s.end();
  }));
  EXPECT_TRUE(scan_states().front());
  // The announcement's handler ends by starting the board's enrichment.
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(log_->mutex);
    return !log_->enriched_keys.empty();
  }));
  {
    std::lock_guard lock(log_->mutex);
    EXPECT_EQ(log_->enriched_keys.front(), "001a2b3c4d5e");
  }
  const auto boards = registry::get_boards(*registry_);
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_EQ(boards[0].hostname, "lab-1");
  EXPECT_EQ(boards[0].ip, "127.0.0.1");

  const int merges_when_known = log_->merges.load();
  sleep_through(2500ms);
  // Every probe (burst or slow tick) is answered, and each stored announcement
  // pushes the list and starts an enrichment.
  {
    std::lock_guard lock(log_->mutex);
    EXPECT_GE(log_->enriched_keys.size(), 4u);
  }
  const auto gaps = probe_gaps(known_at + 100ms);
  ASSERT_GE(gaps.size(), 1u);
  const Ms m = median(gaps);
  std::cout << "one board: median probe gap " << m.count() << " ms (slow period "
            << schedule_.slow_probe.count() << " ms)\n";
  EXPECT_GE(*std::min_element(gaps.begin(), gaps.end()), schedule_.slow_probe / 2);
  // The 15-second browse stops once a board is known (the 60-second one is 3 s away).
  EXPECT_EQ(log_->merges.load(), merges_when_known);
}

TEST_F(DiscoveryLoopTest, PruningTheLastBoardResumesScanning) {
  Schedule s = Schedule{}.scaled(kScale);
  s.stale_after = 400ms;
  board_.answer_probes(1);
  start(s);
  ASSERT_TRUE(wait_for([&] { return board_known(); }));
  ASSERT_TRUE(wait_for([&] { return !board_known(); }, 3s));

  // The prune takes the board from the registry before it says so: wait for
  // a "scanning" after the first "not scanning", not just for a third event
  // (the scan's own end may be one).
  ASSERT_TRUE(wait_for([&] {
    const auto seen = scan_states();
    const auto off = std::find(seen.begin(), seen.end(), false);
    return std::find(off, seen.end(), true) != seen.end();
  }));
  const auto states = sink_->named(events::kScanState);
  // true at start, false on the announcement, true when the last board goes.
  EXPECT_EQ(scan_states().front(), true);
  auto last_true = std::find_if(states.rbegin(), states.rend(),
                                [](const auto& e) { return e.json == R"({"scanning":true})"; });
  ASSERT_NE(last_true, states.rend());
  auto first_false = std::find_if(states.begin(), states.end(),
                                  [](const auto& e) { return e.json == R"({"scanning":false})"; });
  ASSERT_NE(first_false, states.end());
  EXPECT_GE(last_true->at - first_false->at, 350ms);
  // The empty list follows the prune.
  ASSERT_TRUE(wait_for([&] {
    auto lists = sink_->named(events::kBoardsUpdated);
    return !lists.empty() && lists.back().json == "[]" && lists.back().at >= last_true->at;
  }));
  // Fast probing resumes.
  const auto pruned_at = last_true->at;
  sleep_through(800ms);
  const auto gaps = probe_gaps(pruned_at);
  ASSERT_GE(gaps.size(), 3u);
  EXPECT_LE(median(gaps), schedule_.fast_probe * 15 / 10);
}

TEST_F(DiscoveryLoopTest, RescanWithABoardProbesAtOnceThenBurstsAndKeepsTheTable) {
  Schedule s = Schedule{}.scaled(kScale);
  s.slow_probe = 1h;  // only the rescan's probes
  board_.answer_probes(1'000'000);
  start(s);
  ASSERT_TRUE(wait_for([&] { return board_known(); }));
  ASSERT_TRUE(wait_for([&] { return board_.probe_count() == 3; }));  // start-up burst
  sleep_through(300ms);                                              // the start-up scan has ended
  ASSERT_EQ(board_.probe_count(), 3u);
  const auto before = sink_->events().size();

  const auto asked = Clock::now();
  rescan();
  // One probe at once and a burst of three, about 13 ms apart.
  ASSERT_TRUE(wait_for([&] { return board_.probe_count() == 7; }));
  const auto probes = board_.probes();
  EXPECT_LE(probes.back() - asked, 500ms);
  ASSERT_TRUE(wait_for([&] {
    auto ev = sink_->events();
    int falses = 0;
    for (std::size_t i = before; i < ev.size(); ++i) {
      falses += ev[i].json == R"({"scanning":false})";
    }
    return falses > 0;
  }));
  sleep_through(400ms);
  const auto ev = sink_->events();
  Clock::time_point true_at{}, false_after_end{};
  for (std::size_t i = before; i < ev.size(); ++i) {
    if (ev[i].name == events::kScanState && ev[i].json == R"({"scanning":true})" &&
        true_at == Clock::time_point{}) {
      true_at = ev[i].at;
    }
    if (ev[i].name == events::kBoardsUpdated) {
      EXPECT_NE(ev[i].json, "[]");  // a rescan never empties the table
    }
  }
  ASSERT_NE(true_at, Clock::time_point{});
  EXPECT_LE(true_at - asked, 200ms);
  // The scan end reports false scan_end after the start (announcements report it earlier).
  for (std::size_t i = before; i < ev.size(); ++i) {
    if (ev[i].name == events::kScanState && ev[i].json == R"({"scanning":false})" &&
        ev[i].at - true_at >= schedule_.scan_end - 20ms) {
      false_after_end = ev[i].at;
      break;
    }
  }
  EXPECT_NE(false_after_end, Clock::time_point{});
  EXPECT_EQ(board_.probe_count(), 7u);
}

TEST_F(DiscoveryLoopTest, TwoOverlappingRescansEachEndTheirScan) {
  Schedule s = Schedule{}.scaled(kScale);
  s.slow_probe = 1h;
  board_.answer_probes(1);  // known from the start-up scan, silent afterwards
  start(s);
  ASSERT_TRUE(wait_for([&] { return board_known(); }));
  sleep_through(schedule_.scan_end + 100ms);  // the start-up scan has ended
  const auto before = sink_->named(events::kScanState).size();

  rescan();
  sleep_through(150ms);
  rescan();
  ASSERT_TRUE(wait_for([&] { return sink_->named(events::kScanState).size() >= before + 4; }));
  sleep_through(100ms);
  const auto all = sink_->named(events::kScanState);
  ASSERT_EQ(all.size(), before + 4);
  const std::vector<test::RecordedEvent> ev(all.begin() + before, all.end());
  // true, true, then false scan_end after each start.
  EXPECT_EQ(ev[0].json, R"({"scanning":true})");
  EXPECT_EQ(ev[1].json, R"({"scanning":true})");
  EXPECT_EQ(ev[2].json, R"({"scanning":false})");
  EXPECT_EQ(ev[3].json, R"({"scanning":false})");
  EXPECT_GE(ev[2].at - ev[0].at, schedule_.scan_end - 10ms);
  EXPECT_GE(ev[3].at - ev[1].at, schedule_.scan_end - 10ms);
  EXPECT_LT(ev[2].at, ev[1].at + schedule_.scan_end);  // the first scan's end, not the second's
}

TEST_F(DiscoveryLoopTest, ALongEnrichmentPassDoesNotHoldUpTheLoop) {
  Schedule s = Schedule{}.scaled(kScale);
  s.fast_probe = 1h;  // only requested probes
  start(s);
  ASSERT_TRUE(wait_for([&] { return log_->enrich_alls.load() >= 1 && board_.probe_count() == 3; }));
  sleep_through(100ms);
  log_->long_enrich_ms = 1500;  // the next enrichment pass takes 1.5 s
  ASSERT_TRUE(wait_for([&] { return log_->in_long_call.load(); }));
  const auto began = Clock::now();

  // A rescan is served while the pass runs: its probe and its burst go out.
  const auto probes_before = board_.probe_count();
  rescan();
  EXPECT_TRUE(wait_for([&] { return board_.probe_count() >= probes_before + 4; }, 1s));
  EXPECT_TRUE(log_->in_long_call.load()) << "the pass was still running";
  // The prune tick (50 ms) keeps pushing the list meanwhile.
  sleep_through(500ms);
  std::size_t pushes = 0;
  for (const auto& e : sink_->named(events::kBoardsUpdated)) {
    pushes += e.at >= began && e.at - began <= 500ms ? 1 : 0;
  }
  EXPECT_GE(pushes, 5u);
  EXPECT_TRUE(log_->in_long_call.load());
}

TEST_F(DiscoveryLoopTest, EnrichmentTicksDueDuringAPassAreSkipped) {
  Schedule s = Schedule{}.scaled(kScale);  // an enrichment tick every 500 ms
  s.fast_probe = 1h;
  start(s);
  ASSERT_TRUE(wait_for([&] { return log_->enrich_alls.load() >= 2; }, 3s));
  log_->long_enrich_ms = 1300;  // two ticks fall due while it runs
  ASSERT_TRUE(wait_for([&] { return log_->in_long_call.load(); }, 3s));
  const int at_start = log_->enrich_alls.load();
  ASSERT_TRUE(wait_for([&] { return log_->long_call_done.load(); }, 3s));
  EXPECT_EQ(log_->enrich_alls.load(), at_start) << "no second pass beside a running one";
  // None replayed back to back afterwards: at most the next regular tick.
  sleep_through(300ms);
  EXPECT_LE(log_->enrich_alls.load(), at_start + 1);
}

// An announcement naming another address than its sender's is not stored:
// no row, no list or scan state pushed for it, no request to that address.
// Datagrams are handled in order, so once the honest one behind it is
// stored, the forged one has been handled.
TEST_F(DiscoveryLoopTest, AnAnnouncementOfAnotherAddressThanItsSendersIsIgnored) {
  start_without_timed_pushes();
  ASSERT_TRUE(wait_for([&] { return log_->merges.load() >= 1; }));
  const auto lists_before = sink_->count(events::kBoardsUpdated);
  const test::DatagramSender peer(presence_port_);
  for (int i = 0; i < 50; ++i) {
    peer.send(test::announcement_datagram(
        {.hostname = "HACKED", .ip = "10.0.0.5", .mac = {0x66, 0x66, 0x66, 0x66, 0x66, 0x66}}));
  }
  peer.send(announcement(137));
  ASSERT_TRUE(wait_for([&] { return board_known(); }));
  sleep_through(100ms);
  EXPECT_EQ(registry_->keys(), std::vector<std::string>{"001a2b3c4d5e"});
  {
    std::lock_guard lock(log_->mutex);
    EXPECT_EQ(log_->enriched_keys, std::vector<std::string>{"001a2b3c4d5e"});
  }
  EXPECT_EQ(scan_states(), (std::vector<bool>{true, false}));
  EXPECT_LE(sink_->count(events::kBoardsUpdated) - lists_before, 3u)
      << "the honest one's list (and the start's background scan), not one per forged copy";
}

// A full registry refuses a new board's announcement: no row, no read of
// it, and the footer's line says so at the next prune tick.
// A new board at the limit waits to answer a read, and the footer says so.
TEST_F(DiscoveryLoopTest, AFullRegistryHoldsANewBoardForItsReadAndTheFooterSaysSo) {
  registry_ = std::make_shared<registry::Registry>(registry::RegistryLimits{60s, 1});
  board::Board kept;
  kept.id = "aaaaaaaaaaaa";
  (void)registry_->upsert(kept);
  start();
  const test::DatagramSender peer(presence_port_);
  const auto said = [&] {
    for (const auto& e : sink_->named(events::kDiscoveryHealth)) {
      if (e.json.find("Board list full at 1 boards") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(wait_for([&] {
    peer.send(announcement(137));
    return said();
  }));
  EXPECT_EQ(registry_->keys(), std::vector<std::string>{"aaaaaaaaaaaa"});
  EXPECT_TRUE(registry_->is_pending("001a2b3c4d5e"));
  std::lock_guard lock(log_->mutex);
  ASSERT_FALSE(log_->enriched_keys.empty());
  EXPECT_EQ(log_->enriched_keys.front(), "001a2b3c4d5e");
}

TEST(BoardListLine, SaysSoOnlyWhenFullAndSomethingWasRefused) {
  EXPECT_EQ(registry::board_list_line(9999, 10000, 5, 2), "");
  EXPECT_EQ(registry::board_list_line(10000, 10000, 0, 0), "");
  EXPECT_EQ(registry::board_list_line(10000, 10000, 1),
            "Board list full at 10000 boards: 1 other set aside");
  EXPECT_EQ(registry::board_list_line(10000, 10000, 37, 1),
            "Board list full at 10000 boards: 1 other waits to answer, 37 others set aside");
  EXPECT_EQ(registry::board_list_line(10000, 10000, 0, 3),
            "Board list full at 10000 boards: 3 others wait to answer");
}

TEST_F(DiscoveryLoopTest, BadDatagramsDoNotDisturbTheCadence) {
  start();
  std::atomic<bool> stop{false};
  std::thread spammer([&] {
    const test::DatagramSender peer(presence_port_);
    auto bad_magic = announcement(137);
    bad_magic[0] = 'X';
    auto short_one = announcement(136);
    std::vector<std::uint8_t> junk(2000, 0xA5);
    const auto probe = gorlen_network::probe_datagram();
    std::vector<std::vector<std::uint8_t>> kinds{
        bad_magic, short_one, junk, {probe.begin(), probe.end()}};
    std::size_t i = 0;
    while (!stop) {
      const auto& d = kinds[i++ % kinds.size()];
      peer.send(d);
      std::this_thread::sleep_for(500us);
    }
  });
  sleep_through(1500ms);
  stop = true;
  spammer.join();

  EXPECT_FALSE(board_known());
  // Only the scan's own end: no bad datagram counted as a board.
  EXPECT_EQ(scan_states(), (std::vector<bool>{true, false}));
  const auto gaps = probe_gaps(started_ + 300ms);
  ASSERT_GE(gaps.size(), 5u);
  std::cout << "under bad datagrams: median probe gap " << median(gaps).count() << " ms\n";
  EXPECT_LE(median(gaps), schedule_.fast_probe * 15 / 10);
  EXPECT_LE(*std::max_element(gaps.begin(), gaps.end()), schedule_.fast_probe * 4);
}

// Announcements naming an address no board may have are not stored and start
// no request; one with a LAN address, sent alongside, is.
TEST_F(DiscoveryLoopTest, AnnouncementsOfAddressesNoBoardMayHaveAreDropped) {
  loopback_boards_ = false;
  Schedule schedule = Schedule{}.scaled(kScale);
  schedule.prune = 60s;
  start(schedule);
  const test::DatagramSender peer(presence_port_);
  for (const std::string ip : {"127.0.0.1", "127.9.9.9", "0.0.0.0", "224.0.0.251", "240.0.0.1",
                               "255.255.255.255", "javascript:alert(1)", "10.0.0.5:80"}) {
    peer.send(test::announcement_datagram({.ip = ip}));
  }
  // One that names no address names its sender's: loopback here, no board's.
  peer.send(test::announcement_datagram({.ip = "", .mac = {0, 0, 0, 0, 0, 7}}));
  sleep_through(500ms);
  EXPECT_EQ(registry::board_count(*registry_), 0u);
  std::lock_guard lock(log_->mutex);
  EXPECT_TRUE(log_->enriched_keys.empty());
}

TEST(RunDiscovery, UnregistrableSocketEndsTheLoopAndRescanReportsIt) {
  asio::io_context io;
  auto sink = std::make_shared<RecordingSink>();
  AppHandle app;
  app.sink = sink;
  app.executor = io.get_executor();
  app.schedule = std::make_shared<const Schedule>(Schedule{}.scaled(kScale));
  auto loop = new_loop_io(util::UniqueFd(-1));
  const Senders senders = loop.senders;

  testing::internal::CaptureStderr();
  spawn_discovery(app, std::make_shared<RecordingMediator>(std::make_shared<MediatorLog>()),
                  registry::new_registry(registry::registry_limits(app.timing())),
                  std::move(loop.sources), loop.senders);
  io.run_for(1s);
  rescan_network(senders);
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_NE(err.find("Discovery error: Bad file descriptor\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Rescan probe request failed: discovery not running: channel closed\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(sink->events().empty());  // nothing started
}

TEST(RescanSignal, KeepsAtMostOnePendingWakeUp) {
  auto rescan = new_rescan_channel();
  EXPECT_FALSE(rescan.receiver.try_receive());
  rescan.sender.signal();
  RescanHandle(rescan.sender).signal();  // a copy signals the same
  EXPECT_TRUE(rescan.receiver.try_receive());
  EXPECT_FALSE(rescan.receiver.try_receive());
  // Once the loop is gone, signalling does nothing and never fails.
  { RescanReceiver gone = std::move(rescan.receiver); }
  rescan.sender.signal();
  RescanHandle().signal();
}

TEST(ProbeChannel, DroppingTheReceiverClosesTheQueue) {
  auto channel = gorlen_network::new_probe_channel();
  // Unbounded: every request waits until the loop takes it.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(channel.sender.send().ok());
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(channel.receiver.try_receive());
  }
  EXPECT_FALSE(channel.receiver.try_receive());
  { gorlen_network::ProbeReceiver gone = std::move(channel.receiver); }
  const auto sent = channel.sender.send();
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "channel closed");
}

}  // namespace
}  // namespace tolvo::discovery
