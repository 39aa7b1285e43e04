#include "lab.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvo::test {
namespace {

using namespace std::chrono_literals;

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    out += (out.empty() ? "" : " ") + a;
  }
  return out;
}

constexpr std::string_view kPrefix = "tolvo";

// "tolvo<pid>-<tag>-<n>": the pid of the process that made it.
pid_t owner_of(std::string_view name) {
  if (!name.starts_with(kPrefix)) {
    return -1;
  }
  name.remove_prefix(kPrefix.size());
  pid_t pid = 0;
  std::size_t i = 0;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    pid = pid * 10 + (name[i] - '0');
  }
  if (i == 0 || i >= name.size() || name[i] != '-') {
    return -1;
  }
  return pid;
}

void remove_leftovers() {
  DIR* dir = opendir("/var/run/netns");
  if (dir == nullptr) {
    return;
  }
  std::vector<std::string> stale;
  while (auto* e = readdir(dir)) {
    pid_t owner = owner_of(e->d_name);
    if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) {
      stale.emplace_back(e->d_name);
    }
  }
  closedir(dir);
  for (const auto& ns : stale) {
    (void)run_command({"ip", "netns", "delete", ns});
  }
}

}  // namespace

// ---- Process ---------------------------------------------------------------

Result<std::unique_ptr<Process>> Process::start(const std::vector<std::string>& argv_in,
                                                const std::string& netns) {
  std::vector<std::string> argv;
  if (!netns.empty()) {
    argv = {"ip", "netns", "exec", netns};
  }
  argv.insert(argv.end(), argv_in.begin(), argv_in.end());
  if (argv.empty()) {
    return Error{"nothing to run"};
  }
  std::vector<char*> cargv;
  for (auto& a : argv) {
    cargv.push_back(a.data());
  }
  cargv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return Error{std::string("pipe: ") + std::strerror(errno)};
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return Error{std::string("fork: ") + std::strerror(errno)};
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    dup2(fds[1], STDOUT_FILENO);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
    }
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  close(fds[1]);
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->out_fd_ = fds[0];
  p->reader_ = std::thread([raw = p.get()] { raw->read_output(); });
  return p;
}

void Process::read_output() {
  std::string partial;
  char buf[4096];
  for (;;) {
    pollfd pfd{out_fd_, POLLIN, 0};
    int r = poll(&pfd, 1, 200);
    {
      std::lock_guard lock(mutex_);
      if (eof_) {
        break;  // stop() gave up on the pipe
      }
    }
    if (r <= 0) {
      continue;
    }
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    partial.append(buf, static_cast<std::size_t>(n));
    std::lock_guard lock(mutex_);
    for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  if (!partial.empty()) {
    lines_.push_back(partial);
  }
  eof_ = true;
  changed_.notify_all();
}

bool Process::wait_for_line(std::string_view text, std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  std::size_t seen = 0;
  auto found = [&] {
    for (; seen < lines_.size(); ++seen) {
      if (lines_[seen].find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  return changed_.wait_for(lock, bound, [&] { return found() || eof_; }) && found();
}

std::vector<std::string> Process::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> Process::lines_starting(std::string_view prefix) const {
  std::vector<std::string> out;
  for (auto& l : lines()) {
    if (l.starts_with(prefix)) {
      out.push_back(l);
    }
  }
  return out;
}

bool Process::running() {
  if (reaped_) {
    return false;
  }
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    status_ = status;
    return false;
  }
  return true;
}

void Process::signal(int signo) const {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, signo);
  }
}

int Process::stop() {
  if (running()) {
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    if (running()) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      reaped_ = true;
      status_ = status;
    }
  }
  if (reader_.joinable()) {
    {
      // A grandchild may still hold the pipe: wait a little, then stop reading.
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, 1s, [&] { return eof_; });
      eof_ = true;
    }
    reader_.join();
  }
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
  return status_;
}

Process::~Process() {
  stop();
}

Result<std::string> run_command(const std::vector<std::string>& argv,
                                std::chrono::milliseconds bound) {
  auto started = Process::start(argv);
  if (!started) {
    return Error{started.error()};
  }
  auto& p = *started;
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (p->running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  bool timed_out = p->running();
  int status = p->stop();
  std::string out;
  for (const auto& l : p->lines()) {
    out += l + "\n";
  }
  if (timed_out) {
    return Error{joined(argv) + ": no end within the bound"};
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error{joined(argv) + ": exit status " +
                 std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " " + out};
  }
  return out;
}

LabCheck lab_available() {
  if (geteuid() != 0) {
    return {false, "needs root to create network namespaces"};
  }
  if (access("/usr/sbin/ip", X_OK) != 0 && access("/sbin/ip", X_OK) != 0 &&
      access("/usr/bin/ip", X_OK) != 0) {
    return {false, "the ip tool (iproute2) is not installed"};
  }
  std::string probe = std::string(kPrefix) + std::to_string(getpid()) + "-check";
  auto made = run_command({"ip", "netns", "add", probe});
  if (!made) {
    return {false, "cannot create a network namespace: " + made.error()};
  }
  (void)run_command({"ip", "netns", "delete", probe});
  return {true, {}};
}

// ---- Lab -------------------------------------------------------------------

Lab::Lab(std::string tag) : tag_(std::move(tag)) {
  remove_leftovers();
}

Lab::~Lab() {
  teardown();
}

void Lab::teardown() {
  // Processes first: a namespace is only gone once nothing runs in it.
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
    (*it)->stop();
  }
  processes_.clear();
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
    (void)run_command({"ip", "netns", "delete", *it});
  }
  namespaces_.clear();
}

Result<std::string> Lab::add_namespace() {
  std::string name =
      std::string(kPrefix) + std::to_string(getpid()) + "-" + tag_ + "-" + std::to_string(next_++);
  auto made = run_command({"ip", "netns", "add", name});
  if (!made) {
    return Error{made.error()};
  }
  namespaces_.push_back(name);
  if (auto up = ip(name, {"link", "set", "lo", "up"}); !up) {
    return Error{up.error()};
  }
  return name;
}

Status Lab::ip(const std::string& ns, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip", "-n", ns};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_command(argv);
  if (!r) {
    return Error{r.error()};
  }
  return Ok{};
}

Status Lab::link(const std::string& a, const std::string& if_a, const std::string& addr_a,
                 const std::string& b, const std::string& if_b, const std::string& addr_b) {
  // Made inside a with its peer placed straight into b: nothing appears in the
  // machine's own namespace, not even for a moment.
  for (const auto& step : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {a, {"link", "add", if_a, "type", "veth", "peer", "name", if_b, "netns", b}},
           {a, {"addr", "add", addr_a, "dev", if_a}},
           {b, {"addr", "add", addr_b, "dev", if_b}},
           {a, {"link", "set", if_a, "up"}},
           {b, {"link", "set", if_b, "up"}},
       }) {
    if (auto r = ip(step.first, step.second); !r) {
      return r;
    }
  }
  return Ok{};
}

Result<std::string> Lab::add_bridge() {
  auto ns = add_namespace();
  if (!ns) {
    return ns;
  }
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", "br0", "type", "bridge"},
           {"link", "set", "br0", "up"},
       }) {
    if (auto r = ip(*ns, args); !r) {
      return Error{r.error()};
    }
  }
  return ns;
}

Status Lab::attach(const std::string& bridge, const std::string& ns, const std::string& ifname,
                   const std::string& addr) {
  std::string port = "p" + std::to_string(next_port_++);
  for (const auto& step : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {ns, {"link", "add", ifname, "type", "veth", "peer", "name", port, "netns", bridge}},
           {ns, {"addr", "add", addr, "dev", ifname}},
           {ns, {"link", "set", ifname, "up"}},
           {bridge, {"link", "set", port, "master", "br0"}},
           {bridge, {"link", "set", port, "up"}},
       }) {
    if (auto r = ip(step.first, step.second); !r) {
      return r;
    }
  }
  return Ok{};
}

Status Lab::default_route(const std::string& ns, const std::string& dev) {
  return ip(ns, {"route", "add", "default", "dev", dev});
}

Result<Process*> Lab::spawn(const std::string& ns, const std::vector<std::string>& argv) {
  auto p = Process::start(argv, ns);
  if (!p) {
    return Error{p.error()};
  }
  processes_.push_back(std::move(*p));
  return processes_.back().get();
}

Status Lab::enter(const std::string& ns) {
  std::string path = "/var/run/netns/" + ns;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Error{"open " + path + ": " + std::strerror(errno)};
  }
  int r = setns(fd, CLONE_NEWNET);
  int err = errno;
  close(fd);
  if (r != 0) {
    return Error{"setns " + ns + ": " + std::strerror(err)};
  }
  return Ok{};
}

Status Lab::run_in(const std::string& ns, const std::function<void()>& fn) {
  Status status = Ok{};
  std::thread t([&] {
    status = enter(ns);
    if (status) {
      fn();
    }
  });
  t.join();
  return status;
}

}  // namespace tolvo::test
