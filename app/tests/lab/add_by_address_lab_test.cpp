// A board behind a router, on a subnet the app's broadcasts never reach, is
// found by its address alone: the app namespace (10.77.1.0/24) and the
// board's (10.77.2.0/24) are joined by a router namespace that forwards
// unicast and, as routers do, drops the limited broadcast. The command
// handler runs inside the app namespace. Nothing leaves the namespaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "commands.hpp"
#include "discovery/gorlen_network/codec.hpp"
#include "lab.hpp"
#include "network_targets.hpp"
#include "registry/registry.hpp"
#include "test_support.hpp"

namespace tolvo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One presence probe from inside the app namespace to to:2405; the line the
// board prints for it, "probe 10.77.1.1:PORT".
std::string send_probe(const std::string& to) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(2405);
  ::inet_pton(AF_INET, to.c_str(), &addr.sin_addr);
  const auto probe = gorlen_network::probe_datagram();
  EXPECT_EQ(
      ::sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
      static_cast<ssize_t>(probe.size()))
      << to;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  ::close(fd);
  return "probe 10.77.1.1:" + std::to_string(ntohs(local.sin_port));
}

TEST(AddByAddressLab, ABoardOnAnotherSubnetIsAddedByItsAddressOnly) {
  auto check = test::lab_available();
  if (!check.ok) {
    GTEST_SKIP() << "lab not available: " << check.why;
  }
  test::Lab lab("byaddr");
  auto app_ns = lab.add_namespace();
  auto router_ns = lab.add_namespace();
  auto board_ns = lab.add_namespace();
  ASSERT_TRUE(app_ns && router_ns && board_ns);
  ASSERT_TRUE(lab.link(*app_ns, "eth0", "10.77.1.1/24", *router_ns, "eth0", "10.77.1.254/24"));
  ASSERT_TRUE(lab.link(*router_ns, "eth1", "10.77.2.254/24", *board_ns, "eth0", "10.77.2.5/24"));
  auto forwarding = test::run_command(
      {"ip", "netns", "exec", *router_ns, "sysctl", "-qw", "net.ipv4.ip_forward=1"});
  ASSERT_TRUE(forwarding) << forwarding.error();
  // The limited broadcast leaves the app by its LAN; the board's subnet is
  // reached through the router.
  ASSERT_TRUE(lab.default_route(*app_ns, "eth0"));
  ASSERT_TRUE(lab.ip(*app_ns, {"route", "add", "10.77.2.0/24", "via", "10.77.1.254"}));
  ASSERT_TRUE(lab.ip(*board_ns, {"route", "add", "10.77.1.0/24", "via", "10.77.2.254"}));

  const auto dir =
      std::filesystem::temp_directory_path() / ("add-by-address-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto config = (dir / "boards.json").string();
  std::ofstream(config) << json{{"presence_port", 2405},
                                {"boards",
                                 {{{"name", "far-1"},
                                   {"board_type", "Gorlen X2"},
                                   {"firmware", "2.4.0"},
                                   {"ip", "10.77.2.5"},
                                   {"mac", "00:1a:2b:3c:4d:70"}}}}}
                               .dump();
  auto sim = lab.spawn(*board_ns, {TOLVO_BOARD_SIM, "--config", config, "--events"});
  ASSERT_TRUE(sim) << sim.error();
  ASSERT_TRUE((*sim)->wait_for_line("ready", 5s));

  // A broadcast probe does not get there; a unicast one sent after it does,
  // so once that one is seen the broadcast would have been seen before it.
  std::string broadcast_line;
  std::string unicast_line;
  ASSERT_TRUE(test::Lab::run_in(*app_ns, [&] {
    broadcast_line = send_probe("255.255.255.255");
    unicast_line = send_probe("10.77.2.5");
  }));
  ASSERT_TRUE(test::wait_for([&] { return !(*sim)->lines_starting(unicast_line).empty(); }, 5s));
  EXPECT_TRUE((*sim)->lines_starting(broadcast_line).empty()) << "the broadcast crossed the router";

  commands::CommandContext ctx;
  ctx.app.targets = program_targets();
  ctx.app.schedule = std::make_shared<const Schedule>();
  ctx.app.sink = std::make_shared<test::RecordingSink>();
  ctx.registry = registry::new_registry(registry::registry_limits(Schedule{}));
  auto call = [&](std::string_view name, const json& args) {
    std::string text;
    auto ran = test::Lab::run_in(*app_ns, [&] {
      boost::asio::io_context io;
      commands::CommandContext here = ctx;
      here.app.executor = io.get_executor();
      int answers = 0;
      EXPECT_EQ(commands::handle_command(here, name, args,
                                         [&](Result<std::string> r) {
                                           ++answers;
                                           text = r.ok() ? "ok:" + *r : "err:" + r.error();
                                         }),
                commands::Dispatch::handled);
      io.run_for(20s);
      EXPECT_EQ(answers, 1) << name;
    });
    EXPECT_TRUE(ran) << ran.error();
    return text;
  };

  const std::string added = call("add_board_by_ip", {{"ip", "10.77.2.5"}});
  ASSERT_TRUE(added.starts_with("ok:")) << added;
  const std::string key = json::parse(added.substr(3)).get<std::string>();
  const auto listed = ctx.registry->board(key);
  ASSERT_TRUE(listed.has_value()) << key;
  EXPECT_EQ(listed->ip, "10.77.2.5");
  EXPECT_EQ(listed->board_type, "Gorlen X2");
  const std::string details = call("get_board_details", {{"id", key}});
  ASSERT_TRUE(details.starts_with("ok:")) << details;
  const json sources = json::parse(details.substr(3))["sources"];
  ASSERT_EQ(sources.size(), 1u) << sources.dump();
  EXPECT_EQ(sources[0]["source"], "address");

  // On the same far subnet, an address where nothing runs.
  EXPECT_EQ(call("add_board_by_ip", {{"ip", "10.77.2.6"}}),
            "err:No Corvanel board answers at 10.77.2.6");
  EXPECT_EQ(registry::board_count(*ctx.registry), 1u);

  lab.teardown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace tolvo
