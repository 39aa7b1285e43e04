// The real program, run by a local user with capture permission granted to
// the program's own file (what an older README asked for) and with a GTK
// module of the user's choice: the module, like every code the desktop can
// inject, finds no capability and no descriptor that a started program would
// inherit, while LLDP is still heard through the capture helper, which alone
// holds cap_net_raw. And the package as a user gets it, installed for the
// members of its group only: a member hears LLDP, anyone else is told which
// group to join.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lab.hpp"
#include "lldp_lab_board.hpp"
#include "test_support.hpp"
#include "xvfb.hpp"

#ifndef TOLVO_PROGRAM
#define TOLVO_PROGRAM ""  // built without the shell: the test skips
#endif

namespace tolvo::lab {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;  // nobody
constexpr gid_t kGroup = 65534;

// What the recording module wrote about one process.
struct Record {
  std::map<std::string, std::string> fields;  // "CapEff" -> "0000000000000000", ...
  // Descriptors found open without close-on-exec, with the last scan that found each.
  std::vector<std::pair<int, std::string>> inheritable;
  int scans = 0;

  // Those still found after the given scan.
  [[nodiscard]] std::vector<std::string> inheritable_after(int scan) const {
    std::vector<std::string> out;
    for (const auto& [last, fd] : inheritable) {
      if (last > scan) {
        out.push_back(fd);
      }
    }
    return out;
  }
};

Record read_record(const fs::path& file) {
  Record r;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    std::string key = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    if (key == "Inheritable") {
      const auto space = value.find(' ');
      r.inheritable.emplace_back(std::stoi(value.substr(0, space)), value.substr(space + 1));
    } else if (key == "Scans") {
      r.scans = std::stoi(value);
    } else {
      r.fields[key] = value;
    }
  }
  return r;
}

std::string status_field(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) {
      std::string value = line.substr(key.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return {};
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string setcap_program() {
  for (const char* candidate : {"/usr/sbin/setcap", "/sbin/setcap"}) {
    if (::access(candidate, X_OK) == 0) {
      return candidate;
    }
  }
  return test::find_program("setcap");
}

class LeastPrivilege : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto check = test::lab_available(); !check.ok) {
      GTEST_SKIP() << "least-privilege lab skipped: " << check.why;
    }
    if (std::string(TOLVO_PROGRAM).empty()) {
      GTEST_SKIP() << "least-privilege lab skipped: built without the program";
    }
    setcap_ = setcap_program();
    if (setcap_.empty()) {
      GTEST_SKIP() << "least-privilege lab skipped: setcap is not installed (libcap2-bin)";
    }
    char pattern[] = "/tmp/tolvo-least-privilege-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // Copies, so that the build tree's files keep no capability.
    fs::create_directories(dir_ / "bin");
    program_ = dir_ / "bin" / "corvanel-tolvo";
    helper_ = dir_ / "bin" / "corvanel-tolvo-capture";
    fs::copy_file(TOLVO_PROGRAM, program_);
    fs::copy_file(TOLVO_CAPTURE_HELPER, helper_);
    if (!test::run_command({setcap_, "cap_net_raw,cap_net_admin+eip", program_.string()}) ||
        !test::run_command({setcap_, "cap_net_raw+ep", helper_.string()})) {
      GTEST_SKIP() << "least-privilege lab skipped: setcap failed on " << dir_
                   << " (no extended attributes there?)";
    }
    for (const char* sub : {"home", "run", "records"}) {
      fs::create_directories(dir_ / sub);
      ASSERT_EQ(::chown((dir_ / sub).c_str(), kUser, kGroup), 0);
    }
    fs::permissions(dir_ / "run", fs::perms::owner_all);

    lab_ = std::make_unique<test::Lab>("priv");
    auto made = link_.make(*lab_);
    ASSERT_TRUE(made) << made.error();
    start_display();
    if (display_.empty()) {
      GTEST_SKIP() << "least-privilege lab skipped: " << display_why_;
    }
  }

  void TearDown() override {
    stop_program();
    stop_display();
    lab_.reset();
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // The program as the local user, in the app's namespace and a mount
  // namespace of its own in which the system bus is out of reach; with a
  // clean set of descriptors and only the environment a desktop would give.
  void start_program() {
    const std::string log = (dir_ / "program.log").string();
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(log_fd, 0);
    const int ns_fd = ::open(("/run/netns/" + app_ns_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns_fd, 0);
    std::vector<std::string> env_text = {
        "HOME=" + (dir_ / "home").string(),
        "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
        "DISPLAY=" + display_,
        "NO_AT_BRIDGE=1",
        "PATH=/usr/bin:/bin",
        std::string("GTK_MODULES=") + TOLVO_RECORDING_GTK_MODULE,
        "TOLVO_RECORD_DIR=" + (dir_ / "records").string(),
    };
    std::vector<char*> env;
    for (std::string& e : env_text) {
      env.push_back(e.data());
    }
    env.push_back(nullptr);
    std::string path = program_.string();
    char* argv[] = {path.data(), nullptr};
    program_pid_ = ::fork();
    ASSERT_GE(program_pid_, 0);
    if (program_pid_ == 0) {
      // Only async-signal-safe calls from here on.
      const int null = ::open("/dev/null", O_RDONLY);
      if (::setns(ns_fd, CLONE_NEWNET) != 0 || ::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", "/run/dbus", "tmpfs", 0, nullptr) != 0 || null < 0 ||
          ::dup2(null, STDIN_FILENO) < 0 || ::dup2(log_fd, STDOUT_FILENO) < 0 ||
          ::dup2(log_fd, STDERR_FILENO) < 0) {
        ::_exit(126);
      }
      ::close_range(3, ~0U, 0);
      if (::setgroups(groups_.size(), groups_.data()) != 0 || ::setgid(kGroup) != 0 ||
          ::setuid(kUser) != 0) {
        ::_exit(126);
      }
      ::execve(argv[0], argv, env.data());
      ::_exit(127);
    }
    ::close(ns_fd);
    ::close(log_fd);
  }

  // A display of the program's own inside the app's namespace, reached there
  // through its abstract socket whatever other servers do on this machine.
  // The server ends with the thread that started it, so that thread waits.
  void start_display() {
    std::promise<test::XServer> started;
    auto ready = started.get_future();
    display_thread_ = std::thread([this, &started] {
      if (!test::Lab::enter(app_ns_)) {
        started.set_value(test::XServer{-1, "", "cannot enter the app's namespace"});
        return;
      }
      started.set_value(test::start_xvfb());
      std::unique_lock lock(display_mutex_);
      display_done_.wait(lock, [&] { return display_stop_; });
    });
    const test::XServer server = ready.get();
    xvfb_pid_ = server.pid;
    display_why_ = server.why;
    if (server.display.empty()) {
      return;
    }
    // The server lets only its own user in; the local user gets a place too.
    if (!test::run_command({"ip", "netns", "exec", app_ns_, "env", "DISPLAY=" + server.display,
                            "xhost", "+SI:localuser:nobody"})) {
      display_why_ =
          "xhost could not let the local user onto the display (is x11-xserver-utils "
          "installed?)";
      return;
    }
    display_ = server.display;
  }

  void stop_display() {
    if (xvfb_pid_ > 0) {
      ::kill(xvfb_pid_, SIGTERM);
      ::waitpid(xvfb_pid_, nullptr, 0);
      xvfb_pid_ = -1;
    }
    if (display_thread_.joinable()) {
      {
        std::lock_guard lock(display_mutex_);
        display_stop_ = true;
      }
      display_done_.notify_all();
      display_thread_.join();
    }
  }

  void stop_program() {
    if (program_pid_ <= 0) {
      return;
    }
    ::kill(program_pid_, SIGTERM);
    int status = 0;
    if (!test::wait_for([&] { return ::waitpid(program_pid_, &status, WNOHANG) != 0; }, 5s)) {
      ::kill(program_pid_, SIGKILL);
      ::waitpid(program_pid_, &status, 0);
    }
    program_pid_ = -1;
  }

  std::string setcap_;
  // The local user's groups besides its own.
  std::vector<gid_t> groups_;
  std::string display_;
  std::string display_why_;
  pid_t xvfb_pid_ = -1;
  std::thread display_thread_;
  std::mutex display_mutex_;
  std::condition_variable display_done_;
  bool display_stop_ = false;
  fs::path dir_;
  fs::path program_;
  fs::path helper_;
  std::unique_ptr<test::Lab> lab_;
  BoardLink link_;
  const std::string& app_ns_ = link_.app_ns;
  const std::string& board_ns_ = link_.board_ns;
  const std::string& board_if_ = link_.board_if;
  pid_t program_pid_ = -1;
};

TEST_F(LeastPrivilege, InjectedCodeHoldsNoCapabilityNorInheritableDescriptorAndLldpIsHeard) {
  auto served = test::serve_http_in(board_ns_, kBoardIp, 80,
                                    test::answer_always(200, test::board_state_json(kBoardIp)));
  ASSERT_TRUE(served) << served.error();
  test::TestHttpServer& board = **served;
  FrameSender frames(board_ns_, board_if_);
  start_program();
  const pid_t program = program_pid_;
  const fs::path own_record = dir_ / "records" / std::to_string(program);

  // The board is known to the program only through its LLDP frames: the
  // system-state request that follows one is the proof that it was heard.
  const bool heard = test::wait_for([&] { return !board.requests().empty(); }, 40s);
  // The helper, while it runs: only cap_net_raw, in the effective set too.
  std::string helper_caps;
  std::string helper_name;
  for (const pid_t child : test::children_of(program)) {
    if (status_field(child, "Name") == "corvanel-tolvo-" ||
        status_field(child, "Name").starts_with("corvanel-tolvo-c")) {
      helper_name = status_field(child, "Name");
      helper_caps = status_field(child, "CapEff") + " " + status_field(child, "CapPrm") + " " +
                    status_field(child, "CapInh") + " " + status_field(child, "CapAmb");
    }
  }
  // A second of scans after that, so that the sockets of the request were seen.
  // What the program had open without the flag before discovery started
  // (the web engine's own, marked at start-up) does not count.
  const int scans_then = read_record(own_record).scans;
  test::wait_for([&] { return read_record(own_record).scans >= scans_then + 10; }, 10s);
  const std::string log = read_text(dir_ / "program.log");
  int status = 0;
  const bool ended = ::waitpid(program, &status, WNOHANG) == program;
  if (ended) {
    program_pid_ = -1;
  }
  stop_program();

  ASSERT_TRUE(heard) << "no system-state request after " << frames.sent() << " LLDP frames; "
                     << (ended ? "the program ended with status " + std::to_string(status)
                               : std::string("the program ran"))
                     << ", its module record " << (fs::exists(own_record) ? "exists" : "is missing")
                     << "; the program said:\n"
                     << log;
  EXPECT_EQ(helper_caps, "0000000000002000 0000000000002000 0000000000000000 0000000000000000")
      << "the capture helper (" << helper_name << ") holds cap_net_raw alone";

  ASSERT_TRUE(fs::exists(own_record)) << "the GTK module was not loaded; the program said:\n"
                                      << log;
  const Record own = read_record(own_record);
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
    EXPECT_EQ(own.fields.at(set), "0000000000000000") << set << " of the program";
  }
  EXPECT_THAT(own.inheritable_after(scans_then), ::testing::IsEmpty())
      << "descriptors of the program that a started program would inherit";
  EXPECT_GE(own.scans, 10);

  // Every other process that loaded the module (the web view's) holds none either.
  for (const auto& entry : fs::directory_iterator(dir_ / "records")) {
    Record r = read_record(entry.path());
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
      EXPECT_EQ(r.fields[set], "0000000000000000")
          << set << " of " << r.fields["Name"] << " (" << entry.path().filename() << ")";
    }
  }
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("LLDP:")));
}

constexpr const char* kPackage = "corvanel-tolvo";
constexpr const char* kInstalledProgram = "/usr/bin/corvanel-tolvo";
constexpr const char* kInstalledHelper = "/usr/libexec/corvanel-tolvo/corvanel-tolvo-capture";
constexpr const char* kCaptureGroup = "corvanel-tolvo";

// The package of this build installed on the machine for the test's length,
// with the debconf answer "members of the group only"; removed and purged
// again at the end, whatever happened.
class InstalledPackage : public LeastPrivilege {
 protected:
  void SetUp() override {
    LeastPrivilege::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    for (const char* tool :
         {"cpack", "dpkg", "debconf-set-selections", "dpkg-reconfigure", "getcap"}) {
      if (test::find_program(tool).empty() &&
          ::access((std::string("/usr/sbin/") + tool).c_str(), X_OK) != 0) {
        GTEST_SKIP() << "package lab skipped: needs " << tool;
      }
    }
    if (test::run_command({"dpkg-query", "-W", "-f=${Status}", kPackage})) {
      GTEST_SKIP() << "package lab skipped: " << kPackage
                   << " is installed on this machine, and the test leaves it alone";
    }
    const auto packed = test::run_command(
        {"cpack", "--config", std::string(TOLVO_BINARY_DIR) + "/CPackConfig.cmake", "-B",
         (dir_ / "deb").string()},
        300s);
    ASSERT_TRUE(packed) << packed.error();
    for (const auto& entry : fs::directory_iterator(dir_ / "deb")) {
      if (entry.path().extension() == ".deb") {
        deb_ = entry.path();
      }
    }
    ASSERT_FALSE(deb_.empty()) << "cpack made no .deb";
    answer("false");
    installed_ = true;
    const auto done = dpkg({"dpkg", "-i", deb_.string()});
    ASSERT_TRUE(done) << done.error();
  }

  void TearDown() override {
    stop_program();
    if (installed_) {
      [[maybe_unused]] auto purged = dpkg({"dpkg", "--purge", kPackage});
    }
    LeastPrivilege::TearDown();
  }

  // The debconf answer to "may every local user capture?".
  void answer(const std::string& everyone) {
    const fs::path seed = dir_ / "debconf-answer";
    std::ofstream(seed) << kPackage << " corvanel-tolvo/capture-for-all-users boolean " << everyone
                        << "\n";
    const auto set = test::run_command({"debconf-set-selections", seed.string()});
    ASSERT_TRUE(set) << set.error();
  }

  static Result<std::string> dpkg(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"env", "DEBIAN_FRONTEND=noninteractive"});
    return test::run_command(argv, 300s);
  }

  // Owner, group and mode of the installed helper, and its file capabilities.
  static std::string helper_state() {
    struct stat st {};
    if (::stat(kInstalledHelper, &st) != 0) {
      return "missing";
    }
    const group* g = ::getgrgid(st.st_gid);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    auto caps = test::run_command({"getcap", kInstalledHelper});
    std::string cap = caps ? *caps : std::string();
    cap = cap.substr(cap.find(' ') == std::string::npos ? cap.size() : cap.find(' ') + 1);
    while (!cap.empty() && (cap.back() == '\n' || cap.back() == ' ')) {
      cap.pop_back();
    }
    return std::to_string(st.st_uid) + ":" + (g != nullptr ? g->gr_name : "?") + " " + mode + " " +
           cap;
  }

  // Runs the installed program as the local user until the log has text or
  // the bound runs out; returns the log.
  std::string run_until_log_says(const std::string& text, std::chrono::milliseconds bound) {
    program_ = kInstalledProgram;
    start_program();
    const fs::path log = dir_ / "program.log";
    test::wait_for([&] { return read_text(log).find(text) != std::string::npos; }, bound);
    stop_program();
    return read_text(log);
  }

  fs::path deb_;
  bool installed_ = false;
};

TEST_F(InstalledPackage, TheHelperIsForItsGroupWhoseMembersHearLldpAndOthersAreToldWhatToJoin) {
  const group* g = ::getgrnam(kCaptureGroup);
  ASSERT_NE(g, nullptr) << "the package made no group " << kCaptureGroup;
  const gid_t capture_group = g->gr_gid;
  EXPECT_LT(capture_group, 1000u) << "a system group";
  EXPECT_EQ(helper_state(), "0:corvanel-tolvo 0750 cap_net_raw=ep");

  // Not a member: LLDP is off, and the footer's reason names the group.
  groups_ = {};
  const std::string outsider = run_until_log_says("LLDP:", 30s);
  EXPECT_THAT(outsider, ::testing::HasSubstr(
                            "LLDP: capture stopped: cannot start the capture helper " +
                            std::string(kInstalledHelper) +
                            ": Permission denied; only members of the group corvanel-tolvo may "
                            "capture; join it with: sudo adduser $USER corvanel-tolvo"));

  // A member: the board that only LLDP shows is heard and asked for its state.
  auto served = test::serve_http_in(board_ns_, kBoardIp, 80,
                                    test::answer_always(200, test::board_state_json(kBoardIp)));
  ASSERT_TRUE(served) << served.error();
  FrameSender frames(board_ns_, board_if_);
  groups_ = {capture_group};
  program_ = kInstalledProgram;
  start_program();
  const bool heard = test::wait_for([&] { return !(*served)->requests().empty(); }, 40s);
  stop_program();
  const std::string member = read_text(dir_ / "program.log");
  EXPECT_TRUE(heard) << "no system-state request after " << frames.sent()
                     << " LLDP frames; the program said:\n"
                     << member;
  EXPECT_THAT(member, ::testing::Not(::testing::HasSubstr("LLDP:")));

  // dpkg-reconfigure switches to every local user, and back.
  answer("true");
  ASSERT_TRUE(dpkg({"dpkg-reconfigure", "-fnoninteractive", kPackage}));
  EXPECT_EQ(helper_state(), "0:root 0755 cap_net_raw=ep");
  answer("false");
  ASSERT_TRUE(dpkg({"dpkg-reconfigure", "-fnoninteractive", kPackage}));
  EXPECT_EQ(helper_state(), "0:corvanel-tolvo 0750 cap_net_raw=ep");

  // Removed, then purged: the files, the group and the answer go.
  ASSERT_TRUE(dpkg({"dpkg", "--remove", kPackage}));
  EXPECT_FALSE(fs::exists(kInstalledProgram));
  EXPECT_FALSE(fs::exists(kInstalledHelper));
  ASSERT_TRUE(dpkg({"dpkg", "--purge", kPackage}));
  installed_ = false;
  EXPECT_EQ(::getgrnam(kCaptureGroup), nullptr) << "the group is gone after purge";
  const auto asked = test::run_command({"debconf-show", kPackage});
  EXPECT_TRUE(!asked || asked->empty()) << *asked;
}

}  // namespace
}  // namespace tolvo::lab
