// Shared test helpers: bounded waits, a recording event sink.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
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

struct RecordedEvent {
  std::string name;
  std::string json;
  std::chrono::steady_clock::time_point at;
};

// Records every event with the moment it was pushed. Thread-safe.
class RecordingSink : public EventSink {
 public:
  void emit(std::string_view event, std::string json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(json), std::chrono::steady_clock::now()});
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
  std::size_t count(std::string_view name) const { return named(name).size(); }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace tolvo::test
