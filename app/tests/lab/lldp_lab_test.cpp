// LLDP capture on a veth pair between two namespaces: the peer namespace sends
// raw LLDP frames, the capture runs in the app's namespace.
#include <linux/capability.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>

#include "capture_helper/library.hpp"
#include "capture_helper/status.hpp"
#include "discovery/lldp/capture.hpp"
#include "discovery/lldp/listener.hpp"
#include "discovery/lldp/sighting_queue.hpp"
#include "lab.hpp"
#include "lldp_lab_board.hpp"
#include "test_support.hpp"
#include "util/log.hpp"

namespace tolvo::lldp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using lab::board_frame;
using lab::FrameSender;
using lab::kBoardIp;
using lab::kChassis;

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The real capture library, with a record of what was listed and opened where.
class RecordingPcap final : public capture::CaptureLibrary {
 public:
  Result<std::vector<capture::Interface>> list_interfaces() override {
    auto listed = real_->list_interfaces();
    std::lock_guard lock(mutex_);
    if (listed) {
      for (const auto& itf : *listed) {
        listed_.push_back(itf.name);
      }
    }
    return listed;
  }
  Result<std::unique_ptr<capture::CaptureHandle>> open(const std::string& name) override {
    {
      std::lock_guard lock(mutex_);
      opened_.push_back(name + " on " + thread_name());
    }
    return real_->open(name);
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<std::string> listed() {
    std::lock_guard lock(mutex_);
    return listed_;
  }

 private:
  std::shared_ptr<capture::CaptureLibrary> real_ = capture::pcap_library();
  std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<std::string> listed_;
};

struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Starts capture from a thread inside ns, so the capture threads live there.
std::optional<capture::SightingReceiver> start_capture_in(const std::string& ns,
                                                          std::shared_ptr<RecordingPcap> pcap,
                                                          std::shared_ptr<Lines> log) {
  std::optional<capture::SightingReceiver> receiver;
  std::thread starter([&] {
    if (test::Lab::enter(ns)) {
      receiver = capture::start_capture(
          pcap,
          [log](const std::string& line) {
            std::lock_guard lock(log->mutex);
            log->lines.push_back(line);
          },
          capture::FollowOptions(Schedule{}.capture_relist));
    }
  });
  starter.join();
  return receiver;
}

// What the capture said about itself.
struct States {
  std::mutex mutex;
  std::vector<capture::CaptureStatus> seen;

  void add(const capture::CaptureStatus& status) {
    std::lock_guard lock(mutex);
    seen.push_back(status);
  }
  std::optional<capture::CaptureStatus> last() {
    std::lock_guard lock(mutex);
    return seen.empty() ? std::nullopt : std::optional(seen.back());
  }
  bool last_is(capture::CaptureStatus::Kind kind) {
    const auto status = last();
    return status && status->kind == kind;
  }
};

#ifndef TOLVO_CAPTURE_HELPER
#error "the tests need the capture helper's path"
#endif

// The program's capture, through the built capture helper, started from a
// thread inside ns so that the helper runs there. Without raw_permitted the
// starting thread gives up the capture capability for good (its bounding set)
// first, so that not even root's helper gets it.
std::optional<capture::SightingReceiver> start_helper_in(const std::string& ns,
                                                         std::shared_ptr<Lines> log,
                                                         std::shared_ptr<States> states,
                                                         bool raw_permitted = true) {
  std::optional<capture::SightingReceiver> receiver;
  std::thread starter([&] {
    if (!test::Lab::enter(ns)) {
      return;
    }
    if (!raw_permitted && ::prctl(PR_CAPBSET_DROP, CAP_NET_RAW, 0, 0, 0) != 0) {
      return;
    }
    receiver = capture::start_capture_helper(
        TOLVO_CAPTURE_HELPER,
        [log](const std::string& line) {
          std::lock_guard lock(log->mutex);
          log->lines.push_back(line);
        },
        [states](const capture::CaptureStatus& status) { states->add(status); });
  });
  starter.join();
  return receiver;
}

// Waits for the next sighting, or for the queue to close, within a bound.
// The io_context must outlive the receiver.
std::optional<std::optional<LldpAnnounce>> next_sighting(boost::asio::io_context& io,
                                                         capture::SightingReceiver& receiver,
                                                         std::chrono::milliseconds bound) {
  io.restart();
  auto got = receiver.async_receive(boost::asio::bind_executor(io, boost::asio::use_future));
  io.run_for(bound);
  if (got.wait_for(0s) != std::future_status::ready) {
    return std::nullopt;
  }
  return got.get();
}

class LldpLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto check = test::lab_available(); !check.ok) {
      GTEST_SKIP() << "LLDP lab skipped: " << check.why;
    }
    lab_ = std::make_unique<test::Lab>("lldp");
    auto made = link_.make(*lab_);
    ASSERT_TRUE(made) << made.error();
  }

  [[nodiscard]] bool add_link() const {
    auto made = link_.connect(*lab_);
    EXPECT_TRUE(made) << made.error();
    return bool(made);
  }
  // Removing one end removes the pair.
  [[nodiscard]] bool remove_link() const {
    auto removed = lab_->ip(app_ns_, {"link", "del", app_if_});
    EXPECT_TRUE(removed) << removed.error();
    return bool(removed);
  }
  // The program's capture through the helper in the app's namespace, and the
  // first board it hears; nullopt (and a failure) when it hears none.
  std::optional<LldpAnnounce> helper_hears_first(const FrameSender& sender) {
    receiver_ = start_helper_in(app_ns_, log_, states_);
    if (!receiver_) {
      ADD_FAILURE() << "the capture helper did not start";
      return std::nullopt;
    }
    auto heard = next_sighting(io_, *receiver_, 10s);
    if (!heard) {
      ADD_FAILURE() << "nothing heard on " << app_if_ << "; sent " << sender.sent();
      return std::nullopt;
    }
    if (!heard->has_value()) {
      ADD_FAILURE() << "the capture ended";
    }
    return *heard;
  }

  // The helper goes before its namespace; deleting the namespaces removes the
  // veth pair, which ends any capture on it.
  void TearDown() override {
    receiver_.reset();
    lab_.reset();
  }

  std::unique_ptr<test::Lab> lab_;
  lab::BoardLink link_;
  const std::string& app_ns_ = link_.app_ns;
  const std::string& board_ns_ = link_.board_ns;
  std::string& app_if_ = link_.app_if;
  const std::string& board_if_ = link_.board_if;
  // What the helper logged and said about itself; the context outlives the receiver.
  std::shared_ptr<Lines> log_ = std::make_shared<Lines>();
  std::shared_ptr<States> states_ = std::make_shared<States>();
  boost::asio::io_context io_;
  std::optional<capture::SightingReceiver> receiver_;
};

TEST_F(LldpLab, TheOnlyInterfaceIsCapturedOnTheNamedThread) {
  auto pcap = std::make_shared<RecordingPcap>();
  auto log = std::make_shared<Lines>();
  FrameSender sender(board_ns_, board_if_);
  boost::asio::io_context io;

  auto receiver = start_capture_in(app_ns_, pcap, log);
  ASSERT_TRUE(receiver);
  const auto sighting = next_sighting(io, *receiver, 10s);

  ASSERT_TRUE(sighting.has_value()) << "no frame arrived; sent " << sender.sent();
  ASSERT_TRUE(sighting->has_value()) << "the capture ended";
  EXPECT_EQ((*sighting)->management_address, kBoardIp);
  EXPECT_EQ((*sighting)->system_name, "lab-7");
  EXPECT_EQ((*sighting)->system_description, "Gorlen X2, 2.1.0");
  EXPECT_EQ((*sighting)->chassis_mac, kChassis);
  EXPECT_THAT(pcap->listed(), ::testing::Contains("lo"));
  EXPECT_THAT(pcap->opened(), ::testing::ElementsAre(app_if_ + " on lldp-capture"));
}

TEST_F(LldpLab, ABoardSeenByLldpIsStoredUnderItsChassisMac) {
  // Held so that the board's side can go away before the lab does.
  auto served = test::serve_http_in(board_ns_, kBoardIp, 80,
                                    test::answer_always(200, test::board_state_json(kBoardIp)));
  ASSERT_TRUE(served) << served.error();
  std::unique_ptr<test::TestHttpServer> http = std::move(served).value();
  std::optional<FrameSender> sender;
  sender.emplace(board_ns_, board_if_);

  // The task runtime runs inside the app's namespace, as the program would.
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread runtime([&] {
    if (test::Lab::enter(app_ns_)) {
      io.run();
    }
  });
  auto sink = std::make_shared<test::RecordingSink>();
  AppHandle app;
  app.sink = sink;
  app.executor = io.get_executor();
  app.schedule = std::make_shared<const Schedule>(Schedule{}.scaled(0.1));
  auto registry = registry::new_registry(registry::registry_limits(app.timing()));
  // The program's own capture through the helper, started in the app's
  // namespace; its state goes to the page. Probe and enrichment are the real ones.
  class HelperInAppNamespace final : public lldp::ProgramListenerMediator {
   public:
    HelperInAppNamespace(const AppHandle& app, std::string ns, std::shared_ptr<States> reported)
        : ProgramListenerMediator(app), ns_(std::move(ns)), reported_(std::move(reported)) {}
    std::optional<capture::SightingReceiver> start_capture(capture::StatusFn on_status) override {
      std::optional<capture::SightingReceiver> receiver;
      std::thread starter([&] {
        if (test::Lab::enter(ns_)) {
          receiver = capture::start_capture_helper(
              TOLVO_CAPTURE_HELPER, util::log_line,
              [on_status, reported = reported_](const capture::CaptureStatus& status) {
                reported->add(status);
                on_status(status);
              });
        }
      });
      starter.join();
      return receiver;
    }

   private:
    std::string ns_;
    std::shared_ptr<States> reported_;
  };
  auto reported = std::make_shared<States>();
  // Capture was off before: it clears that when it works.
  app.report_source(DiscoverySource::lldp, "no interface can be captured");
  lldp::spawn_lldp_listener(app, registry,
                            std::make_shared<HelperInAppNamespace>(app, app_ns_, reported));

  const bool stored =
      test::wait_for([&] { return registry->board("001a2b3c4d5e").has_value(); }, 15s);
  const int frames = sender->sent();
  const std::size_t requests = http->requests().size();
  sender.reset();
  http.reset();
  guard.reset();
  io.stop();
  runtime.join();
  ASSERT_TRUE(stored) << "sent " << frames << " frames, " << requests << " system-state requests";
  ASSERT_EQ(registry->keys(), std::vector<std::string>{"001a2b3c4d5e"});
  const board::Board b = registry->board("001a2b3c4d5e").value();
  EXPECT_EQ(b.hostname, "lab-7");
  EXPECT_EQ(b.ip, kBoardIp);
  EXPECT_EQ(b.board_type, "Gorlen X2");
  EXPECT_GE(sink->count(events::kBoardsUpdated), 1u);
  EXPECT_TRUE(reported->last_is(capture::CaptureStatus::Kind::capturing));
  EXPECT_EQ(app.health->off_reason(DiscoverySource::lldp), "");
  EXPECT_GE(sink->count(events::kDiscoveryHealth), 2u) << "off, then on again";
}

TEST_F(LldpLab, WithoutCapturePermissionLldpIsOffWithTheCommandThatGrantsIt) {
  auto receiver = start_helper_in(app_ns_, log_, states_, false);
  ASSERT_TRUE(receiver);
  ASSERT_TRUE(test::wait_for([&] { return states_->last().has_value(); }, 10s));
  const capture::CaptureStatus status = *states_->last();
  receiver.reset();

  EXPECT_EQ(status.kind, capture::CaptureStatus::Kind::not_permitted) << status.detail;
  EXPECT_THAT(status.detail, ::testing::HasSubstr("Operation not permitted"));
  const std::string grant = "sudo setcap cap_net_raw+ep " +
                            std::filesystem::weakly_canonical(TOLVO_CAPTURE_HELPER).string();
  std::lock_guard lock(log_->mutex);
  ASSERT_EQ(log_->lines.size(), 1u) << "one line says that LLDP is off and why";
  EXPECT_THAT(log_->lines[0], ::testing::StartsWith("LLDP: capture stopped: "));
  EXPECT_THAT(log_->lines[0], ::testing::EndsWith("; grant the permission with: " + grant));
  EXPECT_EQ(capture::off_reason(status), "capture not permitted (grant it with: " + grant + ")");
}

TEST_F(LldpLab, AnInterfaceNamedWlo1IsCaptured) {
  ASSERT_TRUE(remove_link());
  app_if_ = "wlo1";
  ASSERT_TRUE(add_link());
  FrameSender sender(board_ns_, board_if_);
  const auto heard = helper_hears_first(sender);
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->management_address, kBoardIp);
  EXPECT_TRUE(states_->last_is(capture::CaptureStatus::Kind::capturing));
}

TEST_F(LldpLab, AnInterfaceRemovedAndCreatedAgainIsHeardAgain) {
  using Kind = capture::CaptureStatus::Kind;
  FrameSender sender(board_ns_, board_if_);
  ASSERT_TRUE(helper_hears_first(sender));

  ASSERT_TRUE(remove_link());
  ASSERT_TRUE(test::wait_for([&] { return !states_->last_is(Kind::capturing); }, 10s))
      << "capture did not notice that its interface went away";
  // Without the link nothing more arrives: read what was queued before.
  while (next_sighting(io_, *receiver_, 300ms).has_value()) {
  }
  ASSERT_TRUE(add_link());
  ASSERT_TRUE(test::wait_for([&] { return states_->last_is(Kind::capturing); }, 10s))
      << "the interface created again is not captured";
  const auto heard = next_sighting(io_, *receiver_, 10s);
  ASSERT_TRUE(heard.has_value()) << "nothing heard after the interface came back";
  ASSERT_TRUE(heard->has_value());
  EXPECT_EQ((*heard)->management_address, kBoardIp);
  std::lock_guard lock(log_->mutex);
  EXPECT_THAT(log_->lines, ::testing::ElementsAre(::testing::StartsWith("LLDP: ")))
      << "one line while LLDP was off";
}

// The capture helper among this process's children, by its name (the kernel
// keeps 15 characters of it).
std::optional<pid_t> helper_child() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream stat(entry.path() / "stat");
    std::string pid;
    std::string comm;
    std::string state;
    pid_t parent = 0;
    if (stat >> pid >> comm >> state >> parent && parent == ::getpid() &&
        comm == "(corvanel-tolvo-)") {
      return static_cast<pid_t>(std::stoi(pid));
    }
  }
  return std::nullopt;
}

// A field of /proc/pid/status in its own unit (kB for sizes).
long status_field(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

TEST_F(LldpLab, TwoHundredInterfacesCostTheHelperWhatOneDoes) {
  // A container host: 200 more interfaces beside the board's, their other
  // ends in a namespace of their own.
  auto others = lab_->add_namespace();
  ASSERT_TRUE(others) << others.error();
  for (int i = 1; i <= 200; ++i) {
    const std::string n = std::to_string(i);
    auto linked = lab_->link(
        app_ns_, "c" + n,
        "10.79." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) + "/32", *others,
        "p" + n, "10.80." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) + "/32");
    ASSERT_TRUE(linked) << linked.error();
  }
  FrameSender sender(board_ns_, board_if_);
  const auto heard = helper_hears_first(sender);
  ASSERT_TRUE(heard) << "the board's frames are heard among 200 other interfaces";
  EXPECT_EQ(heard->management_address, kBoardIp);
  const auto helper = helper_child();
  ASSERT_TRUE(helper);
  // Two relists and more: every interface is open by now.
  std::this_thread::sleep_for(5s);
  const long peak_kib = status_field(*helper, "VmHWM");
  const long threads = status_field(*helper, "Threads");
  std::size_t descriptors = 0;
  for ([[maybe_unused]] const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(*helper) + "/fd")) {
    ++descriptors;
  }
  std::cout << "capture helper at 201 interfaces: " << peak_kib << " kB peak, " << threads
            << " threads, " << descriptors << " descriptors\n";
  EXPECT_GE(descriptors, 201u) << "every interface is captured";
  EXPECT_LE(peak_kib, 30 * 1024);
  EXPECT_LE(threads, 3);
}

}  // namespace
}  // namespace tolvo::lldp
