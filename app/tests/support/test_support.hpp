// Shared test helpers: bounded waits, running an awaitable to its end, names
// for parameterised cases, a recording event sink, and how failure messages
// print the records tests compare.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "app_handle.hpp"

namespace tolvo::test {

// Polls pred until it holds or the bound runs out; never a bare sleep.
inline bool wait_for(const std::function<bool()>& pred,
                     std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// A parameterised case's name as gtest and CTest show it, written like a test
// name: its description in words run together, each word capitalised
// ("the page never catches up" gives "ThePageNeverCatchesUp").
inline std::string case_name(std::string_view description) {
  std::string name;
  bool word_start = true;
  for (const char c : description) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) == 0) {
      word_start = true;
      continue;
    }
    name += word_start ? static_cast<char>(std::toupper(u)) : c;
    word_start = false;
  }
  return name;
}

// The name generator of a parameterised suite whose cases carry their
// description in a member: INSTANTIATE_TEST_SUITE_P(..., test::NamedBy<&Case::what>()).
template <auto Member>
struct NamedBy {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& param) const {
    return case_name(param.param.*Member);
  }
};

// Starts task on ex; the future holds its result or what it threw.
template <class T>
[[nodiscard]] std::future<T> start_async(const boost::asio::any_io_executor& ex,
                                         boost::asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(
      ex,
      [promise, t = std::move(task)]() mutable -> boost::asio::awaitable<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
            promise->set_value();
          } else {
            promise->set_value(co_await std::move(t));
          }
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      },
      boost::asio::detached);
  return future;
}

// A task that has not ended within its bound fails the test and ends the
// process: it may still be using the test's objects, so neither returning nor
// throwing past it is safe.
[[noreturn]] inline void fail_unfinished(std::chrono::milliseconds bound) {
  ADD_FAILURE() << "asynchronous operation did not finish within " << bound.count() << " ms";
  std::abort();
}

// The result of a started task (or what it threw), waited for at most bound.
template <class T>
T finish(std::future<T> future, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  if (future.wait_for(bound) != std::future_status::ready) {
    fail_unfinished(bound);
  }
  return future.get();
}

// Runs task on ex (whose threads run it) to its end and gives its result.
template <class T>
T run_async(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task,
            std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  return finish(start_async(ex, std::move(task)), bound);
}

// Runs task on a private io_context on the calling thread, until the context
// has no work left, and gives its result (bounded as above).
template <class T>
T run_async(boost::asio::awaitable<T> task,
            std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  boost::asio::io_context io;
  auto future = start_async(io.get_executor(), std::move(task));
  io.run_for(bound);
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    fail_unfinished(bound);
  }
  return future.get();
}

struct RecordedEvent {
  std::string name;
  std::string json;
  std::chrono::steady_clock::time_point at;
};

// Records every event with the moment it was pushed. Thread-safe. The
// session log's events, which nearly every action adds, are kept apart
// (session_log_events), so that a test of an action sees its own events.
class RecordingSink : public EventSink {
 public:
  void emit(std::string_view event, std::string json) override {
    std::lock_guard lock(mutex_);
    auto& to = event == "session-log" ? session_log_ : events_;
    to.push_back({std::string(event), std::move(json), std::chrono::steady_clock::now()});
  }
  std::vector<RecordedEvent> session_log_events() const {
    std::lock_guard lock(mutex_);
    return session_log_;
  }
  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<RecordedEvent> named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_) {
      if (e.name == name) {
        out.push_back(e);
      }
    }
    return out;
  }
  // The names of every event, in the order pushed.
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      out.push_back(e.name);
    }
    return out;
  }
  std::size_t count(std::string_view name) const { return named(name).size(); }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    session_log_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
  std::vector<RecordedEvent> session_log_;
};

}  // namespace tolvo::test

// gtest finds these by the records' namespaces; without them a failed
// comparison shows the records as raw bytes.
namespace tolvo::board {
struct Board;
struct UpdateProgress;
void PrintTo(const Board& board, std::ostream* os);
void PrintTo(const UpdateProgress& progress, std::ostream* os);
}  // namespace tolvo::board

namespace tolvo::gorlen_network {
struct PresenceAnnounce;
void PrintTo(const PresenceAnnounce& announce, std::ostream* os);
}  // namespace tolvo::gorlen_network

namespace tolvo::lldp {
struct LldpAnnounce;
void PrintTo(const LldpAnnounce& announce, std::ostream* os);
}  // namespace tolvo::lldp

namespace tolvo::update {
struct OtaProgress;
void PrintTo(const OtaProgress& progress, std::ostream* os);
}  // namespace tolvo::update
