// mDNS browsing against real Avahi daemons in network namespaces: the app's
// namespace runs a system bus and a daemon; a board and a printer publish
// "_http._tcp" from namespaces of their own behind a bridge.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include "discovery/mdns.hpp"
#include "netns_lab.hpp"

namespace tolvo::mdns {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBoardIp = "10.77.0.2";
constexpr const char* kPrinterIp = "10.77.0.3";

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

std::string daemon_conf(const std::string& interface, const std::string& host, bool dbus) {
  return "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" + interface +
         "\nhost-name=" + host + "\nenable-dbus=" + (dbus ? "yes" : "no") +
         "\n[publish]\npublish-hinfo=no\npublish-workstation=no\n";
}

std::string http_service(const std::string& name) {
  return R"(<?xml version="1.0" standalone='no'?>
<!DOCTYPE service-group SYSTEM "avahi-service.dtd">
<service-group><name>)" +
         name + R"(</name><service><type>_http._tcp</type><port>80</port></service></service-group>
)";
}

class MdnsLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = lab::lab_unavailable(); !why.empty()) {
      GTEST_SKIP() << "mDNS lab skipped: " << why;
    }
    if (!lab::sh("command -v avahi-daemon >/dev/null && command -v dbus-daemon >/dev/null")) {
      GTEST_SKIP() << "mDNS lab skipped: avahi-daemon and dbus-daemon are not installed";
    }
    lab_ = std::make_unique<lab::Lab>();
    const std::string t = lab::tag();
    app_ns_ = "tvl" + t + "-mapp";
    const std::string board_ns = "tvl" + t + "-mbrd";
    const std::string printer_ns = "tvl" + t + "-mprn";
    const std::string bridge = "tvm" + t + "br";
    ASSERT_TRUE(lab_->add_namespace(app_ns_));
    ASSERT_TRUE(lab_->add_namespace(board_ns));
    ASSERT_TRUE(lab_->add_namespace(printer_ns));
    ASSERT_TRUE(lab::sh("ip -n " + app_ns_ + " link add " + bridge +
                        " type bridge mcast_snooping 0 && ip -n " + app_ns_ + " addr add " +
                        "10.77.0.1/24 dev " + bridge + " && ip -n " + app_ns_ + " link set " +
                        bridge + " up"));
    const std::vector<std::pair<std::string, std::string>> hosts = {{board_ns, kBoardIp},
                                                                    {printer_ns, kPrinterIp}};
    int port = 0;
    for (const auto& [ns, ip] : hosts) {
      const std::string near = "tvm" + t + "p" + std::to_string(port);
      const std::string far = "tvm" + t + "h" + std::to_string(port++);
      ASSERT_TRUE(lab::sh("ip link add " + near + " netns " + app_ns_ + " type veth peer name " +
                          far + " netns " + ns + " && ip -n " + app_ns_ + " link set " + near +
                          " master " + bridge + " up && ip -n " + ns + " addr add " + ip +
                          "/24 dev " + far + " && ip -n " + ns + " link set " + far + " up"));
      const bool is_board = ns == board_ns;
      const auto etc = lab_->etc_avahi(ns);
      write_file(etc / "avahi-daemon.conf",
                 daemon_conf(far, is_board ? "lab-7" : "printer", false));
      write_file(etc / "services" / "http.service",
                 http_service(is_board ? "lab-7 web" : "printer"));
      ASSERT_GT(lab_->spawn({"ip", "netns", "exec", ns, "unshare", "-m", "sh", "-c",
                             "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && exec "
                             "avahi-daemon --no-drop-root --no-chroot"},
                            lab_->dir() / (ns + ".log")),
                0);
    }
    // The app's namespace: a private /run with a system bus, then the daemon.
    const auto conf = lab_->dir() / "app-avahi.conf";
    write_file(conf, daemon_conf(bridge, "tolvo-app", true));
    const auto dbus_pid = lab_->dir() / "dbus.pid";
    lab_->adopt_pid_file(dbus_pid);
    const pid_t avahi = lab_->spawn(
        {"ip", "netns", "exec", app_ns_, "unshare", "-m", "sh", "-c",
         "mount -t tmpfs tmpfs /run && mkdir /run/dbus /run/avahi-daemon && "
         "{ dbus-daemon --system --nofork --nopidfile & echo $! > " +
             dbus_pid.string() +
             "; } && i=0; while [ ! -S /run/dbus/system_bus_socket ] && [ $i -lt 50 ]; do sleep "
             "0.1; i=$((i+1)); done; exec avahi-daemon --no-drop-root --no-chroot -f " +
             conf.string()},
        lab_->dir() / "app-avahi.log");
    ASSERT_GT(avahi, 0);
    avahi_ = avahi;
    app_conf_ = conf;
    dbus_pid_file_ = dbus_pid;
    // The bus socket of that private /run, reached through the daemon's root.
    // The bus library reads the address once per process, so it names a link
    // that each test points at its own daemon.
    bus_link_ = "/tmp/tolvo-mdns-bus-" + std::to_string(::getpid());
    std::error_code ec;
    std::filesystem::remove(bus_link_, ec);
    std::filesystem::create_symlink(
        "/proc/" + std::to_string(avahi) + "/root/run/dbus/system_bus_socket", bus_link_);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus_link_.string()).c_str(), 1);
    ASSERT_TRUE(test::wait_for([] { return create_avahi_browser() != nullptr; }, 10s))
        << "the app namespace's Avahi daemon did not come up";
    board_http_ =
        std::make_unique<lab::HttpServer>(board_ns, kBoardIp, 200, lab::board_state_json(kBoardIp));
    printer_http_ = std::make_unique<lab::HttpServer>(printer_ns, kPrinterIp, 200,
                                                      R"({"model":"LaserWriter","status":"idle"})");
    ASSERT_TRUE(board_http_->listening());
    ASSERT_TRUE(printer_http_->listening());
  }

  void TearDown() override {
    board_http_.reset();
    printer_http_.reset();
    lab_.reset();
    std::error_code ec;
    std::filesystem::remove(bus_link_, ec);
  }

  // Runs one call on a thread inside the app's namespace, so the HTTP checks
  // reach the lab's addresses.
  template <class MakeAwaitable>
  void in_app_namespace(MakeAwaitable make) {
    bool entered = false;
    std::thread runner([&] {
      entered = lab::enter_netns(app_ns_);
      if (!entered) {
        return;
      }
      boost::asio::io_context io;
      auto done = boost::asio::co_spawn(io, make(), boost::asio::use_future);
      io.run_for(20s);
    });
    runner.join();
    ASSERT_TRUE(entered);
  }

  std::unique_ptr<lab::Lab> lab_;
  pid_t avahi_ = -1;
  std::filesystem::path app_conf_;
  std::filesystem::path dbus_pid_file_;
  std::string app_ns_;
  std::filesystem::path bus_link_;
  std::unique_ptr<lab::HttpServer> board_http_;
  std::unique_ptr<lab::HttpServer> printer_http_;
};

TEST_F(MdnsLab, EveryHttpServiceIsAskedByItsAddressAndHostName) {
  // The desktop's browser; every candidate is only noted.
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
  auto asking = std::make_shared<Asking>();
  std::mutex& mutex = asking->mutex;
  std::set<std::string>& asked = asking->asked;
  const std::set<std::string> expected = {std::string(kBoardIp) + " lab-7.local",
                                          std::string(kPrinterIp) + " printer.local"};
  // A browse ends at its first new service, so a second may take a further call.
  ASSERT_TRUE(test::wait_for(
      [&] {
        in_app_namespace([&] {
          return [](std::shared_ptr<Asking> m) -> boost::asio::awaitable<void> {
            KnownAddresses known;
            (void)co_await scan_mdns_boards(known, *m, Schedule{});
          }(asking);
        });
        std::lock_guard lock(mutex);
        return asked == expected;
      },
      30s))
      << "asked: " << asked.size();
}

TEST_F(MdnsLab, ABoardIsStoredUnderItsAddressAndAPrinterIsNot) {
  auto registry = discovery::new_board_map();
  ASSERT_TRUE(test::wait_for(
      [&] {
        in_app_namespace([&] {
          return merge_mdns_boards(registry, ScanMediator::create(Schedule{}), Schedule{});
        });
        std::lock_guard lock(registry->mutex);
        return registry->boards.contains(std::string("mdns-") + kBoardIp) &&
               printer_http_->requests() > 0;
      },
      30s));
  std::lock_guard lock(registry->mutex);
  ASSERT_EQ(registry->boards.size(), 1u) << "the printer is not stored";
  const board::Board& b = registry->boards.at(std::string("mdns-") + kBoardIp).board;
  EXPECT_EQ(b.hostname, "lab-7.local");
  EXPECT_EQ(b.board_type, "Gorlen X2");
  EXPECT_EQ(b.ip, kBoardIp);
  EXPECT_EQ(b.enrichment_status, board::EnrichmentStatus::ok);
}

// The watch behind the footer's mDNS line: off while there is no bus or no
// daemon, on once the daemon answers, off when it stops, on when it is back.
TEST_F(MdnsLab, TheDaemonWatchFollowsTheDaemonAwayAndBack) {
  pid_t dbus = 0;
  ASSERT_TRUE(test::wait_for([&] { return (std::ifstream(dbus_pid_file_) >> dbus) && dbus > 0; }))
      << "no pid of the app namespace's bus";
  // The bus is reached through the bus daemon's root from now on, so that the
  // address outlives the Avahi daemon; first it leads nowhere.
  std::error_code ec;
  std::filesystem::remove(bus_link_, ec);
  std::filesystem::create_symlink("/nonexistent/tolvo-no-bus", bus_link_);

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

  std::filesystem::remove(bus_link_, ec);
  std::filesystem::create_symlink(
      "/proc/" + std::to_string(dbus) + "/root/run/dbus/system_bus_socket", bus_link_);
  EXPECT_TRUE(test::wait_for([&] { return last().empty(); }, 10s)) << "bus found: " << last();

  ASSERT_EQ(::kill(avahi_, SIGTERM), 0);
  // Reaped here, or the next daemon takes the zombie for a running one.
  ASSERT_EQ(::waitpid(avahi_, nullptr, 0), avahi_);
  EXPECT_TRUE(test::wait_for([&] { return last() == kNoDaemonText; }, 10s))
      << "daemon stopped: " << last();

  ASSERT_GT(lab_->spawn({"nsenter", "-t", std::to_string(dbus), "-m", "-n", "avahi-daemon",
                         "--no-drop-root", "--no-chroot", "-f", app_conf_.string()},
                        lab_->dir() / "app-avahi-again.log"),
            0);
  EXPECT_TRUE(test::wait_for([&] { return last().empty(); }, 15s))
      << "daemon back: " << last() << "\n"
      << std::string(std::istreambuf_iterator<char>(
                         std::ifstream(lab_->dir() / "app-avahi-again.log").rdbuf()),
                     {});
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
