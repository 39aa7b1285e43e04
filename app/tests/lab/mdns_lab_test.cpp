// mDNS browsing against real Avahi daemons in network namespaces: the app's
// namespace runs a system bus and a daemon; a board and a printer publish
// "_http._tcp" from namespaces of their own behind a bridge.
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include "discovery/mdns.hpp"
#include "lab.hpp"
#include "test_support.hpp"
#include "xvfb.hpp"

namespace tolvo::mdns {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBoardIp = "10.77.0.2";
constexpr const char* kPrinterIp = "10.77.0.3";

// The pid of the child of parent named name (its command), or -1.
pid_t child_named(pid_t parent, const std::string& name) {
  for (const pid_t child : test::children_of(parent)) {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string seen;
    if (std::getline(comm, seen) && seen == name) {
      return child;
    }
  }
  return -1;
}

class MdnsLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto check = test::lab_available(); !check.ok) {
      GTEST_SKIP() << "mDNS lab skipped: " << check.why;
    }
    if (test::find_program("avahi-daemon").empty() || test::find_program("dbus-daemon").empty()) {
      GTEST_SKIP() << "mDNS lab skipped: avahi-daemon and dbus-daemon are not installed";
    }
    lab_ = std::make_unique<test::Lab>("mdns");
    char dir[] = "/tmp/tolvo-mdns-lab-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    auto bridge = lab_->add_bridge();
    ASSERT_TRUE(bridge) << bridge.error();
    bridge_ = *bridge;
    auto app = lab_->add_namespace();
    ASSERT_TRUE(app) << app.error();
    app_ns_ = *app;
    ASSERT_TRUE(lab_->attach(*bridge, app_ns_, "eth0", "10.77.0.1/24"));
    // A board and a printer, each publishing from its own daemon (no bus).
    struct Host {
      std::string ip;
      std::string host;
      std::string service;
      std::string answer;
    };
    const Host hosts[] = {
        {kBoardIp, "lab-7", "lab-7 web", test::board_state_json(kBoardIp)},
        {kPrinterIp, "printer", "printer", R"({"model":"LaserWriter","status":"idle"})"},
    };
    for (const auto& h : hosts) {
      auto ns = lab_->add_namespace();
      ASSERT_TRUE(ns) << ns.error();
      ASSERT_TRUE(lab_->attach(*bridge, *ns, "eth0", h.ip + "/24"));
      ASSERT_TRUE(lab_->avahi(*ns, h.host, false, "eth0", h.service));
      auto daemon = lab_->spawn_with(*ns, {.avahi = true}, (dir_ / (h.host + ".log")).string());
      ASSERT_TRUE(daemon) << daemon.error();
      auto served = test::serve_http_in(*ns, h.ip, 80, test::answer_always(200, h.answer));
      ASSERT_TRUE(served) << served.error();
      (h.ip == kBoardIp ? board_http_ : printer_http_) = std::move(served).value();
    }
    // The app's namespace: a system bus and a daemon that the browser asks.
    ASSERT_TRUE(lab_->avahi(app_ns_, "tolvo-app", true, "eth0"));
    auto daemons =
        lab_->spawn_with(app_ns_, {.dbus = true, .avahi = true}, (dir_ / "app-avahi.log").string());
    ASSERT_TRUE(daemons) << daemons.error();
    const pid_t env = (*daemons)->pid();
    ASSERT_TRUE(test::wait_for(
        [&] {
          dbus_ = child_named(env, "dbus-daemon");
          avahi_ = child_named(env, "avahi-daemon");
          return dbus_ > 0 && avahi_ > 0;
        },
        10s))
        << "the app namespace's bus and daemon did not start";
    // The bus socket of that private /run, reached through the bus daemon's
    // root. The bus library reads the address once per process, so it names a
    // link that each test points at its own daemon.
    bus_link_ = "/tmp/tolvo-mdns-bus-" + std::to_string(::getpid());
    point_bus_link("/proc/" + std::to_string(dbus_) + "/root/run/dbus/system_bus_socket");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus_link_.string()).c_str(), 1);
    ASSERT_TRUE(test::wait_for([] { return create_avahi_browser() != nullptr; }, 10s))
        << "the app namespace's Avahi daemon did not come up";
  }

  void TearDown() override {
    board_http_.reset();
    printer_http_.reset();
    lab_.reset();
    std::error_code ec;
    std::filesystem::remove(bus_link_, ec);
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_, ec);
    }
  }

  void point_bus_link(const std::string& to) const {
    std::error_code ec;
    std::filesystem::remove(bus_link_, ec);
    std::filesystem::create_symlink(to, bus_link_);
  }

  // Runs one call on a thread inside the app's namespace, so the HTTP checks
  // reach the lab's addresses.
  template <class MakeAwaitable>
  void in_app_namespace(MakeAwaitable make) {
    bool entered = false;
    std::thread runner([&] {
      entered = bool(test::Lab::enter(app_ns_));
      if (!entered) {
        return;
      }
      boost::asio::io_context io;
      auto done = boost::asio::co_spawn(io, make(), boost::asio::use_future);
      io.run_for(30s);
    });
    runner.join();
    ASSERT_TRUE(entered);
  }

  std::unique_ptr<test::Lab> lab_;
  std::filesystem::path dir_;
  pid_t dbus_ = -1;
  pid_t avahi_ = -1;
  std::string bridge_;
  std::string app_ns_;
  std::filesystem::path bus_link_;
  std::unique_ptr<test::TestHttpServer> board_http_;
  std::unique_ptr<test::TestHttpServer> printer_http_;
};

// The desktop's browser; every candidate is only noted ("ip name").
struct Asking final : ScanMediator {
  std::unique_ptr<Browser> create_browser() override { return create_avahi_browser(); }
  boost::asio::awaitable<std::optional<board::Board>> probe(std::string ip,
                                                            std::string name) override {
    std::lock_guard lock(mutex);
    asked.insert(ip + " " + name);
    co_return std::nullopt;
  }
  std::mutex mutex;
  std::set<std::string> asked;
};

// One scan through m, the boards it confirms dropped.
boost::asio::awaitable<void> scan_once(std::shared_ptr<Asking> m) {
  AppHandle app;
  app.schedule = std::make_shared<const Schedule>();
  KnownAddresses known;
  (void)co_await scan_mdns_boards(app, known, *m);
}

TEST_F(MdnsLab, EveryHttpServiceIsAskedByItsAddressAndHostName) {
  auto asking = std::make_shared<Asking>();
  std::mutex& mutex = asking->mutex;
  std::set<std::string>& asked = asking->asked;
  const std::set<std::string> expected = {std::string(kBoardIp) + " lab-7.local",
                                          std::string(kPrinterIp) + " printer.local"};
  // The daemon may not have heard of a service yet at the first call.
  ASSERT_TRUE(test::wait_for(
      [&] {
        in_app_namespace([&] { return scan_once(asking); });
        std::lock_guard lock(mutex);
        return asked == expected;
      },
      30s))
      << "asked: " << asked.size();
}

// More services than the browser resolves at once, all published by one
// daemon: a single call asks every one of them.
TEST_F(MdnsLab, OneCallAsksEveryServiceOfANetworkOfHundreds) {
  constexpr int kHosts = 300;
  auto ns = lab_->add_namespace();
  ASSERT_TRUE(ns) << ns.error();
  ASSERT_TRUE(lab_->attach(bridge_, *ns, "eth0", "10.77.0.4/24"));
  ASSERT_TRUE(lab_->avahi(*ns, "many", false, "eth0"));
  // Names and addresses only: nothing is asked over HTTP here.
  const std::filesystem::path hosts = dir_ / "hosts.txt";
  std::set<std::string> expected;
  {
    std::ofstream out(hosts);
    for (int i = 0; i < kHosts; ++i) {
      const std::string ip =
          "10.77." + std::to_string(1 + i / 200) + "." + std::to_string(1 + i % 200);
      const std::string name = "many-" + std::to_string(i);
      out << ip << " " << name << "\n";
      expected.insert(ip + " " + name + ".local");
    }
  }
  ASSERT_TRUE(lab_->avahi_hosts(*ns, hosts.string()));
  const std::filesystem::path log = dir_ / "many.log";
  auto daemon = lab_->spawn_with(*ns, {.avahi = true}, log.string());
  ASSERT_TRUE(daemon) << daemon.error();
  auto established = [&] {
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      n += line.starts_with("Service \"") &&
           line.find("successfully established") != std::string::npos;
    }
    return n;
  };
  ASSERT_TRUE(test::wait_for([&] { return established() == kHosts; }, 60s)) << established();

  auto asking = std::make_shared<Asking>();
  in_app_namespace([&] { return scan_once(asking); });
  std::lock_guard lock(asking->mutex);
  std::size_t missing = 0;
  for (const std::string& one : expected) {
    missing += asking->asked.contains(one) ? 0 : 1;
  }
  EXPECT_EQ(missing, 0u) << "of " << kHosts << " services, asked " << asking->asked.size();
}

TEST_F(MdnsLab, ABoardIsStoredUnderItsAddressAndAPrinterIsNot) {
  AppHandle app;
  app.schedule = std::make_shared<const Schedule>();
  auto registry = registry::new_registry(registry::registry_limits(app.timing()));
  ASSERT_TRUE(test::wait_for(
      [&] {
        in_app_namespace(
            [&] { return merge_mdns_boards(app, registry, ScanMediator::create(app)); });
        return registry->board(std::string("mdns-") + kBoardIp).has_value() &&
               !printer_http_->requests().empty();
      },
      30s));
  ASSERT_EQ(board_count(*registry), 1u) << "the printer is not stored";
  const board::Board b = registry->board(std::string("mdns-") + kBoardIp).value();
  EXPECT_EQ(b.hostname, "lab-7.local");
  EXPECT_EQ(b.board_type, "Gorlen X2");
  EXPECT_EQ(b.ip, kBoardIp);
  EXPECT_EQ(b.enrichment_status, board::EnrichmentStatus::ok);
}

// The watch behind the footer's mDNS line: off while there is no bus or no
// daemon, on once the daemon answers, off when it stops, on when it is back.
TEST_F(MdnsLab, TheDaemonWatchFollowsTheDaemonAwayAndBack) {
  // First the bus address leads nowhere.
  point_bus_link("/nonexistent/tolvo-no-bus");

  std::mutex mutex;
  std::vector<std::string> reports;
  auto last = [&] {
    std::lock_guard lock(mutex);
    return reports.empty() ? std::string("(none)") : reports.back();
  };
  auto watch = watch_avahi_daemon(
      [&](std::string off) {
        std::lock_guard lock(mutex);
        reports.push_back(std::move(off));
      },
      100ms);
  ASSERT_NE(watch, nullptr);
  EXPECT_TRUE(test::wait_for([&] { return last() == kNoDaemonText; }, 5s)) << last();

  point_bus_link("/proc/" + std::to_string(dbus_) + "/root/run/dbus/system_bus_socket");
  EXPECT_TRUE(test::wait_for([&] { return last().empty(); }, 10s)) << "bus found: " << last();

  ASSERT_EQ(::kill(avahi_, SIGTERM), 0);
  // Gone for good (its parent reaps it), or the next daemon takes it for a running one.
  ASSERT_TRUE(test::wait_for([&] { return ::kill(avahi_, 0) != 0; }, 10s));
  EXPECT_TRUE(test::wait_for([&] { return last() == kNoDaemonText; }, 10s))
      << "daemon stopped: " << last();

  // The same daemon again, where the first one ran.
  auto again = lab_->spawn("", {"nsenter", "-t", std::to_string(dbus_), "-m", "-n", "sh", "-c",
                                "exec avahi-daemon --no-drop-root --no-chroot --no-rlimits 2>&1"});
  ASSERT_TRUE(again) << again.error();
  const bool back = test::wait_for([&] { return last().empty(); }, 15s);
  std::string said;
  for (const auto& line : (*again)->lines()) {
    said += line + "\n";
  }
  EXPECT_TRUE(back) << "daemon back: " << last() << "\n" << said;
  EXPECT_NE(create_avahi_browser(), nullptr) << "a browse can be made again";

  // Every report is one of the two texts, and no state is reported twice in a row.
  std::lock_guard lock(mutex);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_TRUE(reports[i].empty() || reports[i] == kNoDaemonText) << reports[i];
    if (i > 0) {
      EXPECT_NE(reports[i], reports[i - 1]) << "at " << i;
    }
  }
}

}  // namespace
}  // namespace tolvo::mdns
