/*
 * Tests how the LLDP listener turns sightings into stored boards, with a fake mediator in place of
 * capture, probing and enrichment. A sighting goes through merge_lldp_announce, which probes the
 * address unless it was seen recently, stores a board that answers, and starts enrichment when the
 * address is new. The fixture runs an io_context on its own thread; tests post work there and wait
 * for it, then read what FakeListenerWorld, the registry and the event sink recorded. The world's
 * mutex covers the answers and records that both threads touch.
 */
#include "discovery/lldp/listener.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace tolvo::lldp {
namespace {

using registry::Clock;
using registry::new_registry;
using registry::SharedRegistry;
using registry::upsert_board;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::array<std::uint8_t, 6> kMac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

// The MAC comes before the address here, unlike in LldpAnnounce, so that tests can leave out the
// address, which few of them change.
lldp::LldpAnnounce sighting(std::string name, std::string description,
                            std::optional<std::array<std::uint8_t, 6>> mac = std::nullopt,
                            std::string ip = "10.0.0.7") {
  return lldp::LldpAnnounce{std::move(name), std::move(description), std::move(ip), mac};
}

// What the listener asks for: the probe answers as a board (with the given
// firmware) or as no board for every address asked; captures come from
// capture; enrichment is recorded.
struct FakeListenerWorld {
  std::mutex mutex;
  bool answers_as_board = true;
  std::string firmware;
  // Called without the mutex, so a test sets it before it spawns the listener. Left empty, it
  // means that there is no capture.
  std::function<std::optional<lldp::capture::SightingReceiver>()> capture;
  std::vector<std::string> probed;
  std::vector<std::string> enriched;
};

// Answers from the shared world, which the test keeps hold of to change answers and read the
// records.
class FakeListenerMediator final : public ListenerMediator {
 public:
  explicit FakeListenerMediator(std::shared_ptr<FakeListenerWorld> world)
      : world_(std::move(world)) {}

  std::optional<lldp::capture::SightingReceiver> start_capture(lldp::capture::StatusFn) override {
    return world_->capture ? world_->capture() : std::nullopt;
  }
  boost::asio::awaitable<std::optional<board::Board>> probe(std::string ip,
                                                            std::string name) override {
    // Held to the end of the body, which is fine because the coroutine has no co_await and so
    // never suspends with the lock taken.
    std::lock_guard lock(world_->mutex);
    if (!world_->answers_as_board) {
      world_->probed.push_back(ip);
      co_return std::nullopt;
    }
    // The name is recorded as it was passed, before the fallback to the address below, so a test
    // can tell which side filled in a missing name.
    world_->probed.push_back(ip + " " + name);
    board::Board b;
    // Differs from any id made from a chassis MAC, so the registry key shows which of the two the
    // listener chose.
    b.id = "mdns-" + ip;
    b.hostname = name.empty() ? ip : name;
    b.board_type = "Gorlen X2";
    b.ip = ip;
    b.firmware_version = world_->firmware;
    b.enrichment_status = board::EnrichmentStatus::ok;
    co_return b;
  }
  // Only notes the key; no enrichment runs, so a stored board keeps what the merge gave it.
  void spawn_enrich_board(SharedRegistry, std::string key) override {
    std::lock_guard lock(world_->mutex);
    world_->enriched.push_back(std::move(key));
  }

 private:
  std::shared_ptr<FakeListenerWorld> world_;
};

// Owns the event loop, its thread and the collaborators of the listener. The work guard keeps
// run() from returning while no test has posted anything.
class LldpListener : public ::testing::Test {
 protected:
  // The thread starts before the members declared after it are built. It finds no work until a
  // test posts some, and by then the fixture is complete.
  LldpListener() : guard_(io_.get_executor()), runner_([this] { io_.run(); }) {
    app_.sink = sink_;
    app_.executor = io_.get_executor();
    // Scaled to a hundredth so that the listener's start delay passes quickly. It is set before
    // the registry is made, whose limits are taken from app_.timing().
    app_.schedule = std::make_shared<const Schedule>(Schedule{}.scaled(0.01));
    registry_ = new_registry(registry::registry_limits(app_.timing()));
  }
  // The thread must be joined before the members go: it uses io_, and destroying a joinable
  // std::thread ends the program. stop() is needed as well, because a spawned listener may still
  // be waiting on its queue and would keep run() going.
  ~LldpListener() override {
    guard_.reset();
    io_.stop();
    runner_.join();
  }

  // The probe answers as a board with the given firmware for every address asked.
  void boards_answer(std::string firmware = "") {
    std::lock_guard lock(world_->mutex);
    world_->answers_as_board = true;
    world_->firmware = std::move(firmware);
  }
  void nothing_answers() {
    std::lock_guard lock(world_->mutex);
    world_->answers_as_board = false;
  }

  // Runs one merge on the loop's thread and waits for it, so the records are complete when it
  // returns. Passing now lets a test move time forward without sleeping.
  void merge(lldp::LldpAnnounce s, Clock::time_point now = Clock::now()) {
    test::run_async(io_.get_executor(),
                    merge_lldp_announce(app_, mediator_, registry_, std::move(s), now), 5s);
  }

  std::vector<std::string> probed() {
    std::lock_guard lock(world_->mutex);
    return world_->probed;
  }
  std::vector<std::string> enriched() {
    std::lock_guard lock(world_->mutex);
    return world_->enriched;
  }
  std::vector<std::string> keys() { return registry_->keys(); }
  board::Board stored(const std::string& key) { return registry_->board(key).value(); }

  // Declaration order matters: guard_ and runner_ are built from io_, and mediator_ from world_.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread runner_;
  std::shared_ptr<test::RecordingSink> sink_ = std::make_shared<test::RecordingSink>();
  AppHandle app_;
  std::shared_ptr<FakeListenerWorld> world_ = std::make_shared<FakeListenerWorld>();
  std::shared_ptr<FakeListenerMediator> mediator_ = std::make_shared<FakeListenerMediator>(world_);
  SharedRegistry registry_;
};

TEST_F(LldpListener, ANewBoardIsStoredUnderItsChassisMacAndEnriched) {
  merge(sighting("lab-7", "Gorlen X2, 2.1.0", kMac));

  EXPECT_THAT(probed(), ElementsAre("10.0.0.7 lab-7"));
  EXPECT_THAT(keys(), ElementsAre("001a2b3c4d5e"));
  const board::Board b = stored("001a2b3c4d5e");
  EXPECT_EQ(b.id, "001a2b3c4d5e");
  EXPECT_EQ(b.hostname, "lab-7");
  EXPECT_EQ(b.firmware_version, "2.1.0");
  EXPECT_THAT(enriched(), ElementsAre("001a2b3c4d5e"));
  const auto scan_state = sink_->named(events::kScanState);
  ASSERT_EQ(scan_state.size(), 1u);
  EXPECT_EQ(scan_state[0].json, R"({"scanning":false})");
  const auto updated = sink_->named(events::kBoardsUpdated);
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_NE(updated[0].json.find(R"("id":"001a2b3c4d5e")"), std::string::npos);
}

TEST_F(LldpListener, WithoutChassisMacTheProbesIdStaysAndTheAddressNamesTheHost) {
  merge(sighting("", "no comma here"));

  EXPECT_THAT(probed(), ElementsAre("10.0.0.7 10.0.0.7"));
  EXPECT_THAT(keys(), ElementsAre("mdns-10.0.0.7"));
  EXPECT_EQ(stored("mdns-10.0.0.7").firmware_version, "");
}

// The MAC alone doesn't make a board: without an answer from the probe nothing is stored, sent or
// enriched.
TEST_F(LldpListener, AHostThatIsNotABoardIsDroppedQuietly) {
  nothing_answers();
  merge(sighting("printer", "", kMac));

  EXPECT_THAT(probed(), ElementsAre("10.0.0.7"));
  EXPECT_THAT(keys(), IsEmpty());
  EXPECT_THAT(sink_->events(), IsEmpty());
  EXPECT_THAT(enriched(), IsEmpty());
}

struct FreshCase {
  std::chrono::milliseconds since_seen;
  bool probed;
};

std::string describe(const FreshCase& c) {
  return "seen " + std::to_string(c.since_seen.count()) + " ms ago";
}

void PrintTo(const FreshCase& c, std::ostream* os) {
  *os << describe(c) << (c.probed ? ", probed" : ", not probed");
}

class LldpFreshness : public LldpListener, public ::testing::WithParamInterface<FreshCase> {};

TEST_P(LldpFreshness, ARecentlySeenAddressIsNotProbed) {
  // The compiled-in 15 s, not the scaled test schedule.
  app_.schedule = std::make_shared<const Schedule>();
  // A fixed starting point: the merge below gets this time plus the offset of the case, so the
  // result doesn't depend on how fast the test runs.
  const Clock::time_point seen = Clock::now();
  board::Board known;
  known.id = "001a2b3c4d5e";
  known.hostname = "lab-7";
  known.ip = "10.0.0.7";
  (void)registry_->upsert(known, seen);

  merge(sighting("lab-7", "", kMac), seen + GetParam().since_seen);

  EXPECT_EQ(!probed().empty(), GetParam().probed) << GetParam().since_seen.count() << " ms";
  EXPECT_THAT(keys(), ElementsAre("001a2b3c4d5e"));
  EXPECT_THAT(enriched(), IsEmpty()) << "the ip was known: no new enrichment";
  if (GetParam().probed) {
    EXPECT_GT(registry_->entry("001a2b3c4d5e")->last_seen, seen) << "stored again";
  } else {
    EXPECT_THAT(sink_->events(), IsEmpty());
  }
}

// The values sit on both sides of the limit: at 14,999 ms the address still counts as fresh, at
// exactly 15,000 ms it is probed again.
INSTANTIATE_TEST_SUITE_P(Seen, LldpFreshness,
                         ::testing::Values(FreshCase{10'000ms, false}, FreshCase{14'999ms, false},
                                           FreshCase{15'000ms, true}, FreshCase{20'000ms, true}),
                         [](const ::testing::TestParamInfo<FreshCase>& param) {
                           // GoogleTest needs unique names of letters, digits and underscores. The
                           // name is built from the age alone, so two cases with the same age
                           // would clash.
                           return test::case_name(describe(param.param));
                         });

struct FirmwareCase {
  const char* what;
  const char* description;
  const char* from_state;
  const char* expected;
};

void PrintTo(const FirmwareCase& c, std::ostream* os) {
  *os << c.what;
}

class LldpFirmware : public LldpListener, public ::testing::WithParamInterface<FirmwareCase> {};

// The sighting has no MAC, so the board is found under the probe's id.
TEST_P(LldpFirmware, ComesFromTheDescriptionOnlyWhenTheStateHasNone) {
  const FirmwareCase& c = GetParam();
  boards_answer(c.from_state);
  merge(sighting("lab-7", c.description));
  EXPECT_EQ(stored("mdns-10.0.0.7").firmware_version, c.expected) << c.description;
}

// For "Gorlen X2, rev B, 2.2.0 " the text after the last comma is " 2.2.0 ", trimmed to 2.2.0.
// Blanks alone after the comma give no version, and a version from the probe wins: 2.4.0 stays
// although the description says 2.1.0.
INSTANTIATE_TEST_SUITE_P(
    Description, LldpFirmware,
    ::testing::Values(
        FirmwareCase{"the version after the comma", "Gorlen X2, 2.1.0", "", "2.1.0"},
        FirmwareCase{"the last part, trimmed", "Gorlen X2, rev B, 2.2.0 ", "", "2.2.0"},
        FirmwareCase{"no comma, no version", "Gorlen X2", "", ""},
        FirmwareCase{"nothing after the comma", "Gorlen X2,  ", "", ""},
        FirmwareCase{"firmware from the state first", "Gorlen X2, 2.1.0", "2.4.0", "2.4.0"}),
    test::NamedBy<&FirmwareCase::what>());

TEST_F(LldpListener, OnlyTheSightingThatFindsTheIpAbsentStartsEnrichment) {
  merge(sighting("lab-7", "", kMac));
  // Seen again after the freshness period, from another interface.
  merge(sighting("lab-7", "", kMac), Clock::now() + 1h);
  // Two probes show that the second sighting was past the freshness period and went all the way
  // through, so the single enrichment is due to the address being known.
  EXPECT_EQ(probed().size(), 2u);
  EXPECT_THAT(keys(), ElementsAre("001a2b3c4d5e"));
  EXPECT_THAT(enriched(), ElementsAre("001a2b3c4d5e"));
}

TEST_F(LldpListener, TheListenerDrainsTheQueueAfterTheStartDelay) {
  auto queue = std::make_shared<std::optional<lldp::capture::SightingQueue>>(
      lldp::capture::new_sighting_queue());
  std::atomic<bool> started{false};
  // Moves the receiver out, so it can serve one start of the listener. The sender stays in the
  // queue for the test to use.
  world_->capture = [&]() -> std::optional<lldp::capture::SightingReceiver> {
    started = true;
    return std::move((*queue)->receiver);
  };
  spawn_lldp_listener(app_, registry_, mediator_);

  ASSERT_TRUE(test::wait_for([&] { return started.load(); }));
  lldp::capture::SightingSender& sender = (*queue)->sender;
  EXPECT_TRUE(sender.send(sighting("lab-7", "", kMac, "10.0.0.7")));
  EXPECT_TRUE(sender.send(sighting("lab-8", "", std::nullopt, "10.0.0.8")));
  // Enrichment starts after the store, so wait for both.
  ASSERT_TRUE(test::wait_for([&] { return keys().size() == 2 && enriched().size() == 2; }));
  // Any order will do, as the test is about both boards arriving. The second has no MAC and keeps
  // the id from the probe.
  EXPECT_THAT(enriched(), ::testing::UnorderedElementsAre("001a2b3c4d5e", "mdns-10.0.0.8"));
}

TEST_F(LldpListener, NoCaptureMeansNoListener) {
  std::atomic<bool> asked{false};
  world_->capture = [&]() -> std::optional<lldp::capture::SightingReceiver> {
    asked = true;
    return std::nullopt;
  };
  spawn_lldp_listener(app_, registry_, mediator_);
  // Without this wait the check below could pass simply because the listener had not yet asked for
  // a capture.
  ASSERT_TRUE(test::wait_for([&] { return asked.load(); }));
  EXPECT_THAT(probed(), IsEmpty());
}

}  // namespace
}  // namespace tolvo::lldp
