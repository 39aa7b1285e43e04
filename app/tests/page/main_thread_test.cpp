#include "shell/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolvo::shell {
namespace {

using namespace std::chrono_literals;

// Turns the default context on this thread until pred holds or the bound runs out.
template <typename Pred>
bool iterate_until(Pred pred, std::chrono::milliseconds bound = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

class RunOnMain : public ::testing::Test {
 protected:
  void SetUp() override {
    mark_main_thread();
    // Nothing left over from an earlier case.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
};

// While no loop turns on the main thread (before it starts, between the turns
// of a loop driven by hand), a call from a worker waits for the main thread
// instead of running on the worker.
TEST_F(RunOnMain, FromAWorkerItRunsOnlyOnTheMainThread) {
  std::atomic<bool> ran{false};
  std::thread::id where;
  std::thread worker([&] {
    run_on_main([&] {
      where = std::this_thread::get_id();
      ran = true;
    });
  });
  worker.join();
  EXPECT_FALSE(ran) << "ran on the worker while the main thread was not looking";
  ASSERT_TRUE(iterate_until([&] { return ran.load(); }));
  EXPECT_EQ(where, std::this_thread::get_id());
}

TEST_F(RunOnMain, OnTheMainThreadItRunsAtOnce) {
  bool ran = false;
  run_on_main([&] { ran = true; });
  EXPECT_TRUE(ran);
}

// Posted on the main thread itself: later, never inside the call; without a
// delay in the order posted, with one only once its time has come.
TEST_F(RunOnMain, PostedWorkRunsLaterInOrderAndAfterItsDelay) {
  std::vector<int> ran;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point delayed_at{};
  post_to_main(
      [&] {
        ran.push_back(3);
        delayed_at = std::chrono::steady_clock::now();
      },
      50ms);
  post_to_main([&] { ran.push_back(1); });
  post_to_main([&] { ran.push_back(2); });
  EXPECT_TRUE(ran.empty()) << "ran inside the call";
  ASSERT_TRUE(iterate_until([&] { return ran.size() == 3; }));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_GE(delayed_at - start, 50ms);
}

// Calls from several workers all arrive; each worker's calls keep their order.
TEST_F(RunOnMain, EveryCallArrivesInTheOrderOfEachWorker) {
  constexpr int kWorkers = 4;
  constexpr int kCalls = 200;
  std::mutex mutex;
  std::vector<std::vector<int>> seen(kWorkers);
  std::atomic<int> off_main{0};
  const auto main_id = std::this_thread::get_id();
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kCalls; ++i) {
        run_on_main([&, w, i] {
          if (std::this_thread::get_id() != main_id) {
            ++off_main;
          }
          std::lock_guard lock(mutex);
          seen[w].push_back(i);
        });
      }
    });
  }
  // The main thread turns the loop while the workers call, as a window does.
  ASSERT_TRUE(iterate_until([&] {
    std::lock_guard lock(mutex);
    for (const auto& s : seen) {
      if (s.size() < kCalls) {
        return false;
      }
    }
    return true;
  }));
  for (auto& t : workers) {
    t.join();
  }
  EXPECT_EQ(off_main.load(), 0);
  for (int w = 0; w < kWorkers; ++w) {
    ASSERT_EQ(seen[w].size(), std::size_t(kCalls));
    for (int i = 0; i < kCalls; ++i) {
      EXPECT_EQ(seen[w][i], i) << "worker " << w;
    }
  }
}

}  // namespace
}  // namespace tolvo::shell
