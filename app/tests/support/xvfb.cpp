#include "xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace tolvo::test {
namespace {

constexpr const char* kSocketDir = "/tmp/.X11-unix";

// Every X server puts its socket file in /tmp/.X11-unix, which the whole
// machine shares, while -displayfd picks the first display number whose
// abstract socket is free in the server's own network namespace. Servers
// started in different network namespaces (test processes run in namespaces
// of their own, or the labs' servers) therefore all take :0, and each one
// replaces the others' socket file and removes it when it ends. A client that
// comes in through the file — the program in a lab namespace, WebKit's
// sandboxed web process — then finds another server or none, and WebKit ends
// the program when its web process cannot open the display.
//
// As root, the calling thread (and every process and thread it starts from
// here on) gets a mount namespace of its own with a private, empty
// /tmp/.X11-unix, so the socket of the server started next is this test
// process's alone. Returns why not, or an empty string.
std::string private_socket_dir() {
  if (::geteuid() != 0) {
    return "not root";
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    return std::string("unshare: ") + std::strerror(errno);
  }
  // Nothing mounted from here on reaches the machine's mount namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    return std::string("mount --make-rslave /: ") + std::strerror(errno);
  }
  if (::mkdir(kSocketDir, 01777) != 0 && errno != EEXIST) {
    return std::string("mkdir ") + kSocketDir + ": " + std::strerror(errno);
  }
  if (::mount("tmpfs", kSocketDir, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              "mode=1777,size=1m") != 0) {
    return std::string("mount tmpfs on ") + kSocketDir + ": " + std::strerror(errno);
  }
  return {};
}

}  // namespace

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

XServer start_xvfb() {
  XServer server;
  const std::string xvfb = find_program("Xvfb");
  if (xvfb.empty()) {
    server.why = "Xvfb is not installed";
    return server;
  }
  // Once per process: a second namespace would hide the first server's socket.
  // Without it the server still runs, with its socket in the shared directory.
  static const std::string no_private_dir = private_socket_dir();
  (void)no_private_dir;
  int fds[2];
  if (::pipe(fds) != 0) {
    server.why = "pipe failed";
    return server;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    server.why = "fork failed";
    return server;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) {
      ::_exit(1);
    }
    ::close(fds[0]);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const std::string fd = std::to_string(fds[1]);
    ::execl(xvfb.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
            "1280x800x24", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (number.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) {
      break;
    }
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    number.append(buf, std::size_t(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    server.why = "Xvfb did not take a display within 10 s";
    return server;
  }
  number.erase(number.find('\n'));
  server.pid = pid;
  server.display = ":" + number;
  return server;
}

const XServer& shared_xvfb() {
  static const XServer server = start_xvfb();
  return server;
}

}  // namespace tolvo::test
