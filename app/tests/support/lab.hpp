// A network lab for tests: private network namespaces joined by veth pairs or a
// bridge, processes run inside them, and teardown of all of it when the lab
// goes out of scope (also when the test fails). Broadcast, multicast and
// capture are only ever done inside these namespaces.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http_server.hpp"
#include "result.hpp"

namespace tolvo::test {

struct LabCheck {
  bool ok = false;
  std::string why;  // why the lab cannot run, for GTEST_SKIP()
};

// Root, the ip tool, and a namespace that can really be made and removed.
[[nodiscard]] LabCheck lab_available();

// A child process (optionally inside a namespace) whose standard output is read
// line by line. Ended by its pid (SIGTERM, then SIGKILL) when dropped.
class Process {
 public:
  // argv[0] is looked up in PATH; no shell is involved.
  [[nodiscard]] static Result<std::unique_ptr<Process>> start(const std::vector<std::string>& argv,
                                                              const std::string& netns = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Waits until a line containing text has been printed; false after bound or
  // when the process ended without printing it.
  bool wait_for_line(std::string_view text, std::chrono::milliseconds bound);
  [[nodiscard]] std::vector<std::string> lines() const;
  // Lines that begin with prefix.
  [[nodiscard]] std::vector<std::string> lines_starting(std::string_view prefix) const;
  [[nodiscard]] bool running();
  void signal(int signo) const;
  // Ends the process (SIGTERM, up to 2 s, then SIGKILL) and returns its wait status.
  int stop();

 private:
  Process() = default;
  void read_output();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// Runs a command to its end (bounded) and returns its standard output, or an
// error with its exit status and output.
[[nodiscard]] Result<std::string> run_command(
    const std::vector<std::string>& argv,
    std::chrono::milliseconds bound = std::chrono::seconds(10));

// The network lab of the tests. Its namespaces, veth pairs, bridge and
// /etc/netns files are made by scripts/lab-net, the same as for the shell
// labs, and the daemons inside a namespace are started by scripts/lab-env:
// one set of conventions (names tolvo<pid>-<tag>-<n>, leftovers of processes
// that no longer run removed, Avahi's configuration) for every lab.
class Lab {
 public:
  // Namespaces are named "tolvo<pid>-<tag>-<n>"; leftovers of dead test
  // processes are removed first.
  explicit Lab(std::string tag);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // A new namespace with its loopback up; returns its name.
  [[nodiscard]] Result<std::string> add_namespace();
  // A veth pair between two namespaces: if_a in a with addr_a, if_b in b with
  // addr_b (CIDR, e.g. "10.77.1.1/24"); both up.
  Status link(const std::string& a, const std::string& if_a, const std::string& addr_a,
              const std::string& b, const std::string& if_b, const std::string& addr_b);
  // A namespace holding the bridge br0; attach() plugs a namespace into it.
  [[nodiscard]] Result<std::string> add_bridge();
  Status attach(const std::string& bridge, const std::string& ns, const std::string& ifname,
                const std::string& addr);
  // Routes everything of ns (limited broadcast included) out of dev, which
  // leads only into the lab.
  Status default_route(const std::string& ns, const std::string& dev);
  // Runs `ip -n ns ARGS...`.
  Status ip(const std::string& ns, const std::vector<std::string>& args);
  // The avahi-daemon configuration of ns (with D-Bus for a daemon that is
  // browsed through, without for one that only publishes) on interface; with
  // a service name, a static service file publishing it as _http._tcp port 80.
  Status avahi(const std::string& ns, const std::string& host, bool dbus,
               const std::string& interface, const std::string& service = {});
  // Many hosts published by the one daemon of ns (configured with avahi()
  // first): each "ADDR NAME" line of file is NAME.local at ADDR with a service
  // NAME on it.
  Status avahi_hosts(const std::string& ns, const std::string& file);

  // A process inside ns, ended when the lab is torn down at the latest.
  [[nodiscard]] Result<Process*> spawn(const std::string& ns, const std::vector<std::string>& argv);
  // argv (or, when empty, nothing but the daemons) inside ns with a private
  // system D-Bus and/or avahi-daemon of its own (scripts/lab-env); their
  // output goes to log.
  struct Daemons {
    bool dbus = false;
    bool avahi = false;
  };
  [[nodiscard]] Result<Process*> spawn_with(const std::string& ns, Daemons daemons,
                                            const std::string& log,
                                            const std::vector<std::string>& argv = {});

  // Moves the calling thread into ns (setns). Only for threads the test owns.
  static Status enter(const std::string& ns);
  // Runs fn on a fresh thread inside ns and waits for it.
  static Status run_in(const std::string& ns, const std::function<void()>& fn);

  void teardown();

 private:
  std::string next_name();

  std::string tag_;
  int next_ = 0;
  std::vector<std::string> namespaces_;
  std::vector<std::unique_ptr<Process>> processes_;
};

// A test HTTP server whose socket is made inside ns (its thread may run
// anywhere): every request gets the answer handler gives.
[[nodiscard]] Result<std::unique_ptr<TestHttpServer>> serve_http_in(const std::string& ns,
                                                                    const std::string& address,
                                                                    std::uint16_t port,
                                                                    ServerHandler handler);

// A handler that answers every request with this status and body.
[[nodiscard]] ServerHandler answer_always(unsigned status, std::string body);

// What a simulated board answers at /system_state: a Gorlen X2 on 2.4.0 at ip.
[[nodiscard]] std::string board_state_json(const std::string& ip);

// The processes whose parent is pid (any of its threads).
[[nodiscard]] std::vector<pid_t> children_of(pid_t pid);

}  // namespace tolvo::test
