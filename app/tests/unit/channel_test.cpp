/*
 * Checks a channel that carries int messages from copyable senders, also on other threads, to one
 * receiver. send reports whether the receiver still exists; the receiver looks with try_receive,
 * takes with async_receive, or waits with async_wait without taking. The channel closes for the
 * reader once the last sender is gone and the messages are read, and for the senders once the
 * receiver is gone. The asynchronous tests drive their own io_context on the test thread for a
 * bounded time, so handlers run only inside run_for.
 */
#include "util/channel.hpp"
#include "net/asio.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tolvo::util {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Stops at the first empty result, which means nothing is pending now, not that the channel is
// closed. It suits tests where no sender is running at the same time.
std::vector<int> drain_now(Receiver<int>& receiver) {
  std::vector<int> out;
  while (auto m = receiver.try_receive()) {
    out.push_back(*m);
  }
  return out;
}

struct BacklogCase {
  std::string name;
  Backlog backlog;
  std::vector<int> sent;
  std::vector<int> received;
};

class Backlogs : public ::testing::TestWithParam<BacklogCase> {};

TEST_P(Backlogs, KeepWhatTheyPromiseAndEverySendSucceeds) {
  const BacklogCase& c = GetParam();
  auto channel = make_channel<int>(c.backlog);
  EXPECT_FALSE(channel.receiver.try_receive());
  for (const int m : c.sent) {
    // True means the receiver still exists, not that the message was kept: with Backlog::one the
    // sends of 2 and 3 succeed, yet only 1 is received.
    EXPECT_TRUE(channel.sender.send(m));
  }
  EXPECT_EQ(drain_now(channel.receiver), c.received);
  // Taken means gone; the channel takes messages again.
  EXPECT_TRUE(channel.sender.send(9));
  EXPECT_THAT(drain_now(channel.receiver), ElementsAre(9));
}

INSTANTIATE_TEST_SUITE_P(
    Channel, Backlogs,
    ::testing::Values(
        BacklogCase{"unbounded_in_order", Backlog::unbounded, {1, 2, 3, 3}, {1, 2, 3, 3}},
        BacklogCase{"one_keeps_the_first_pending", Backlog::one, {1, 2, 3}, {1}},
        BacklogCase{"nothing_sent", Backlog::unbounded, {}, {}}),
    [](const auto& row) { return row.param.name; });

TEST(Channel, ManySendersOnTheirOwnThreadsLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  auto channel = make_channel<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([sender = channel.sender, t] {
      for (int i = 0; i < kEach; ++i) {
        // Sender t uses the values from t * 5000 to t * 5000 + 4999, so m / kEach later names the
        // sender: 12003 / 5000 is 2.
        EXPECT_TRUE(sender.send(t * kEach + i));
      }
    });
  }
  // The reader takes while the senders send.
  std::vector<int> got;
  while (got.size() < static_cast<std::size_t>(kThreads * kEach)) {
    if (auto m = channel.receiver.try_receive()) {
      got.push_back(*m);
    } else {
      std::this_thread::yield();
    }
  }
  for (auto& t : threads) {
    t.join();
  }
  // Each sender's messages arrive in the order it sent them.
  std::vector<int> last(kThreads, -1);
  for (const int m : got) {
    // Strictly greater rejects a duplicate as well as a swap. With 5000 possible values per
    // sender, rising order and 20000 messages in all leave no room for a gap.
    EXPECT_GT(m, last[m / kEach]);
    last[m / kEach] = m;
  }
  EXPECT_FALSE(channel.receiver.try_receive());
}

TEST(Channel, DroppingTheReceiverMakesEverySendFail) {
  auto channel = make_channel<int>();
  Sender<int> copy = channel.sender;
  EXPECT_FALSE(copy.reader_gone());
  EXPECT_TRUE(copy.send(1));
  { Receiver<int> gone = std::move(channel.receiver); }
  EXPECT_TRUE(copy.reader_gone());
  EXPECT_FALSE(copy.send(2));
  EXPECT_FALSE(channel.sender.send(3));
  // A sender that was never connected fails the same way.
  EXPECT_FALSE(Sender<int>().send(4));
  EXPECT_TRUE(Sender<int>().reader_gone());
}

// Reads until the channel closes or `count` messages arrived, within a bound.
struct Drained {
  std::vector<int> messages;
  // Stays false when reading ended at the count or at the time limit, so true proves that the
  // reader saw the close.
  bool closed = false;
};
Drained drain(Receiver<int>& receiver, std::size_t count = SIZE_MAX) {
  asio::io_context io;
  Drained out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (out.messages.size() < count) {
          // An empty result here means closed, unlike in try_receive, because async_receive keeps
          // waiting while the channel is merely empty.
          auto m = co_await receiver.async_receive(asio::use_awaitable);
          if (!m) {
            out.closed = true;
            co_return;
          }
          out.messages.push_back(*m);
        }
      },
      asio::detached);
  io.run_for(5s);
  return out;
}

TEST(Channel, ClosesForTheReaderOnlyOnceEverySenderIsGoneAndAllIsRead) {
  auto channel = make_channel<int>();
  std::optional<Sender<int>> second(std::in_place, channel.sender);
  {
    // Moved, not copied: a sender left in channel.sender would stay alive through the test and
    // hold the channel open. This one goes right after its send, so message 1 has to outlive its
    // sender.
    Sender<int> first = std::move(channel.sender);
    EXPECT_TRUE(first.send(1));
  }
  std::thread late([&] {
    // Sent from another thread while the reader may already be waiting.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(second->send(2));
    second.reset();
  });
  const Drained drained = drain(channel.receiver);
  late.join();
  EXPECT_TRUE(drained.closed);
  EXPECT_THAT(drained.messages, ElementsAre(1, 2));
  // Closed stays closed.
  EXPECT_TRUE(drain(channel.receiver).closed);
}

TEST(Channel, AReceiveCompletesOnTheReadersThreadNeverInsideTheSend) {
  asio::io_context io;
  auto channel = make_channel<int>();
  std::optional<int> got;
  std::thread::id completed_on;
  channel.receiver.async_receive(asio::bind_executor(io, [&](std::optional<int> m) {
    completed_on = std::this_thread::get_id();
    got = m;
  }));
  io.run_for(50ms);  // the receive is waiting now
  EXPECT_FALSE(got);
  std::thread sender([&] { EXPECT_TRUE(channel.sender.send(7)); });
  sender.join();
  // The waiting receive counts as work, so the first run did not stop the io_context and it can
  // run on without restart(). The sender thread is joined by now; a completion inside send would
  // have recorded that thread's id.
  io.run_for(5s);
  EXPECT_EQ(got, 7);
  EXPECT_EQ(completed_on, std::this_thread::get_id());
}

TEST(Channel, AReaderDroppedWhileReceivingLeavesNoWorkBehind) {
  asio::io_context io;
  auto channel = make_channel<int>();
  auto reader = std::make_unique<Receiver<int>>(std::move(channel.receiver));
  auto pending = reader->async_receive(asio::bind_executor(io, asio::use_future));
  io.run_for(50ms);  // the receive is waiting now
  reader.reset();
  io.run_for(2s);
  // A run_for that reaches its time limit leaves stopped() false; it is true here only if the work
  // ran out.
  EXPECT_TRUE(io.stopped()) << "the abandoned receive still holds the executor";
  // The handler is dropped without being called, which breaks the promise behind the future.
  EXPECT_THROW(pending.get(), std::future_error);
  EXPECT_FALSE(channel.sender.send(1));
}

// The loop's way of waiting: look at the channel, then wait for it or a timer,
// whichever comes first. The wait takes nothing, so a message that arrives as
// the timer wins is still there at the next look.
TEST(Channel, AWaitRacedAgainstATimerLosesNoMessage) {
  constexpr int kMessages = 2000;
  asio::io_context io;
  auto channel = make_channel<int>();
  std::vector<int> got;
  int timer_wins = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (got.size() < kMessages) {
          if (auto m = channel.receiver.try_receive()) {
            got.push_back(*m);
            continue;
          }
          timer.expires_after(50us);
          using namespace asio::experimental::awaitable_operators;
          // The first wait to finish cancels the other; index 1 is the timer. A 50 us timer
          // against a sender that pauses at every 16th message gives both sides a chance to win.
          auto won = co_await (channel.receiver.async_wait(use_nothrow_awaitable) ||
                               timer.async_wait(use_nothrow_awaitable));
          timer_wins += won.index() == 1 ? 1 : 0;
        }
      },
      asio::detached);
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) {
      EXPECT_TRUE(channel.sender.send(i));
      if (i % 16 == 0) {
        std::this_thread::sleep_for(20us);
      }
    }
  });
  io.run_for(10s);
  sender.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(got[i], i);
  }
  EXPECT_TRUE(io.stopped()) << "a cancelled wait left work behind";
  std::cout << "timer won " << timer_wins << " of the waits\n";
}

TEST(Channel, AWaitEndsAtOnceWhenAMessageIsWaitingAndTakesNothing) {
  asio::io_context io;
  auto channel = make_channel<int>(Backlog::one);
  EXPECT_TRUE(channel.sender.send(1));
  // Starts as an error so that a handler that never runs fails the check below, just as a failed
  // wait does.
  boost::system::error_code result = asio::error::would_block;
  channel.receiver.async_wait(
      asio::bind_executor(io, [&](boost::system::error_code ec) { result = ec; }));
  io.run_for(5s);
  EXPECT_FALSE(result) << result.message();
  EXPECT_EQ(channel.receiver.try_receive(), 1);
}

TEST(Channel, AWaitEndsWithAnErrorWhenTheReaderIsDropped) {
  asio::io_context io;
  auto channel = make_channel<int>();
  auto reader = std::make_unique<Receiver<int>>(std::move(channel.receiver));
  // The optional tells whether the handler ran, the code inside it how the wait ended. A pending
  // receive is dropped without a call when the reader goes; a pending wait is called with an
  // error.
  std::optional<boost::system::error_code> result;
  reader->async_wait(asio::bind_executor(io, [&](boost::system::error_code ec) { result = ec; }));
  io.run_for(50ms);
  EXPECT_FALSE(result) << "nothing was sent";
  reader.reset();
  io.run_for(2s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_TRUE(io.stopped());
}

// The reader lives in a task that waits when its context goes away: the
// context abandons the wait, which frees the task and with it the receiver.
TEST(Channel, AContextThatGoesAwayAbandonsAPendingWait) {
  auto channel = make_channel<int>();
  std::atomic<bool> waiting{false};
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [receiver = std::move(channel.receiver), &waiting]() mutable -> asio::awaitable<void> {
          waiting = true;
          (void)co_await receiver.async_wait(use_nothrow_awaitable);
          ADD_FAILURE() << "nothing was sent";
        },
        asio::detached);
    io.run_for(50ms);
    EXPECT_TRUE(waiting);
  }
  // Leaving the block destroyed the io_context, with it the suspended task, and so the receiver
  // that its lambda had taken by move.
  EXPECT_TRUE(channel.sender.reader_gone());
}

}  // namespace
}  // namespace tolvo::util
