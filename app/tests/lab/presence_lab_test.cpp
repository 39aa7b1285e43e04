// The presence protocol on a real (private) network: the discovery loop in one
// namespace broadcasts its probes to 255.255.255.255, simulated boards in other
// namespaces answer, and the boards land in the registry under their MAC-based
// key. Also measures the probe cadence the boards see, on a schedule scaled to
// a tenth (the same rules as the real one, in seconds instead of a minute).
// Everything stays inside namespaces this test makes.
#include "discovery/gorlen_network/probe_queue.hpp"
#include "discovery/gorlen_network/socket.hpp"
#include "discovery/loop.hpp"
#include "discovery/signals.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "announcement.hpp"
#include "lab.hpp"
#include "registry/registry.hpp"
#include "test_support.hpp"

namespace tolvo::discovery {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json board(const std::string& name, const std::string& ip, const std::string& mac,
           bool presence = true) {
  return {{"name", name}, {"board_type", "Gorlen X2"}, {"firmware", "2.4.0"}, {"ip", ip},
          {"mac", mac},   {"presence", presence},      {"http", false}};
}

// A mediator that keeps the loop to the presence protocol: no mDNS, no capture, and
// enrichment only recorded.
struct Recorded {
  std::mutex mutex;
  std::vector<std::string> enrich_keys;
  std::vector<std::string> keys() {
    std::lock_guard lock(mutex);
    return enrich_keys;
  }
};

class PresenceOnly final : public LoopMediator {
 public:
  explicit PresenceOnly(std::shared_ptr<Recorded> rec) : rec_(std::move(rec)) {}
  void spawn_enrich_board(registry::SharedRegistry, std::string key) override {
    std::lock_guard lock(rec_->mutex);
    rec_->enrich_keys.push_back(std::move(key));
  }

 private:
  std::shared_ptr<Recorded> rec_;
};

// The lab: the app namespace and one namespace per board, all on one bridge.
class PresenceLab : public ::testing::Test {
 protected:
  void SetUp() override {
    auto check = test::lab_available();
    if (!check.ok) {
      GTEST_SKIP() << "lab not available: " << check.why;
    }
    auto br = lab_.add_bridge();
    ASSERT_TRUE(br) << br.error();
    bridge_ = *br;
    auto app = lab_.add_namespace();
    ASSERT_TRUE(app) << app.error();
    app_ns_ = *app;
    ASSERT_TRUE(lab_.attach(bridge_, app_ns_, "eth0", "10.77.1.1/24")) << "attach app";
    // The limited broadcast needs a route; this one only leads onto the bridge.
    ASSERT_TRUE(lab_.default_route(app_ns_, "eth0"));
    dir_ = std::filesystem::temp_directory_path() / ("presence-lab-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }

  void TearDown() override {
    stop_discovery();
    lab_.teardown();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  struct BoardHost {
    test::Process* sim = nullptr;
    std::string config;  // rewrite and send SIGHUP to change the boards
  };

  // A board namespace at ip with its own board-sim.
  BoardHost add_board_host(const std::string& ip, const json& boards) {
    auto ns = lab_.add_namespace();
    EXPECT_TRUE(ns) << ns.error();
    if (!ns) {
      return {};
    }
    EXPECT_TRUE(lab_.attach(bridge_, *ns, "eth0", ip + "/24"));
    auto path = config_path(*ns);
    write_config(path, boards);
    auto sim = lab_.spawn(*ns, {TOLVO_BOARD_SIM, "--config", path, "--events"});
    EXPECT_TRUE(sim) << sim.error();
    if (!sim) {
      return {};
    }
    EXPECT_TRUE((*sim)->wait_for_line("ready", 5s)) << "board-sim did not start";
    return {*sim, path};
  }

  void measure_cadence(const Schedule& schedule, std::chrono::milliseconds window,
                       const std::string& label);

  std::string config_path(const std::string& ns) const { return (dir_ / (ns + ".json")).string(); }
  static void write_config(const std::string& path, const json& boards) {
    std::ofstream(path) << json{{"presence_port", 2405}, {"boards", boards}}.dump(2);
  }

  void start_discovery(const Schedule& schedule) {
    // The presence socket is made inside the app namespace; so is every
    // thread of the runtime, so nothing the loop opens can reach outside.
    util::UniqueFd fd;
    std::string error;
    auto entered = test::Lab::run_in(app_ns_, [&] {
      auto made = gorlen_network::create_udp_socket(2405);
      if (made) {
        fd = std::move(made).value();
      } else {
        error = made.error();
      }
    });
    ASSERT_TRUE(entered) << entered.error();
    ASSERT_GE(fd.get(), 0) << error;

    app_.sink = sink_;
    app_.executor = io_.get_executor();
    app_.schedule = std::make_shared<const Schedule>(schedule);
    registry_ = registry::new_registry(registry::registry_limits(schedule));
    // The protocol's broadcast, inside the lab's namespaces only.
    app_.targets = program_targets();

    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] {
        if (auto in = test::Lab::enter(app_ns_); !in) {
          ADD_FAILURE() << in.error();
          return;
        }
        io_.run();
      });
    }
    auto loop = new_loop_io(std::move(fd));
    senders_ = loop.senders;
    spawn_discovery(app_, std::make_shared<PresenceOnly>(recorded_), registry_,
                    std::move(loop.sources), loop.senders);
  }

  void stop_discovery() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      t.join();
    }
    threads_.clear();
  }

  std::optional<board::Board> stored(const std::string& key) { return registry_->board(key); }

  test::Lab lab_{"presence"};
  std::string bridge_;
  std::string app_ns_;
  std::filesystem::path dir_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      boost::asio::make_work_guard(io_)};
  std::vector<std::thread> threads_;
  std::shared_ptr<test::RecordingSink> sink_ = std::make_shared<test::RecordingSink>();
  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
  registry::SharedRegistry registry_;
  AppHandle app_;
  Senders senders_;
};

// A peer host on the lab's LAN at `address` (and, when given, holding
// `also` besides, so that it can send from it) that sends datagrams to the
// app's presence port.
class PeerHost {
 public:
  PeerHost(test::Lab& lab, const std::string& bridge, const std::string& address,
           const std::string& also = {}) {
    auto ns = lab.add_namespace();
    EXPECT_TRUE(ns) << ns.error();
    if (!ns) {
      return;
    }
    ns_ = *ns;
    EXPECT_TRUE(lab.attach(bridge, ns_, "eth0", address + "/24"));
    if (!also.empty()) {
      EXPECT_TRUE(lab.ip(ns_, {"addr", "add", also + "/32", "dev", "eth0"}));
    }
    from_ = also.empty() ? address : also;
  }
  // Sends every datagram that make(i) gives for i in [0, count), `per_second`
  // of them a second (0: as fast as they go), from inside the peer's namespace.
  void send(std::size_t count, double per_second,
            const std::function<std::vector<std::uint8_t>(std::size_t)>& make) const {
    auto ran = test::Lab::run_in(ns_, [&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, from_.c_str(), &from.sin_addr);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(2405);
      ::inet_pton(AF_INET, "10.77.1.1", &to.sin_addr);
      const auto start = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < count; ++i) {
        if (per_second > 0) {
          // Paced like the attacker's own clock, not a synchronisation.
          std::this_thread::sleep_until(
              start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(static_cast<double>(i) / per_second)));
        }
        const auto d = make(i);
        (void)::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
      ::close(fd);
    });
    EXPECT_TRUE(ran) << ran.error();
  }

 private:
  std::string ns_;
  std::string from_;
};

TEST_F(PresenceLab, BroadcastProbesFindEveryBoardUnderItsMacKey) {
  auto* a =
      add_board_host("10.77.1.2", json::array({board("lab-1", "10.77.1.2", "00:1a:2b:3c:4d:5e")}))
          .sim;
  auto* b =
      add_board_host("10.77.1.3", json::array({board("lab-2", "10.77.1.3", "00:1a:2b:3c:4d:5f")}))
          .sim;
  ASSERT_TRUE(a && b);
  start_discovery(Schedule{}.scaled(0.1));

  ASSERT_TRUE(test::wait_for(
      [&] { return stored("001a2b3c4d5e").has_value() && stored("001a2b3c4d5f").has_value(); },
      10s))
      << "boards in the registry: " << registry::board_count(*registry_);
  const auto one = *stored("001a2b3c4d5e");
  EXPECT_EQ(one.hostname, "lab-1");
  EXPECT_EQ(one.ip, "10.77.1.2");
  EXPECT_EQ(one.board_type, "Gorlen X2");
  EXPECT_EQ(one.firmware_version, "2.4.0");
  EXPECT_EQ(stored("001a2b3c4d5f")->ip, "10.77.1.3");

  // Each board saw broadcast probes from the app's presence port, and each
  // answer started an enrichment of its board.
  // board-sim's event lines are read from its output as they come, so give
  // them a moment after the answers themselves have arrived.
  EXPECT_TRUE(
      test::wait_for([&] { return !a->lines_starting("probe 10.77.1.1:2405").empty(); }, 5s));
  EXPECT_TRUE(
      test::wait_for([&] { return !b->lines_starting("probe 10.77.1.1:2405").empty(); }, 5s));
  EXPECT_TRUE(test::wait_for(
      [&] {
        auto keys = recorded_->keys();
        return std::count(keys.begin(), keys.end(), "001a2b3c4d5e") > 0 &&
               std::count(keys.begin(), keys.end(), "001a2b3c4d5f") > 0;
      },
      5s));
  EXPECT_TRUE(test::wait_for(
      [&] {
        for (const auto& e : sink_->named(events::kScanState)) {
          if (e.json == R"({"scanning":false})") {
            return true;
          }
        }
        return false;
      },
      5s));
}

// Probe times (ms of board-sim's clock) from its event lines.
std::vector<long> probe_times(const test::Process& sim) {
  std::vector<long> out;
  for (const auto& line : sim.lines_starting("probe ")) {
    auto t = line.rfind(" t=");
    if (t != std::string::npos) {
      out.push_back(std::stol(line.substr(t + 3)));
    }
  }
  return out;
}

struct Phase {
  std::size_t probes = 0;
  double mean_gap_ms = 0;
};

Phase phase_of(const std::vector<long>& times, long from, long to) {
  std::vector<long> in;
  for (long t : times) {
    if (t >= from && t < to) {
      in.push_back(t);
    }
  }
  Phase p{in.size(), 0};
  if (in.size() >= 2) {
    p.mean_gap_ms =
        static_cast<double>(in.back() - in.front()) / static_cast<double>(in.size() - 1);
  }
  return p;
}

// One board host whose board stays silent for the first third of the window,
// then answers: the probes it sees before and after the board is known.
void PresenceLab::measure_cadence(const Schedule& schedule, std::chrono::milliseconds window,
                                  const std::string& label) {
  auto host = add_board_host(
      "10.77.1.2", json::array({board("lab-1", "10.77.1.2", "00:1a:2b:3c:4d:5e", false)}));
  ASSERT_NE(host.sim, nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  start_discovery(schedule);
  // Sleeping here measures a cadence over a fixed window; it synchronises nothing.
  std::this_thread::sleep_until(t0 + window / 3);
  const auto quiet = probe_times(*host.sim);
  write_config(host.config, json::array({board("lab-1", "10.77.1.2", "00:1a:2b:3c:4d:5e")}));
  host.sim->signal(SIGHUP);
  ASSERT_TRUE(host.sim->wait_for_line("reloaded", 5s));
  ASSERT_TRUE(test::wait_for([&] { return stored("001a2b3c4d5e").has_value(); }, window))
      << "the board was never stored; board-sim said:\n"
      << [&] {
           std::string all;
           for (const auto& l : host.sim->lines()) {
             all += l + "\n";
           }
           return all;
         }();
  std::this_thread::sleep_until(t0 + window);

  const auto times = probe_times(*host.sim);
  ASSERT_FALSE(quiet.empty()) << "no probe reached the board";
  const auto before = phase_of(times, quiet.front(), quiet.back() + 1);
  // The first probe after the reload is the one the board answered; the
  // cadence once it is known starts after that one.
  long found_at = std::numeric_limits<long>::max();
  for (long t : times) {
    if (t > quiet.back()) {
      found_at = t;
      break;
    }
  }
  const auto after = phase_of(times, found_at + 1, std::numeric_limits<long>::max());
  const double window_s = std::chrono::duration<double>(window).count();
  std::printf(
      "[ cadence  ] %s schedule, %.1f s: %zu probes in all; no board known (first %.1f s): %zu "
      "probes, mean gap %.0f ms; board known (after the probe that found it, to the end): %zu "
      "probes, mean gap %.0f ms\n",
      label.c_str(), window_s, times.size(), window_s / 3, before.probes, before.mean_gap_ms,
      after.probes, after.mean_gap_ms);
  std::fflush(stdout);
  RecordProperty(label + "_probes_no_board", static_cast<int>(before.probes));
  RecordProperty(label + "_probes_board_known", static_cast<int>(after.probes));
  // Loose on purpose: the start-up burst plus fast probing, then slower probing.
  EXPECT_GE(before.probes, 4u);
  const double quiet_rate = static_cast<double>(before.probes) / (window_s / 3);
  const double known_rate = static_cast<double>(after.probes) / (window_s * 2 / 3);
  EXPECT_LT(known_rate, quiet_rate);
}

TEST_F(PresenceLab, ProbeCadenceScaledSchedule) {
  measure_cadence(Schedule{}.scaled(0.1), 4500ms, "scaled x0.1");
}

// A peer announces a real board's address under another MAC and the name
// "HACKED", from its own address or forging the board's: the real row stays
// the real board's, and the board is asked for its state no more often than
// it answers probes (the forged sightings start no reads of their own).
TEST_F(PresenceLab, AnnouncementsOfARealBoardsAddressUnderAnotherMacTakeNothing) {
  auto host =
      add_board_host("10.77.1.2", json::array({board("real", "10.77.1.2", "00:1a:2b:3c:4d:5e")}));
  ASSERT_NE(host.sim, nullptr);
  start_discovery(Schedule{}.scaled(0.1));
  ASSERT_TRUE(test::wait_for([&] { return stored("001a2b3c4d5e").has_value(); }, 10s));

  struct Peer {
    const char* what;
    std::string also;  // the address it sends from, when not its own
  };
  const Peer peers[] = {
      {"another host naming the board's address", ""},
      {"a host sending from the board's address", "10.77.1.2"},
  };
  int n = 9;
  for (const auto& peer : peers) {
    SCOPED_TRACE(peer.what);
    const PeerHost attacker(lab_, bridge_, "10.77.1." + std::to_string(n++), peer.also);
    // Five a second at the real schedule, the lab's schedule being ten times faster.
    attacker.send(60, 50, [](std::size_t) {
      return test::announcement_datagram(
          {.hostname = "HACKED", .ip = "10.77.1.2", .mac = {0x66, 0x66, 0x66, 0x66, 0x66, 0x66}});
    });
    const auto real = stored("001a2b3c4d5e");
    ASSERT_TRUE(real.has_value());
    EXPECT_EQ(real->hostname, "real");
    EXPECT_EQ(real->id, "001a2b3c4d5e");
    EXPECT_FALSE(stored("666666666666").has_value());
    EXPECT_EQ(registry::board_count(*registry_), 1u);
    const auto keys = recorded_->keys();
    const auto probes = host.sim->lines_starting("probe ").size();
    EXPECT_TRUE(std::all_of(keys.begin(), keys.end(),
                            [](const std::string& k) { return k == "001a2b3c4d5e"; }));
    // One read per answer the board gave (board-sim's lines may trail a little).
    EXPECT_LE(keys.size(), probes + 2) << probes << " probes answered";
    std::printf(
        "[ spoof    ] %s: 60 forged announcements in 1.2 s; the real row kept; %zu reads "
        "of the board for %zu probes it answered\n",
        peer.what, keys.size(), probes);
  }
}

}  // namespace
}  // namespace tolvo::discovery
