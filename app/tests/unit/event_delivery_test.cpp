#include "event_delivery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace tolvo {
namespace {

// The delivering thread's loop, run by hand, on a clock of its own: what
// run_later posts waits here until its delay has passed.
class Loop {
 public:
  using Clock = EventDelivery::Clock;

  EventDelivery::RunLater poster() {
    return [this](std::function<void()> fn, std::chrono::milliseconds delay) {
      std::lock_guard lock(mutex_);
      posted_.push_back({now_ + delay, std::move(fn)});
      ++posts_;
    };
  }
  EventDelivery::Options options(std::chrono::milliseconds spacing) {
    return {spacing, [this] {
              std::lock_guard lock(mutex_);
              return now_;
            }};
  }
  // Runs what is due, including what that posts, until nothing due is left.
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        auto due = std::find_if(posted_.begin(), posted_.end(),
                                [&](const Posted& p) { return p.at <= now_; });
        if (due == posted_.end()) {
          return;
        }
        fn = std::move(due->fn);
        posted_.erase(due);
      }
      fn();
    }
  }
  void advance(std::chrono::milliseconds by) {
    {
      std::lock_guard lock(mutex_);
      now_ += by;
    }
    run();
  }
  [[nodiscard]] int posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }

 private:
  struct Posted {
    Clock::time_point at;
    std::function<void()> fn;
  };
  mutable std::mutex mutex_;
  std::deque<Posted> posted_;
  Clock::time_point now_{};
  int posts_ = 0;
};

// A page that records what it is handed and takes it at once, or holds
// everything until told to take it.
class FakePage : public PageEnd {
 public:
  void hand_over(const std::string& event, std::string json, std::function<void()> taken) override {
    got.push_back(event + ":" + json);
    if (holding) {
      held.push_back(std::move(taken));
    } else {
      taken();
    }
  }
  void take_all() {
    auto now = std::move(held);
    held.clear();
    for (auto& t : now) {
      t();
    }
  }
  [[nodiscard]] std::uint64_t document() const override { return documents; }
  bool holding = false;
  std::uint64_t documents = 0;
  std::vector<std::string> got;
  std::vector<std::function<void()>> held;
};

constexpr const char* kList = "boards-updated";

struct Rig {
  explicit Rig(std::chrono::milliseconds spacing = std::chrono::milliseconds(0))
      : delivery(EventDelivery::create(page, loop.poster(), loop.options(spacing))) {}
  Loop loop;
  std::shared_ptr<FakePage> page = std::make_shared<FakePage>();
  std::shared_ptr<EventDelivery> delivery;
  // What a snapshot shows when its text is made, and how often that happened.
  std::string state = "s0";
  int made = 0;

  void event(const std::string& name, const std::string& json = "e") {
    delivery->push({name, json, {}, {}});
  }
  void snapshot(const std::string& now, std::shared_ptr<PushTally> tally = {}) {
    state = now;
    delivery->push({kList,
                    {},
                    [this] {
                      ++made;
                      return state;
                    },
                    std::move(tally)});
  }
};

TEST(EventDelivery, ABurstOfSnapshotsCostsOneTextMadeWhenHandedOver) {
  Rig rig;
  for (int i = 1; i <= 250; ++i) {
    rig.snapshot("list-" + std::to_string(i));
  }
  EXPECT_EQ(rig.made, 0);          // nothing made at a push
  EXPECT_EQ(rig.loop.posts(), 1);  // one wake-up of the delivering thread
  EXPECT_EQ(rig.delivery->backlog(), 1u);
  rig.loop.run();
  EXPECT_EQ(rig.made, 1);
  EXPECT_EQ(rig.page->got, std::vector<std::string>{"boards-updated:list-250"});
  EXPECT_EQ(rig.delivery->backlog(), 0u);
}

// Each step is a push ("S<n>" a snapshot showing <n>, anything else an
// event), or "run" (the delivering thread runs), or "take" (the page takes
// everything it was handed). The page holds what it is handed until "take".
struct OrderCase {
  const char* name;
  std::vector<std::string> steps;
  std::vector<std::string> handed;
};

void PrintTo(const OrderCase& c, std::ostream* os) {
  *os << c.name;
}

class EventDeliveryOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(EventDeliveryOrder, KeepsOrderAndHandsOverOnlyTheLatestSnapshot) {
  Rig rig;
  rig.page->holding = true;
  for (const auto& step : GetParam().steps) {
    if (step == "run") {
      rig.loop.run();
    } else if (step == "take") {
      rig.page->take_all();
      rig.loop.run();
    } else if (step[0] == 'S') {
      rig.snapshot(step.substr(1));
    } else {
      rig.delivery->push({step, "", {}, {}});
    }
  }
  while (!rig.page->held.empty()) {
    rig.page->take_all();
    rig.loop.run();
  }
  std::vector<std::string> handed;
  for (const auto& g : rig.page->got) {
    handed.push_back(g.rfind(kList, 0) == 0 ? "S" + g.substr(g.find(':') + 1)
                                            : g.substr(0, g.find(':')));
  }
  EXPECT_EQ(handed, GetParam().handed);
  EXPECT_EQ(rig.delivery->backlog(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventDeliveryOrder,
    ::testing::Values(
        OrderCase{"events_alone_in_order",
                  {"scan", "progress", "health", "run"},
                  {"scan", "progress", "health"}},
        // The replaced snapshot's place goes: what came after it still comes
        // before the newer one.
        OrderCase{
            "newer_snapshot_takes_the_later_place", {"S1", "scan", "S2", "run"}, {"scan", "S2"}},
        OrderCase{"event_after_the_snapshot_stays_after", {"S1", "scan", "run"}, {"S1", "scan"}},
        // While the page works on a list, the next list waits, and what
        // was pushed after it waits with it; earlier events do not.
        OrderCase{"next_snapshot_waits_for_the_page",
                  {"S1", "run", "progress1", "S2", "S3", "progress2", "run"},
                  {"S1", "progress1", "S3", "progress2"}},
        OrderCase{"events_pass_while_a_snapshot_is_in_the_page",
                  {"S1", "run", "scan", "health", "run"},
                  {"S1", "scan", "health"}},
        // The text shows the state at the moment it is handed over.
        OrderCase{"text_is_the_state_when_handed_over",
                  {"S1", "run", "S2", "run", "S3", "take", "S4"},
                  {"S1", "S3", "S4"}},
        OrderCase{"each_snapshot_taken_before_the_next",
                  {"S1", "run", "take", "S2", "run", "take", "S3", "run"},
                  {"S1", "S2", "S3"}}),
    test::NamedBy<&OrderCase::name>());

TEST(EventDelivery, AListThatKeepsChangingReachesThePageOncePerSpacing) {
  using std::chrono::milliseconds;
  Rig rig(milliseconds(250));
  rig.snapshot("1");
  rig.loop.run();  // the first goes at once
  const int posts_after_first = rig.loop.posts();
  for (int i = 2; i <= 50; ++i) {  // changes every 10 ms
    rig.snapshot(std::to_string(i));
    rig.loop.advance(milliseconds(10));
  }
  // 490 ms: the one at 250 ms, and one more waiting for 500 ms.
  EXPECT_EQ(rig.page->got, (std::vector<std::string>{"boards-updated:1", "boards-updated:26"}));
  EXPECT_LE(rig.loop.posts() - posts_after_first, 4);  // two a spacing, not one a push
  rig.loop.advance(milliseconds(10));
  EXPECT_EQ(rig.page->got.back(), "boards-updated:50");
  EXPECT_EQ(rig.made, 3);
  // An event pushed after a waiting list sends it on at once, in order.
  rig.snapshot("51");
  rig.event("board-update-progress");
  rig.loop.run();
  EXPECT_EQ(rig.page->got.size(), 5u);
  EXPECT_EQ(rig.page->got[3], "boards-updated:51");
  EXPECT_EQ(rig.page->got[4], "board-update-progress:e");
  // After a quiet spell the next list goes at once.
  rig.loop.advance(milliseconds(300));
  rig.snapshot("52");
  rig.loop.run();
  EXPECT_EQ(rig.page->got.back(), "boards-updated:52");
  EXPECT_EQ(rig.delivery->backlog(), 0u);
}

TEST(EventDelivery, TalliesCountOnlyTheirOwnPushesUntilTakenOrReplaced) {
  Rig rig;
  rig.page->holding = true;
  auto mine = std::make_shared<PushTally>();
  rig.event("progress");  // somebody else's
  rig.snapshot("a");
  rig.delivery->push({"progress", "p", {}, mine});
  rig.snapshot("b", mine);
  EXPECT_EQ(mine->outstanding(), 2u);
  EXPECT_EQ(rig.delivery->backlog(), 3u);  // "a" was replaced by "b"
  rig.snapshot("c", mine);                 // replaces "b": still two of mine
  EXPECT_EQ(mine->outstanding(), 2u);
  rig.loop.run();
  EXPECT_EQ(rig.delivery->backlog(), 3u);  // handed over, not taken
  EXPECT_EQ(mine->outstanding(), 2u);
  rig.page->take_all();
  rig.loop.run();
  EXPECT_EQ(mine->outstanding(), 0u);
  EXPECT_EQ(rig.delivery->backlog(), 0u);
  EXPECT_EQ(rig.page->got,
            (std::vector<std::string>{"progress:e", "progress:p", "boards-updated:c"}));
}

// "scan-state" is a state: the page is handed a value only when it differs
// from the last one, wherever the repeats come from and whatever lies between.
TEST(EventDelivery, AScanStateIsHandedOverOnlyWhenItChanges) {
  Rig rig;
  rig.page->holding = true;
  auto tally = std::make_shared<PushTally>();
  const std::string on = R"({"scanning":true})", off = R"({"scanning":false})";
  const auto scan = [&](const std::string& json) {
    rig.delivery->push({"scan-state", json, {}, tally});
  };
  scan(on);
  scan(on);
  rig.snapshot("a");
  scan(off);
  for (int i = 0; i < 100; ++i) {
    scan(off);  // one per announcement
  }
  rig.event("progress");
  scan(off);
  scan(on);
  rig.loop.run();
  rig.page->take_all();
  rig.loop.run();
  scan(on);
  rig.loop.run();
  EXPECT_EQ(rig.page->got,
            (std::vector<std::string>{"scan-state:" + on, "boards-updated:a", "scan-state:" + off,
                                      "progress:e", "scan-state:" + on}));
  EXPECT_EQ(tally->outstanding(), 0u) << "a dropped repeat is not waited for";
  EXPECT_EQ(rig.delivery->backlog(), 0u);
}

// A list of thousands of boards reaches the page at most once a second.
TEST(EventDelivery, ALargeListReachesThePageAtMostOnceASecond) {
  using std::chrono::milliseconds;
  Rig rig(milliseconds(250));
  const std::string large(kLargeSnapshot, 'x');
  rig.snapshot(large + "1");
  rig.loop.run();
  rig.snapshot(large + "2");
  rig.loop.advance(milliseconds(500));
  EXPECT_EQ(rig.page->got.size(), 1u);
  rig.loop.advance(milliseconds(500));
  EXPECT_EQ(rig.page->got.size(), 2u);
}

// A list the page has already is not handed over again (it is taken at once,
// tallies too); a page loaded again gets it.
TEST(EventDelivery, AListThePageHasIsNotHandedOverAgain) {
  Rig rig;
  auto tally = std::make_shared<PushTally>();
  rig.snapshot("a");
  rig.loop.run();
  rig.snapshot("a", tally);
  rig.loop.run();
  EXPECT_EQ(tally->outstanding(), 0u);
  rig.snapshot("b");
  rig.loop.run();
  rig.snapshot("a");
  rig.loop.run();
  ++rig.page->documents;
  rig.snapshot("a");
  rig.loop.run();
  EXPECT_EQ(rig.page->got, (std::vector<std::string>{"boards-updated:a", "boards-updated:b",
                                                     "boards-updated:a", "boards-updated:a"}));
  EXPECT_EQ(rig.delivery->backlog(), 0u);
}

// A page loaded again starts without the states of the one before: the next
// "scan-state" reaches it even when it repeats the last one handed over.
TEST(EventDelivery, APageLoadedAgainGetsTheNextScanState) {
  Rig rig;
  const std::string off = R"({"scanning":false})";
  rig.event("scan-state", off);
  rig.event("scan-state", off);
  rig.loop.run();
  ++rig.page->documents;
  rig.event("scan-state", off);
  rig.event("scan-state", off);
  rig.loop.run();
  EXPECT_EQ(rig.page->got, (std::vector<std::string>{"scan-state:" + off, "scan-state:" + off}));
}

TEST(EventDelivery, APageThatDropsEverythingAtOnceStillGetsEachInOrder) {
  // The window's sink drops pushes while no page is shown, inside hand_over.
  Rig rig;
  for (int i = 0; i < 3; ++i) {
    rig.snapshot("s" + std::to_string(i));
    rig.loop.run();
    rig.event("scan");
  }
  rig.loop.run();
  EXPECT_EQ(rig.page->got,
            (std::vector<std::string>{"boards-updated:s0", "scan:e", "boards-updated:s1", "scan:e",
                                      "boards-updated:s2", "scan:e"}));
  EXPECT_EQ(rig.delivery->backlog(), 0u);
}

TEST(EventDelivery, PushersOnManyThreadsKeepTheirOrderAndTheLastListArrives) {
  // The page takes every other push later, as a slow page would.
  struct Page : PageEnd {
    void hand_over(const std::string& event, std::string json,
                   std::function<void()> taken) override {
      got.push_back({event, std::move(json)});
      if (got.size() % 2 == 0) {
        taken();
      } else {
        later.push_back(std::move(taken));
      }
    }
    std::vector<std::pair<std::string, std::string>> got;
    std::vector<std::function<void()>> later;
  };
  Loop loop;
  auto page = std::make_shared<Page>();
  auto delivery = EventDelivery::create(page, loop.poster());
  std::atomic<int> list_version{0};
  auto mine = std::make_shared<PushTally>();
  const int threads = 4;
  const int per_thread = 2000;
  std::atomic<int> running{threads};
  std::vector<std::thread> pushers;
  for (int t = 0; t < threads; ++t) {
    pushers.emplace_back([&, t] {
      for (int n = 0; n < per_thread; ++n) {
        delivery->push({"progress", std::to_string(t) + ":" + std::to_string(n), {}, mine});
        ++list_version;
        delivery->push({kList, {}, [&] { return std::to_string(list_version.load()); }, mine});
      }
      --running;
    });
  }
  while (running.load() > 0) {
    loop.run();
    auto later = std::move(page->later);
    page->later.clear();
    for (auto& t : later) {
      t();
    }
  }
  for (auto& p : pushers) {
    p.join();
  }
  for (int i = 0; i < 3; ++i) {  // a taken snapshot can hand over the next
    loop.run();
    auto later = std::move(page->later);
    page->later.clear();
    for (auto& t : later) {
      t();
    }
  }
  std::vector<int> next(threads, 0);
  for (const auto& [event, json] : page->got) {
    if (event == "progress") {
      const int t = std::stoi(json.substr(0, json.find(':')));
      EXPECT_EQ(std::stoi(json.substr(json.find(':') + 1)), next[t]++) << json;
    }
  }
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(next[t], per_thread);
  }
  ASSERT_FALSE(page->got.empty());
  const auto last_list = std::find_if(page->got.rbegin(), page->got.rend(),
                                      [](const auto& g) { return g.first == kList; });
  ASSERT_NE(last_list, page->got.rend());
  EXPECT_EQ(last_list->second, std::to_string(threads * per_thread));
  EXPECT_EQ(delivery->backlog(), 0u);
  EXPECT_EQ(mine->outstanding(), 0u);
}

}  // namespace
}  // namespace tolvo
