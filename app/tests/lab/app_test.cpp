// Start-up of the real program, each run inside a network namespace of its
// own (loopback only): it stops with one line and status 101 when UDP port
// 2405 is taken, and otherwise opens its one window in the scanning state.
#include "app.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "lab.hpp"
#include "session_bus.hpp"
#include "test_support.hpp"
#include "xvfb.hpp"

#ifndef TOLVO_PROGRAM
#define TOLVO_PROGRAM ""  // built without the shell: the tests skip
#endif

namespace tolvo::test {
namespace {

using namespace std::chrono_literals;

std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) {
      out.append(buf.data(), n);
    }
    ::pclose(p);
  }
  return out;
}

// A network namespace with only loopback, removed again at the end.
class Namespace {
 public:
  Namespace() {
    static std::atomic<int> counter{0};
    name_ = "tolvo-app-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    made_ = std::system(("ip netns add " + name_ + " 2>/dev/null").c_str()) == 0 &&
            std::system(("ip -n " + name_ + " link set lo up").c_str()) == 0;
  }
  ~Namespace() {
    if (made_) {
      [[maybe_unused]] int rc = std::system(("ip netns del " + name_ + " 2>/dev/null").c_str());
    }
  }
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  [[nodiscard]] bool made() const { return made_; }
  [[nodiscard]] std::string path() const { return "/run/netns/" + name_; }

 private:
  std::string name_;
  bool made_ = false;
};

// A child process, ended by its pid when the test is done with it.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status once the process has ended within bound.
  std::optional<int> wait_exit(std::chrono::milliseconds bound) {
    if (status_) {
      return status_;
    }
    wait_for(
        [&] {
          int s = 0;
          if (::waitpid(pid_, &s, WNOHANG) == pid_) {
            status_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
          }
          return status_.has_value();
        },
        bound);
    return status_;
  }

  void stop() {
    if (pid_ <= 0 || status_) {
      return;
    }
    ::kill(pid_, SIGTERM);
    if (!wait_exit(5s)) {
      ::kill(pid_, SIGKILL);
      wait_exit(5s);
    }
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
  std::optional<int> status_;
};

// Enters the namespace (and, for a program, a private mount namespace in
// which the system bus is out of reach, so that nothing talks to daemons of
// the real network); returns false on failure. Runs in a forked child.
bool enter(const std::string& netns, bool hide_system_bus) {
  const int fd = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    return false;
  }
  ::close(fd);
  if (hide_system_bus) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return false;
    }
    ::mount("tmpfs", "/run/dbus", "tmpfs", 0, nullptr);
  }
  return true;
}

// A child that dies with this process, entered into the namespace (the system
// bus hidden when hide_system_bus): its pid in the parent (-1 when fork
// failed), 0 in the child. A child that cannot get there exits with failed.
pid_t fork_into(const std::string& netns, bool hide_system_bus, int failed) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) {
    return pid;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent || !enter(netns, hide_system_bus)) {
    ::_exit(failed);
  }
  return 0;
}

// Holds UDP port 2405 in the namespace without address reuse until killed.
pid_t hold_port(const std::string& netns, int ready_fd) {
  if (const pid_t pid = fork_into(netns, false, 1); pid != 0) {
    return pid;
  }
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(2405);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::_exit(2);
  }
  const char ok = 'y';
  [[maybe_unused]] ssize_t n = ::write(ready_fd, &ok, 1);
  for (;;) {
    ::pause();
  }
}

// A port holder in the namespace, returned once it holds the port.
void hold_port_ready(const std::string& netns, std::optional<Child>& holder) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  holder.emplace(hold_port(netns, ready[1]));
  ::close(ready[1]);
  ::fcntl(ready[0], F_SETFL, O_NONBLOCK);
  char byte = 0;
  const bool started = wait_for([&] { return ::read(ready[0], &byte, 1) == 1; }, 5s);
  ::close(ready[0]);
  ASSERT_TRUE(started) << "the port holder did not start";
}

// Starts the program in the namespace with the given environment; its
// standard error goes to err_fd.
pid_t start_program(const std::string& netns, const std::vector<std::string>& env, int err_fd) {
  std::vector<char*> envp;
  for (const auto& e : env) {
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);
  if (const pid_t pid = fork_into(netns, true, 126); pid != 0) {
    return pid;
  }
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::dup2(err_fd, 2);
  const char* argv[] = {TOLVO_PROGRAM, nullptr};
  ::execve(TOLVO_PROGRAM, const_cast<char* const*>(argv), envp.data());
  ::_exit(127);
}

std::string read_all(int fd) {
  std::string out;
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    out.append(buf, std::size_t(n));
  }
  return out;
}

// The colour of one pixel of a PNG, as ImageMagick prints it ("srgb(r,g,b)").
std::string pixel_at(const std::string& png, int x, int y) {
  return capture("/usr/bin/convert " + png + " -format '%[pixel:p{" + std::to_string(x) + "," +
                 std::to_string(y) + "}]' info: 2>/dev/null");
}

// The environment the program gets on the private display: no session bus,
// no accessibility bus, no desktop settings.
std::vector<std::string> display_env(const std::string& display) {
  return {"PATH=/usr/bin:/bin",
          "HOME=/tmp",
          "DISPLAY=" + display,
          "NO_AT_BRIDGE=1",
          "GTK_A11Y=none",
          "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tolvo-test-bus",
          "GSETTINGS_BACKEND=memory",
          "GIO_USE_VFS=local"};
}

// Why a test of the real window cannot run here (no Xvfb, or one of tools
// missing); empty when it can.
std::string window_unavailable(std::initializer_list<const char*> tools) {
  const XServer& x = shared_xvfb();
  if (x.display.empty()) {
    return "needs Xvfb: " + x.why;
  }
  for (const char* tool : tools) {
    if (find_program(tool).empty()) {
      return std::string("needs ") + tool;
    }
  }
  return {};
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(TOLVO_PROGRAM).empty()) {
      GTEST_SKIP() << "the program is not built in this configuration";
    }
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to make network namespaces";
    }
    if (find_program("ip").empty()) {
      GTEST_SKIP() << "needs the ip tool (iproute2)";
    }
    ns_.emplace();
    if (!ns_->made()) {
      GTEST_SKIP() << "cannot make a network namespace here";
    }
  }
  std::optional<Namespace> ns_;
};

TEST_F(ProgramTest, StopsBeforeAnyWindowWhenThePresencePortIsTaken) {
  std::optional<Child> holder;
  ASSERT_NO_FATAL_FAILURE(hold_port_ready(ns_->path(), holder));

  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  // No display at all: a program that went on to make its window would fail
  // with a different line.
  Child program(start_program(ns_->path(), {"PATH=/usr/bin:/bin", "NO_AT_BRIDGE=1"}, err[1]));
  ::close(err[1]);
  const auto status = program.wait_exit(10s);
  const std::string stderr_text = read_all(err[0]);
  ::close(err[0]);
  ASSERT_TRUE(status.has_value()) << "the program did not stop";
  EXPECT_EQ(*status, 101);
  EXPECT_EQ(stderr_text, "Failed to bind UDP port 2405: Address already in use\n");
}

TEST_F(ProgramTest, OpensItsOneWindowScanning) {
  if (const std::string why = window_unavailable({"xwininfo", "xprop", "import"}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const XServer& x = shared_xvfb();
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  Child program(start_program(
      ns_->path(),
      {"PATH=/usr/bin:/bin", "HOME=/tmp", "DISPLAY=" + x.display, "NO_AT_BRIDGE=1", "GTK_A11Y=none",
       "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tolvo-test-bus", "GSETTINGS_BACKEND=memory",
       "GIO_USE_VFS=local"},
      err[1]));
  ::close(err[1]);

  // The app's top-level window: titled, 820 x 520.
  const std::regex line(
      R"re((0x[0-9a-f]+) "Corvanel Tolvo": \("corvanel-tolvo" "corvanel-tolvo"\)\s+(\d+)x(\d+))re");
  std::string id;
  std::string tree;
  const bool shown = wait_for(
      [&] {
        tree = capture("xwininfo -display " + x.display + " -root -tree 2>/dev/null");
        for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it) {
          if ((*it)[2] == "820" && (*it)[3] == "520") {
            id = (*it)[1];
            return true;
          }
        }
        return false;
      },
      30s);
  ASSERT_TRUE(shown) << tree << read_all(err[0]);
  EXPECT_FALSE(program.wait_exit(0ms).has_value()) << "the program ended";

  // GTK writes the size hints again after the window first appears: wait for the minimum.
  std::string hints;
  EXPECT_TRUE(wait_for(
      [&] {
        hints = capture("xprop -display " + x.display + " -id " + id);
        return hints.find("program specified minimum size: 640 by 360") != std::string::npos;
      },
      10s))
      << hints;
  EXPECT_EQ(hints.find("maximum size"), std::string::npos) << hints;
  EXPECT_NE(hints.find("_NET_WM_ICON(CARDINAL)"), std::string::npos) << "the window has its icon";
  EXPECT_NE(hints.find("WM_NAME(UTF8_STRING) = \"Corvanel Tolvo\""), std::string::npos) << hints;

  // The page is drawn once the purple header is on screen.
  const std::string dir = std::string(TOLVO_BINARY_DIR) + "/artifacts";
  ::mkdir(dir.c_str(), 0755);
  const std::string shot = dir + "/program_scanning.png";
  std::string pixel;
  const bool drawn = wait_for(
      [&] {
        capture("import -display " + x.display + " -window " + id + " " + shot + " 2>/dev/null");
        pixel =
            capture("/usr/bin/convert " + shot + " -format '%[pixel:p{4,4}]' info: 2>/dev/null");
        return pixel.find("89,49,150") != std::string::npos || pixel == "srgb(89,49,150)";
      },
      30s);
  EXPECT_TRUE(drawn) << "header pixel: " << pixel;

  program.stop();
  ::close(err[0]);
}

// The window of the program whose title and size the tree lists, once shown.
std::string find_window(const XServer& x, std::chrono::milliseconds bound) {
  const std::regex line(
      R"re((0x[0-9a-f]+) "Corvanel Tolvo": \("corvanel-tolvo" "corvanel-tolvo"\)\s+820x520)re");
  std::string id;
  wait_for(
      [&] {
        const std::string tree =
            capture("xwininfo -display " + x.display + " -root -tree 2>/dev/null");
        std::smatch m;
        if (std::regex_search(tree, m, line)) {
          id = m[1];
        }
        return !id.empty();
      },
      bound);
  return id;
}

// The window that has the keyboard focus ("PointerRoot" or "None" when none has).
std::string focused_window(const XServer& x) {
  const std::string info = capture("xdpyinfo -display " + x.display + " 2>/dev/null");
  std::smatch m;
  static const std::regex focus(R"re(focus:\s+(?:window\s+)?(\w+))re");
  return std::regex_search(info, m, focus) ? std::string(m[1]) : std::string();
}

// One instance per desktop session: a second start on the same session bus
// raises and focuses the running window and ends at once with status 0. It
// never binds the presence port: it runs where another program holds that
// port without address reuse, so a bind would have ended it with status 101.
TEST_F(ProgramTest, ASecondStartRaisesTheRunningWindowAndLeavesThePresencePortAlone) {
  if (const std::string why = window_unavailable({"xwininfo", "xdpyinfo", "dbus-daemon"});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  const XServer& x = shared_xvfb();
  SessionBus bus;
  ASSERT_FALSE(bus.address().empty()) << bus.why();
  std::vector<std::string> env = display_env(x.display);
  for (auto& e : env) {
    if (e.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
      e = "DBUS_SESSION_BUS_ADDRESS=" + bus.address();
    }
  }
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  Child first(start_program(ns_->path(), env, err[1]));
  ::close(err[1]);
  const std::string id = find_window(x, 30s);
  ASSERT_FALSE(id.empty()) << "the first start shows no window: " << read_all(err[0]);
  // There is no window manager: nothing has given the window the focus yet.
  ASSERT_NE(focused_window(x), id);

  Namespace elsewhere;
  ASSERT_TRUE(elsewhere.made());
  std::optional<Child> holder;
  ASSERT_NO_FATAL_FAILURE(hold_port_ready(elsewhere.path(), holder));

  int second_err[2];
  ASSERT_EQ(::pipe2(second_err, O_CLOEXEC), 0);
  Child second(start_program(elsewhere.path(), env, second_err[1]));
  ::close(second_err[1]);
  const auto status = second.wait_exit(30s);
  const std::string said = read_all(second_err[0]);
  ::close(second_err[0]);
  ASSERT_TRUE(status.has_value()) << "the second start did not end";
  EXPECT_EQ(*status, 0) << said;
  EXPECT_EQ(said, "");
  std::string focus;
  EXPECT_TRUE(wait_for(
      [&] {
        focus = focused_window(x);
        return focus == id;
      },
      10s))
      << "the focus is on " << focus << ", not on the window " << id;
  EXPECT_FALSE(first.wait_exit(0ms).has_value()) << "the first start ended";
  EXPECT_EQ(find_window(x, 0ms), id) << "still one window";
  first.stop();
  ::close(err[0]);
}

// Every file under dir, relative to it.
std::vector<std::string> files_under(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  return out;
}

// The program keeps no state: a run that shows the page leaves nothing in a
// fresh home folder and its XDG folders, and a user whose home cannot be made
// hears nothing about caches.
TEST_F(ProgramTest, KeepsNothingInAFreshHome) {
  if (const std::string why = window_unavailable({"xwininfo", "import"}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const XServer& x = shared_xvfb();
  char pattern[] = "/tmp/tolvo-fresh-home-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  const std::filesystem::path home = dir / "home";
  const std::filesystem::path xdg = dir / "xdg";
  for (const char* sub : {"config", "cache", "data", "state"}) {
    std::filesystem::create_directories(xdg / sub);
  }
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(dir / "runtime");
  ::chmod((dir / "runtime").c_str(), 0700);
  std::ofstream(dir / "not-a-folder") << "a file where a home would be\n";

  // Runs the program with env until its page is drawn and a few seconds more;
  // returns what it wrote to standard error.
  const auto run = [&](const std::vector<std::string>& env) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) {
      return std::string("no pipe");
    }
    Child program(start_program(ns_->path(), env, err[1]));
    ::close(err[1]);
    const std::string id = find_window(x, 30s);
    const std::string shot = (dir / "shot.png").string();
    const bool drawn = !id.empty() && wait_for(
                                          [&] {
                                            capture("import -display " + x.display + " -window " +
                                                    id + " " + shot + " 2>/dev/null");
                                            return pixel_at(shot, 4, 4) == "srgb(89,49,150)";
                                          },
                                          30s);
    // Running on after the first paint: whatever it would keep has been written.
    EXPECT_FALSE(program.wait_exit(3s).has_value()) << "the program ended";
    program.stop();
    std::filesystem::remove(shot);
    std::string said = read_all(err[0]);
    ::close(err[0]);
    EXPECT_TRUE(drawn) << "the page was not drawn: " << said;
    return said;
  };

  std::vector<std::string> env = display_env(x.display);
  for (auto& e : env) {
    if (e.starts_with("HOME=")) {
      e = "HOME=" + home.string();
    }
  }
  // The desktop's settings as a user has them, not the test's stand-in.
  std::erase(env, std::string("GSETTINGS_BACKEND=memory"));
  for (const auto& [name, sub] :
       std::vector<std::pair<std::string, std::string>>{{"XDG_CONFIG_HOME", "config"},
                                                        {"XDG_CACHE_HOME", "cache"},
                                                        {"XDG_DATA_HOME", "data"},
                                                        {"XDG_STATE_HOME", "state"}}) {
    env.push_back(name + "=" + (xdg / sub).string());
  }
  env.push_back("XDG_RUNTIME_DIR=" + (dir / "runtime").string());
  run(env);
  EXPECT_THAT(files_under(home), ::testing::IsEmpty()) << "written to the home folder";
  EXPECT_THAT(files_under(xdg), ::testing::UnorderedElementsAre("config", "cache", "data", "state"))
      << "written to the XDG folders";

  std::vector<std::string> homeless = display_env(x.display);
  for (auto& e : homeless) {
    if (e.starts_with("HOME=")) {
      e = "HOME=" + (dir / "not-a-folder").string();
    }
  }
  const std::string said = run(homeless);
  EXPECT_EQ(said.find("cache"), std::string::npos) << said;
  EXPECT_EQ(said.find("Failed to create"), std::string::npos) << said;

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The whole road on a private network: the program in one namespace, a
// simulated board in another, joined by a bridge that leads nowhere else. The
// board answers the probe and its system state; the window lists it.
TEST(ProgramLab, ListsABoardOfThePrivateNetwork) {
  if (std::string(TOLVO_PROGRAM).empty()) {
    GTEST_SKIP() << "the program is not built in this configuration";
  }
  const auto check = lab_available();
  if (!check.ok) {
    GTEST_SKIP() << "lab not available: " << check.why;
  }
  if (const std::string why = window_unavailable({"xwininfo", "import", "unshare"}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const XServer& x = shared_xvfb();
  Lab lab("app");
  auto bridge = lab.add_bridge();
  ASSERT_TRUE(bridge) << bridge.error();
  auto app_ns = lab.add_namespace();
  ASSERT_TRUE(app_ns) << app_ns.error();
  ASSERT_TRUE(lab.attach(*bridge, *app_ns, "eth0", "10.77.3.1/24"));
  ASSERT_TRUE(lab.default_route(*app_ns, "eth0"));
  auto board_ns = lab.add_namespace();
  ASSERT_TRUE(board_ns) << board_ns.error();
  ASSERT_TRUE(lab.attach(*bridge, *board_ns, "eth0", "10.77.3.2/24"));

  const auto dir =
      std::filesystem::temp_directory_path() / ("tolvo-app-lab-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string config = (dir / "boards.json").string();
  std::ofstream(config) << nlohmann::json{
      {"presence_port", 2405},
      {"boards",
       {{{"name", "lab-1"},
         {"board_type", "Gorlen X2"},
         {"board_model", "Gorlen X2"},
         {"firmware", "2.4.0"},
         {"ip", "10.77.3.2"},
         {"mac", "00:1a:2b:3c:4d:5e"},
         {"presence", true},
         {"http", true},
         {"http_port", 80},
         {"uptime", 7200},
         {"frame_rate", 29.97},
         {"network", {{"ethernet", {{"connected", true}, {"ip_address", "10.77.3.2"}}}}},
         {"ota",
          {{"current_firmware_version", "2.4.0"},
           {"available_firmware_version",
            "2.5.0"}}}}}}}.dump();
  auto sim = lab.spawn(*board_ns, {TOLVO_BOARD_SIM, "--config", config});
  ASSERT_TRUE(sim) << sim.error();
  ASSERT_TRUE((*sim)->wait_for_line("ready", 5s)) << "board-sim did not start";

  // The program, with the system bus hidden by a private mount namespace.
  std::string command = "mount -t tmpfs none /run/dbus && exec env -i";
  for (const auto& e : display_env(x.display)) {
    command += " '" + e + "'";
  }
  command += std::string(" ") + TOLVO_PROGRAM;
  auto program = lab.spawn(*app_ns, {"unshare", "-m", "sh", "-c", command});
  ASSERT_TRUE(program) << program.error();

  const std::regex line(
      R"re((0x[0-9a-f]+) "Corvanel Tolvo": \("corvanel-tolvo" "corvanel-tolvo"\)\s+820x520)re");
  std::string id;
  ASSERT_TRUE(wait_for(
      [&] {
        const std::string tree =
            capture("xwininfo -display " + x.display + " -root -tree 2>/dev/null");
        std::smatch m;
        if (std::regex_search(tree, m, line)) {
          id = m[1];
        }
        return !id.empty();
      },
      30s))
      << "no window";

  // Listed: the table's purple head row is drawn below the toolbar (sampled at its
  // right end, clear of the selection box and the column texts).
  const std::string artifacts = std::string(TOLVO_BINARY_DIR) + "/artifacts";
  ::mkdir(artifacts.c_str(), 0755);
  const std::string shot = artifacts + "/program_board_listed.png";
  std::string pixel;
  const bool listed = wait_for(
      [&] {
        capture("import -display " + x.display + " -window " + id + " " + shot + " 2>/dev/null");
        pixel = pixel_at(shot, 790, 124);
        return pixel == "srgb(89,49,150)";
      },
      30s);
  EXPECT_TRUE(listed) << "table head pixel: " << pixel;
  lab.teardown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace tolvo::test
