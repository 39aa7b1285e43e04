#include "discovery/lldp_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace tolvo::lldp::capture {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;

// An LLDP frame from 10.0.0.N: header, then one management address TLV.
Bytes lldp_frame(std::uint8_t last_octet) {
  return {
      0x01, 0x80, 0xc2, 0x00,       0x00, 0x0e,  // destination
      0x00, 0x1a, 0x2b, 0x3c,       0x4d, 0x5e,  // source
      0x88, 0xcc,                                // EtherType LLDP
      0x10, 0x06, 0x05, 0x01,                    // management address, length 6, IPv4
      10,   0,    0,    last_octet,              // the address
      0x00, 0x00,                                // end of LLDPDU
  };
}

// What one capture handle returns from next(), step by step.
struct Step {
  int rc;
  Bytes frame;
};

std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

class FakeHandle final : public CaptureHandle {
 public:
  explicit FakeHandle(std::vector<Step> steps) : steps_(std::move(steps)) {}
  int next(std::span<const std::uint8_t>& frame) override {
    if (at_ == steps_.size()) {
      return -1;  // "script ended"
    }
    const Step& step = steps_[at_++];
    frame = step.frame;
    return step.rc;
  }
  [[nodiscard]] std::string error() const override { return "script ended"; }

 private:
  std::vector<Step> steps_;
  std::size_t at_ = 0;
};

struct OpenCall {
  std::string name;
  std::thread::id thread;
  std::string thread_name;
};

class FakeLibrary final : public CaptureLibrary {
 public:
  Result<std::vector<Interface>> listing = std::vector<Interface>{};
  std::map<std::string, Result<std::vector<Step>>> scripts;
  // open() holds until this many opens happened, so that threads overlap.
  std::size_t rendezvous = 0;

  Result<std::vector<Interface>> list_interfaces() override {
    std::lock_guard lock(mutex_);
    list_thread_ = std::this_thread::get_id();
    list_thread_name_ = current_thread_name();
    return listing;
  }

  Result<std::unique_ptr<CaptureHandle>> open(const std::string& name) override {
    std::unique_lock lock(mutex_);
    opens_.push_back({name, std::this_thread::get_id(), current_thread_name()});
    cv_.notify_all();
    cv_.wait_for(lock, 5s, [&] { return opens_.size() >= rendezvous; });
    auto it = scripts.find(name);
    if (it == scripts.end()) {
      return Error{"no such device"};
    }
    if (!it->second) {
      return Error{it->second.error()};
    }
    return std::unique_ptr<CaptureHandle>(std::make_unique<FakeHandle>(*it->second));
  }

  std::vector<OpenCall> opens() {
    std::lock_guard lock(mutex_);
    return opens_;
  }
  std::thread::id list_thread() {
    std::lock_guard lock(mutex_);
    return list_thread_;
  }
  std::string list_thread_name() {
    std::lock_guard lock(mutex_);
    return list_thread_name_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<OpenCall> opens_;
  std::thread::id list_thread_;
  std::string list_thread_name_;
};

class RecordingLog {
 public:
  Log sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct Drained {
  std::vector<std::string> addresses;
  bool closed = false;
};

// Reads the queue until it closes, within a bound.
Drained drain(SightingReceiver receiver) {
  boost::asio::io_context io;
  Drained out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          auto sighting = co_await receiver.async_receive(boost::asio::use_awaitable);
          if (!sighting) {
            out.closed = true;
            co_return;
          }
          out.addresses.push_back(sighting->management_address);
        }
      },
      boost::asio::detached);
  io.run_for(5s);
  return out;
}

TEST(UsableInterfaces, SkipsLoopbackNamesAndInterfacesWithoutAddress) {
  const std::vector<Interface> all = {
      {"lo", true},     {"wlo1", true},       {"any", false},  {"eth0", true},
      {"enp3s0", true}, {"veth-down", false}, {"LOWER", true},
  };
  std::vector<std::string> kept;
  for (const Interface& itf : usable_interfaces(all)) {
    kept.push_back(itf.name);
  }
  // Only the two lower-case letters count; "LOWER" stays.
  EXPECT_THAT(kept, ElementsAre("eth0", "enp3s0", "LOWER"));
}

TEST(StartCapture, OneUsableInterfaceIsCapturedOnTheNamedThread) {
  auto library = std::make_shared<FakeLibrary>();
  library->listing = std::vector<Interface>{{"lo", true}, {"any", false}, {"eth0", true}};
  library->scripts.emplace(
      "eth0",
      std::vector<Step>{{1, lldp_frame(7)}, {0, {}}, {1, {0x00}}, {1, lldp_frame(8)}, {-1, {}}});
  RecordingLog log;

  auto receiver = start_capture(library, log.sink());
  ASSERT_TRUE(receiver);
  const Drained drained = drain(std::move(*receiver));

  EXPECT_TRUE(drained.closed) << "the queue closes when the capture thread ends";
  EXPECT_THAT(drained.addresses, ElementsAre("10.0.0.7", "10.0.0.8"));
  EXPECT_EQ(library->list_thread_name(), "lldp-capture");
  const auto opens = library->opens();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].name, "eth0");
  EXPECT_EQ(opens[0].thread, library->list_thread());
  EXPECT_THAT(log.lines(), ElementsAre("LLDP: capture stopped: script ended"));
}

TEST(StartCapture, TwoUsableInterfacesGetAThreadEachAndFailQuietly) {
  auto library = std::make_shared<FakeLibrary>();
  library->listing =
      std::vector<Interface>{{"eth0", true}, {"wlo1", true}, {"eth1", true}, {"lo", true}};
  library->scripts.emplace("eth0", std::vector<Step>{{1, lldp_frame(1)}, {-2, {}}});
  library->scripts.emplace("eth1", std::vector<Step>{{1, lldp_frame(2)}, {-1, {}}});
  library->rendezvous = 2;
  RecordingLog log;

  auto receiver = start_capture(library, log.sink());
  ASSERT_TRUE(receiver);
  Drained drained = drain(std::move(*receiver));

  EXPECT_TRUE(drained.closed);
  std::sort(drained.addresses.begin(), drained.addresses.end());
  EXPECT_THAT(drained.addresses, ElementsAre("10.0.0.1", "10.0.0.2"));
  const auto opens = library->opens();
  ASSERT_EQ(opens.size(), 2u);
  std::vector<std::string> names = {opens[0].name, opens[1].name};
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("eth0", "eth1"));
  EXPECT_NE(opens[0].thread, opens[1].thread);
  EXPECT_NE(opens[0].thread, library->list_thread());
  EXPECT_NE(opens[1].thread, library->list_thread());
  EXPECT_THAT(log.lines(), IsEmpty()) << "errors on one of several interfaces are dropped";
}

struct LoopCase {
  const char* what;
  Result<std::vector<Interface>> listing;
  std::map<std::string, Result<std::vector<Step>>> scripts;
  std::vector<std::string> opened;
  std::vector<std::string> messages;
};

class CaptureLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(CaptureLoop, ReportsOnStandardErrorAsSpecified) {
  const LoopCase& c = GetParam();
  auto library = std::make_shared<FakeLibrary>();
  library->listing = c.listing;
  library->scripts = c.scripts;
  RecordingLog log;
  SightingQueue queue = new_sighting_queue();

  capture_loop(std::move(queue.sender), library, log.sink());

  std::vector<std::string> opened;
  for (const OpenCall& call : library->opens()) {
    opened.push_back(call.name);
  }
  EXPECT_EQ(opened, c.opened) << c.what;
  EXPECT_EQ(log.lines(), c.messages) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, CaptureLoop,
    ::testing::Values(
        LoopCase{"the list fails",
                 Error{"socket: Address family not supported by protocol"},
                 {},
                 {},
                 {"LLDP: unable to list interfaces: socket: Address family not supported by "
                  "protocol"}},
        LoopCase{"no interface at all",
                 std::vector<Interface>{},
                 {},
                 {},
                 {"LLDP: no suitable network interface (capture disabled)"}},
        LoopCase{"none usable: the first listed one is the default",
                 std::vector<Interface>{{"lo", true}, {"any", false}},
                 {{"lo", std::vector<Step>{{-2, {}}}}},
                 {"lo"},
                 {"LLDP: capture stopped: no more packets"}},
        LoopCase{"activation refused",
                 std::vector<Interface>{{"eth0", true}},
                 {{"eth0", Error{"eth0: You don't have permission to perform this capture on "
                                 "that device (socket: Operation not permitted)"}}},
                 {"eth0"},
                 {"LLDP: capture stopped: eth0: You don't have permission to perform this "
                  "capture on that device (socket: Operation not permitted)"}}));

TEST(SightingQueue, ClosesForTheReaderOnlyWhenEveryWriterIsGone) {
  SightingQueue queue = new_sighting_queue();
  std::optional<SightingSender> second(std::in_place, queue.sender);
  {
    SightingSender first = std::move(queue.sender);
    EXPECT_TRUE(first.send(LldpAnnounce{"", "", "10.0.0.1", std::nullopt}));
  }
  std::thread late([&] {
    // Sent from another thread while the reader may already be waiting.
    EXPECT_TRUE(second->send(LldpAnnounce{"", "", "10.0.0.2", std::nullopt}));
    second.reset();
  });
  const Drained drained = drain(std::move(queue.receiver));
  late.join();
  EXPECT_TRUE(drained.closed);
  EXPECT_THAT(drained.addresses, ElementsAre("10.0.0.1", "10.0.0.2"));
}

TEST(SightingQueue, ClosesForWritersWhenTheReaderIsGone) {
  SightingQueue queue = new_sighting_queue();
  { SightingReceiver gone = std::move(queue.receiver); }
  EXPECT_FALSE(queue.sender.send(LldpAnnounce{"", "", "10.0.0.1", std::nullopt}));
}

TEST(SightingQueue, AReaderDroppedWhileWaitingLeavesNoWorkBehind) {
  boost::asio::io_context io;
  SightingQueue queue = new_sighting_queue();
  auto reader = std::make_unique<SightingReceiver>(std::move(queue.receiver));
  auto pending = reader->async_receive(boost::asio::bind_executor(io, boost::asio::use_future));
  reader.reset();
  io.run_for(2s);
  EXPECT_TRUE(io.stopped()) << "the abandoned receive still holds the executor";
  EXPECT_THROW(pending.get(), std::future_error);
  EXPECT_FALSE(queue.sender.send(LldpAnnounce{"", "", "10.0.0.1", std::nullopt}));
}

TEST(RunCaptureOnDevice, KeepsCapturingWhenTheReaderIsGone) {
  FakeLibrary library;
  library.scripts.emplace("eth0",
                          std::vector<Step>{{1, lldp_frame(1)}, {0, {}}, {1, lldp_frame(2)}});
  SightingQueue queue = new_sighting_queue();
  { SightingReceiver gone = std::move(queue.receiver); }
  const Status status = run_capture_on_device("eth0", queue.sender, library);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "script ended") << "every step was consumed before the error";
}

}  // namespace
}  // namespace tolvo::lldp::capture
