// scripts/lab-net, which demo and end-to-end scripts source: the lab it builds
// works, and it is gone afterwards however the script ends.
#include "lab.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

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
         "lab_net_exec \"$b\" python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET,"
         "socket.SOCK_DGRAM); s.bind((\"10.77.4.2\",9)); s.settimeout(5); "
         "sys.stdout.write(\"got \"+s.recv(9).decode()+\"\\n\")' &\n"
         "listener=$!\n"
         "sleep 0.3\n"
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

TEST(LabNetScript, TornDownOnEveryEnding) {
  auto check = lab_available();
  if (!check.ok) {
    GTEST_SKIP() << "lab not available: " << check.why;
  }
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

}  // namespace
}  // namespace tolvo::test
