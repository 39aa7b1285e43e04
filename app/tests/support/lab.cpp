/*
 * Runs child processes with captured output and builds throwaway network labs on top of them.
 * Process forks a command and leaves its stdout to a reader thread, which shares lines_ and eof_
 * with callers under mutex_; the exit state has no lock, so running() and stop() belong on one
 * thread. run_command() makes a bounded call of this, and Lab uses it to drive the lab-net script
 * and the ip tool. Lab notes each name before creating it, and teardown() stops the processes
 * before it removes the names.
 */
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
#include <exception>
#include <fstream>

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
const std::string kLabNet = std::string(TOLVO_SOURCE_DIR) + "/scripts/lab-net";
const std::string kLabEnv = std::string(TOLVO_SOURCE_DIR) + "/scripts/lab-env";

// One step of scripts/lab-net.
Status lab_net(std::vector<std::string> args) {
  args.insert(args.begin(), kLabNet);
  auto r = run_command(args);
  if (!r) {
    return Error{r.error()};
  }
  return Ok{};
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
  // Built before the fork because the child must not allocate. The pointers lead into argv, which
  // must not change until the exec.
  std::vector<char*> cargv;
  for (auto& a : argv) {
    cargv.push_back(a.data());
  }
  cargv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both ends out of other children; one that inherited the write end would
  // hold back end of file here. The dup2() copy on stdout does not carry the flag and survives the
  // exec.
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
    // A command that reads its input sees end of file instead of taking the test's stdin. Its
    // stderr is left alone and goes where the test's goes.
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
    }
    execvp(cargv[0], cargv.data());
    // Reached only when the exec failed. _exit() skips the exit handlers and stdio buffers copied
    // from the parent, and run_command() reports the 127 as the exit status.
    _exit(127);
  }
  // The parent's copy of the write end has to go, or the reader would not see end of file when the
  // child ends.
  close(fds[1]);
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->out_fd_ = fds[0];
  // The raw pointer stays good when the unique_ptr is moved, and stop(), which the destructor
  // calls, joins the thread before the object goes.
  p->reader_ = std::thread([raw = p.get()] { raw->read_output(); });
  return p;
}

void Process::read_output() {
  std::string partial;
  char buf[4096];
  for (;;) {
    pollfd pfd{out_fd_, POLLIN, 0};
    // The 200 ms limit lets the loop look at eof_ regularly even when nothing is printed, which is
    // how stop() can end it while the pipe is still open.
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
    // Only whole lines are published: after "ab\ncd" the line "ab" is stored and "cd" waits in
    // partial for its newline.
    for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  // A last line without a newline still counts, whether the pipe ended or stop() gave up on it.
  if (!partial.empty()) {
    lines_.push_back(partial);
  }
  eof_ = true;
  changed_.notify_all();
}

bool Process::wait_for_line(std::string_view text, std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  // Starts at the first line, so text printed before the call is found too. Within one call, seen
  // spares a second look at lines already searched.
  std::size_t seen = 0;
  auto found = [&] {
    for (; seen < lines_.size(); ++seen) {
      if (lines_[seen].find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  // The wait can also end through eof_ alone, so found() decides the result. Asking it again is
  // harmless: seen stays on the matching line.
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
  // This also reaps the child, after which the kernel may reuse the pid. reaped_ therefore keeps
  // later calls from waiting for or signalling a stranger.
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
  // May be called again: a reaped process, a joined reader and a closed descriptor are each
  // skipped, and the same status is returned. The destructor relies on this after an explicit
  // stop().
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
      // Returns at once if the reader has already met end of file; otherwise it leaves up to a
      // second for remaining output. Setting eof_ then ends the reader at its next wake-up.
      changed_.wait_for(lock, 1s, [&] { return eof_; });
      eof_ = true;
    }
    reader_.join();
  }
  if (out_fd_ >= 0) {
    // Closed only after the join, since the reader polls this descriptor and its number could be
    // reused.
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
  // Asked before stop(), which ends the process and would hide that the time ran out.
  bool timed_out = p->running();
  // stop() also joins the reader, so lines() below holds the output collected up to the end.
  int status = p->stop();
  std::string out;
  for (const auto& l : p->lines()) {
    out += l + "\n";
  }
  if (timed_out) {
    return Error{joined(argv) + ": no end within the bound"};
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A command killed by a signal has no exit status and is shown as -1.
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
  if (access(kLabNet.c_str(), X_OK) != 0) {
    return {false, kLabNet + " is missing"};
  }
  // The pid keeps test processes that run at once apart, as in "tolvo4242-check". Actually making
  // a namespace shows more than the root check does, since root can still be refused.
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
  if (geteuid() == 0) {  // nobody else may remove them
    (void)lab_net({"leftovers"});
  }
}

Lab::~Lab() {
  teardown();
}

void Lab::teardown() {
  // Processes first: a namespace is only gone once nothing runs in it.
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
    (*it)->stop();
  }
  // Destroys the Process objects, so pointers handed out by spawn() are invalid from here on.
  processes_.clear();
  if (!namespaces_.empty()) {
    std::vector<std::string> args{"remove"};
    args.insert(args.end(), namespaces_.rbegin(), namespaces_.rend());
    (void)lab_net(args);
  }
  // With both lists empty, the destructor has nothing left to do after an explicit teardown().
  // next_ keeps counting, so names are not used twice in one lab.
  namespaces_.clear();
}

std::string Lab::next_name() {
  std::string name =
      std::string(kPrefix) + std::to_string(getpid()) + "-" + tag_ + "-" + std::to_string(next_++);
  // Recorded before it is made, so that a half-made one goes too.
  namespaces_.push_back(name);
  return name;
}

Result<std::string> Lab::add_namespace() {
  std::string name = next_name();
  // On failure the name stays in namespaces_, and teardown() passes it to the script as well.
  if (auto made = lab_net({"ns", name}); !made) {
    return Error{made.error()};
  }
  return name;
}

Result<std::string> Lab::add_bridge() {
  std::string name = next_name();
  if (auto made = lab_net({"bridge", name}); !made) {
    return Error{made.error()};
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
  return lab_net({"link", a, if_a, addr_a, b, if_b, addr_b});
}

Status Lab::attach(const std::string& bridge, const std::string& ns, const std::string& ifname,
                   const std::string& addr) {
  return lab_net({"attach", bridge, ns, ifname, addr});
}

Status Lab::default_route(const std::string& ns, const std::string& dev) {
  return lab_net({"route", ns, dev});
}

Status Lab::avahi(const std::string& ns, const std::string& host, bool dbus,
                  const std::string& interface, const std::string& service) {
  std::vector<std::string> args{"avahi", ns, host, dbus ? "yes" : "no", interface};
  if (!service.empty()) {
    args.push_back(service);
  }
  return lab_net(args);
}

Status Lab::avahi_hosts(const std::string& ns, const std::string& file) {
  return lab_net({"avahi-hosts", ns, file});
}

Result<Process*> Lab::spawn_with(const std::string& ns, Daemons daemons, const std::string& log,
                                 const std::vector<std::string>& argv) {
  // unshare -m gives the script a mount namespace of its own, so what it mounts there stays hidden
  // from the rest of the system.
  std::vector<std::string> all{"unshare", "-m", kLabEnv};
  if (daemons.dbus) {
    all.emplace_back("--dbus");
  }
  if (daemons.avahi) {
    all.emplace_back("--avahi");
  }
  all.insert(all.end(), {"--log", log, "--"});
  all.insert(all.end(), argv.begin(), argv.end());
  return spawn(ns, all);
}

Result<Process*> Lab::spawn(const std::string& ns, const std::vector<std::string>& argv) {
  auto p = Process::start(argv, ns);
  if (!p) {
    return Error{p.error()};
  }
  // The vector holds owning pointers, so the address returned here survives its growth and stays
  // valid until teardown().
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
  // Saved first, because close() may overwrite errno.
  int err = errno;
  close(fd);
  if (r != 0) {
    return Error{"setns " + ns + ": " + std::strerror(err)};
  }
  return Ok{};
}

Status Lab::run_in(const std::string& ns, const std::function<void()>& fn) {
  Status status = Ok{};
  // setns() moves only the calling thread, so a thread that ends afterwards leaves the caller in
  // its own namespace. fn must not throw: an exception leaving a thread function ends the whole
  // program.
  std::thread t([&] {
    status = enter(ns);
    if (status) {
      fn();
    }
  });
  t.join();
  return status;
}

Result<std::unique_ptr<TestHttpServer>> serve_http_in(const std::string& ns,
                                                      const std::string& address,
                                                      std::uint16_t port, ServerHandler handler) {
  std::unique_ptr<TestHttpServer> server;
  std::string why;
  auto entered = Lab::run_in(ns, [&] {
    try {
      // A socket belongs to the namespace it was created in, so the server goes on serving ns
      // after this thread has ended. Exceptions are caught here and carried out as text, as
      // run_in() needs.
      server = std::make_unique<TestHttpServer>(address, port, std::move(handler));
    } catch (const std::exception& e) {
      why = e.what();
    }
  });
  if (!entered) {
    return Error{entered.error()};
  }
  if (!server) {
    return Error{why};
  }
  return server;
}

ServerHandler answer_always(unsigned status, std::string body) {
  // The closure keeps its own body and copies it into each reply, so it can answer any number of
  // requests.
  return [status, body = std::move(body)](const ServerRequest&) {
    ServerReply reply;
    reply.status = status;
    reply.body = body;
    return reply;
  };
}

std::string board_state_json(const std::string& ip) {
  // ip is pasted in unescaped, so it must hold no quotes or backslashes. Current and available
  // firmware are both 2.4.0, so the answer names no newer version.
  return R"({"board_model":"Gorlen X2","uptime":3600,"frame_rate":29.97,)"
         R"("network":{"ethernet":{"connected":true,"ip_address":")" +
         ip +
         R"("}},"ota":{"updatable":[{"current_firmware_version":"2.4.0",)"
         R"("available_firmware_version":"2.4.0"}]}})";
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) {
    return out;
  }
  while (auto* e = readdir(dir)) {
    if (e->d_name[0] == '.') {
      continue;
    }
    // The kernel lists children under the thread that made them, so each thread's file is read. A
    // thread that has ended meanwhile fails to open and adds nothing.
    std::ifstream in(tasks + "/" + e->d_name + "/children");
    for (pid_t child = 0; in >> child;) {
      out.push_back(child);
    }
  }
  closedir(dir);
  return out;
}

}  // namespace tolvo::test
