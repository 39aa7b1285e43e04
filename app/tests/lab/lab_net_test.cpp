// scripts/lab-net, which demo and end-to-end scripts source: the lab it builds
// works, and it is gone afterwards however the script ends.
#include "lab.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "xvfb.hpp"

namespace tolvo::test {
namespace {

using namespace std::chrono_literals;

// Builds a bridge lab and a veth pair, sends one UDP datagram across the
// bridge, starts a long process in a namespace, prints "up NS... PID", and
// once the file go exists ends the way `ending` says.
std::string script(const std::string& go, const std::string& ending) {
  return "set -euo pipefail\n"
         "source '" TOLVO_SOURCE_DIR
         "/scripts/lab-net'\n"
         "lab_net_init selftest\n"
         "br=$(lab_net_bridge); a=$(lab_net_ns); b=$(lab_net_ns)\n"
         "lab_net_attach \"$br\" \"$a\" eth0 10.77.4.1/24\n"
         "lab_net_attach \"$br\" \"$b\" eth0 10.77.4.2/24\n"
         "lab_net_link \"$a\" veth1 10.77.5.1/24 \"$b\" veth1 10.77.5.2/24\n"
         "bound=$(mktemp -u)\n"
         "lab_net_exec \"$b\" python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET,"
         "socket.SOCK_DGRAM); s.bind((\"10.77.4.2\",9)); s.settimeout(5); open(sys.argv[1],\"w\"); "
         "sys.stdout.write(\"got \"+s.recv(9).decode()+\"\\n\")' \"$bound\" &\n"
         "listener=$!\n"
         "for _ in $(seq 1 200); do [ -e \"$bound\" ] && break; sleep 0.05; done\n"
         "rm -f \"$bound\"\n"
         "lab_net_exec \"$a\" python3 -c 'import socket; socket.socket(socket.AF_INET,"
         "socket.SOCK_DGRAM).sendto(b\"hello\",(\"10.77.4.2\",9))'\n"
         "wait $listener\n"
         "lab_net_spawn \"$a\" sleep 60\n"
         "echo \"up $br $a $b $LAB_NET_LAST_PID\"\n"
         "while [ ! -e '" +
         go + "' ]; do sleep 0.05; done\n" + ending + "\n";
}

struct Outcome {
  std::vector<std::string> namespaces;
  pid_t child = -1;
  bool got = false;
};

Outcome parse(const Process& p) {
  Outcome o;
  for (const auto& line : p.lines()) {
    o.got = o.got || line == "got hello";
    if (line.starts_with("up ")) {
      std::istringstream in(line.substr(3));
      std::string br, a, b;
      in >> br >> a >> b >> o.child;
      o.namespaces = {br, a, b};
    }
  }
  return o;
}

bool namespace_exists(const std::string& ns) {
  auto list = run_command({"ip", "netns", "list"});
  return list && list->find(ns) != std::string::npos;
}

// Every case needs what a lab needs (root, iproute2); some make namespaces.
class LabNetScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto check = lab_available(); !check.ok) {
      GTEST_SKIP() << "lab not available: " << check.why;
    }
  }

  Lab lab_{"labnet"};
};

TEST_F(LabNetScript, TornDownOnEveryEnding) {
  struct Case {
    const char* how;
    std::string ending;
    int signo;  // sent once "up" is printed; 0: none
  };
  const Case cases[] = {
      {"normal end", "true", 0},
      {"failing command under set -e", "false", 0},
      {"SIGTERM", "", SIGTERM},
      {"SIGINT", "", SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string go = "/tmp/lab-net-test-go-" + std::to_string(getpid());
    std::remove(go.c_str());
    auto started = Process::start({"bash", "-c", script(go, c.ending)});
    ASSERT_TRUE(started) << started.error();
    auto& p = **started;
    ASSERT_TRUE(p.wait_for_line("up ", 20s)) << "the lab did not come up";
    const auto o = parse(p);
    EXPECT_TRUE(o.got) << "a datagram crossed the bridge";
    ASSERT_EQ(o.namespaces.size(), 3u);
    for (const auto& ns : o.namespaces) {
      EXPECT_TRUE(namespace_exists(ns)) << ns;
    }
    if (c.signo != 0) {
      p.signal(c.signo);
    } else {
      std::fclose(std::fopen(go.c_str(), "w"));
    }
    EXPECT_TRUE(wait_for([&] { return !p.running(); }, 10s)) << "the script did not end";
    p.stop();
    std::remove(go.c_str());
    for (const auto& ns : o.namespaces) {
      EXPECT_FALSE(namespace_exists(ns)) << ns << " left behind";
    }
    EXPECT_TRUE(wait_for([&] { return kill(o.child, 0) != 0; }, 3s))
        << "the spawned process " << o.child << " still runs";
  }
}

const std::string kLabNet = TOLVO_SOURCE_DIR "/scripts/lab-net";

// Runs a shell command line and returns what it printed on both streams.
Result<std::string> shell(const std::string& line) {
  return run_command({"bash", "-c", line + " 2>&1"});
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Boards added again (a board file that is replaced, two boards on one
// address) keep their address, and nothing is said about it.
TEST_F(LabNetScript, AnAddressGivenAgainIsKeptSilently) {
  auto ns = lab_.add_namespace();
  ASSERT_TRUE(ns) << ns.error();
  const std::string add = kLabNet + " addr " + *ns + " lo 10.77.6.1/24 10.77.6.2/24 10.77.6.1/24";
  for (int round = 0; round < 2; ++round) {
    auto said = shell(add);
    ASSERT_TRUE(said) << said.error();
    EXPECT_EQ(*said, "") << "round " << round;
  }
  auto shown = run_command({"ip", "-n", *ns, "-o", "-4", "addr", "show", "dev", "lo"});
  ASSERT_TRUE(shown) << shown.error();
  for (const char* addr : {"10.77.6.1/24", "10.77.6.2/24"}) {
    std::size_t count = 0;
    for (auto at = shown->find(addr); at != std::string::npos; at = shown->find(addr, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 1u) << addr << " in " << *shown;
  }
}

// The Avahi configuration of a namespace, and the service a board publishes,
// whose name is board data: it reaches the XML file as escaped text.
TEST_F(LabNetScript, AvahiConfigurationOfANamespace) {
  auto ns = lab_.add_namespace();
  ASSERT_TRUE(ns) << ns.error();
  const std::string etc = "/etc/netns/" + *ns;
  struct Case {
    const char* how;
    std::vector<std::string> args;
    std::vector<std::string> conf;  // lines the configuration holds
    std::string service;            // the service file's text; empty: none
  };
  const Case cases[] = {
      {"the program's daemon",
       {"tolvo-app", "yes", "eth0"},
       {"host-name=tolvo-app", "allow-interfaces=eth0", "enable-dbus=yes", "use-ipv6=no"},
       ""},
      {"a board's daemon, publishing",
       {"lab 7<x>", "no", "br0", "lab & <7>"},
       {"host-name=lab-7-x-", "allow-interfaces=br0", "enable-dbus=no"},
       "<name>lab &amp; &lt;7&gt;</name><service><type>_http._tcp</type><port>80</port>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    std::vector<std::string> argv = {kLabNet, "avahi", *ns};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(run_command({"rm", "-rf", etc}));
    auto made = run_command(argv);
    ASSERT_TRUE(made) << made.error();
    const std::string conf = read_file(etc + "/avahi/avahi-daemon.conf");
    for (const auto& line : c.conf) {
      EXPECT_NE(conf.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << conf;
    }
    EXPECT_EQ(read_file(etc + "/resolv.conf"), "nameserver 127.0.0.1\n");
    const std::string service = read_file(etc + "/avahi/services/board.service");
    if (c.service.empty()) {
      EXPECT_EQ(service, "");
    } else {
      EXPECT_NE(service.find(c.service), std::string::npos) << service;
    }
  }
  lab_.teardown();
  EXPECT_FALSE(std::filesystem::exists(etc)) << "removed with its namespace";
}

// Two labs, each in a network namespace of its own, start their X servers at
// the same time: both servers take display :0 there, and each keeps its own
// socket file, which its programs connect through.
TEST_F(LabNetScript, EachLabKeepsTheSocketOfItsOwnDisplay) {
  if (find_program("Xvfb").empty() || find_program("unshare").empty()) {
    GTEST_SKIP() << "needs Xvfb and unshare";
  }
  const std::string go = "/tmp/lab-net-x11-go-" + std::to_string(getpid());
  std::remove(go.c_str());
  // Prints "display N inode I" once its server runs, and the same again once
  // told to go on, that is, after the other lab's server started.
  const std::string lab_script =
      "source " + kLabNet +
      "\n"
      "lab_net_init x11\n"
      "lab_net_xvfb\n"
      "n=${LAB_NET_DISPLAY#:}\n"
      "echo \"display $n inode $(stat -c %i /tmp/.X11-unix/X$n)\"\n"
      "while [ ! -e '" +
      go +
      "' ]; do sleep 0.05; done\n"
      "echo \"again $n inode $(stat -c %i /tmp/.X11-unix/X$n 2>/dev/null || echo gone)\"\n";
  std::vector<std::unique_ptr<Process>> labs;
  for (int i = 0; i < 2; ++i) {
    auto p = Process::start({"unshare", "-n", kLabNet, "private-x11", "bash", "-c", lab_script});
    ASSERT_TRUE(p) << p.error();
    labs.push_back(std::move(*p));
    ASSERT_TRUE(labs.back()->wait_for_line("display ", 15s)) << "lab " << i << ": no X server";
  }
  std::fclose(std::fopen(go.c_str(), "w"));
  for (auto& lab : labs) {
    ASSERT_TRUE(lab->wait_for_line("again ", 15s));
    const auto first = lab->lines_starting("display ");
    const auto again = lab->lines_starting("again ");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].substr(6), first[0].substr(8)) << "the socket file was replaced";
  }
  std::remove(go.c_str());
}

}  // namespace
}  // namespace tolvo::test
