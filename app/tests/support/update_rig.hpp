// What update tests share: a task runtime on a few threads, a registry, a
// recording sink and a scaled schedule, plus helpers to read boards and events.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_handle.hpp"
#include "fake_board.hpp"
#include "http_server.hpp"
#include "registry/registry.hpp"
#include "test_support.hpp"

namespace tolvo::test {

// The ends of updates as the program would tell them outside the window.
class RecordingUpdateEnds final : public UpdateEndListener {
 public:
  void update_ended(const UpdateEnd& end) override {
    std::lock_guard lock(mutex_);
    ends_.push_back(end);
  }
  [[nodiscard]] std::vector<UpdateEnd> ends() const {
    std::lock_guard lock(mutex_);
    return ends_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<UpdateEnd> ends_;
};

class UpdateRig {
 public:
  explicit UpdateRig(Schedule schedule) {
    app.sink = sink;
    app.update_ends = update_ends;
    app.executor = io.get_executor();
    app.schedule = std::make_shared<const Schedule>(schedule);
    registry = registry::new_registry(registry::registry_limits(schedule));
    // Every test uses loopback addresses of its own, so a port free on one is
    // free on them.
    app.targets.board_port = free_tcp_port("127.0.0.1");
    app.targets.board_addresses.loopback = true;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([this] { io.run(); });
    }
  }
  ~UpdateRig() {
    work.reset();
    io.stop();
    for (auto& t : threads) {
      t.join();
    }
  }

  // Runs an operation on the rig's runtime to its end and gives its result (bounded).
  template <class T>
  T run(boost::asio::awaitable<T> op, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    return run_async(io.get_executor(), std::move(op), bound);
  }

  // A board that has been enriched and offers an update; tweak changes the
  // record before it is stored.
  void add_board(const std::string& key, const std::string& ip,
                 const std::function<void(board::Board&)>& tweak = {}) {
    board::Board b;
    b.id = key;
    b.hostname = "board-" + key;
    b.board_type = "Gorlen X2";
    b.ip = ip;
    b.firmware_version = "2.4.0";
    b.update_available = true;
    b.update_label = "Update to 2.5.0";
    b.available_firmware = "2.5.0";
    b.enrichment_status = board::EnrichmentStatus::ok;
    if (tweak) {
      tweak(b);
    }
    (void)registry->upsert(std::move(b));
  }

  std::optional<board::Board> board_at(const std::string& ip) {
    if (auto e = registry->entry_at(ip)) {
      return std::move(e->board);
    }
    return std::nullopt;
  }

  // Starts a board on the rig's board port; a failure fails the calling test.
  std::unique_ptr<FakeBoard> serve(FakeBoardConfig config) const {
    config.port = app.targets.board_port;
    return test::serve(std::move(config));
  }

  // Payloads of "board-update-progress" for one ip, in the order pushed.
  std::vector<std::string> progress_texts(const std::string& ip) const {
    std::vector<std::string> out;
    for (const auto& e : sink->named(events::kBoardUpdateProgress)) {
      if (nlohmann::json::parse(e.json).value("ip", "") == ip) {
        out.push_back(e.json);
      }
    }
    return out;
  }

  // The boards of the last push, when that push is the list; else nullopt.
  std::optional<nlohmann::json> last_list() const {
    const auto events = sink->events();
    if (events.empty() || events.back().name != events::kBoardsUpdated) {
      return std::nullopt;
    }
    return nlohmann::json::parse(events.back().json);
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingUpdateEnds> update_ends = std::make_shared<RecordingUpdateEnds>();
  registry::SharedRegistry registry;
  AppHandle app;
};

// Every period a hundred times shorter; request time-outs stay roomy enough
// for a loaded machine.
inline Schedule fast_schedule() {
  Schedule s = Schedule{}.scaled(0.01);
  s.update_poll_timeout = std::chrono::seconds(1);
  s.ws_connect_timeout = std::chrono::seconds(1);
  s.system_state_timeout = std::chrono::seconds(1);
  s.update_start_timeout = std::chrono::seconds(1);
  return s;
}

// The payload a report is pushed with.
inline std::string progress_text(const std::string& ip, const std::string& state,
                                 std::uint32_t progress, std::uint32_t total) {
  return R"({"ip":")" + ip + R"(","state":")" + state + R"(","progress":)" +
         std::to_string(progress) + R"(,"total":)" + std::to_string(total) + "}";
}

}  // namespace tolvo::test
