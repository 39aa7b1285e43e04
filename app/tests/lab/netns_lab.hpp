// Network namespaces for the discovery labs: every multicast and capture stays
// inside namespaces that the test creates here and removes on every exit path.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

extern char** environ;

namespace tolvo::lab {

using namespace std::chrono_literals;

// This test process's pid, in the names of its namespaces and interfaces
// (interface names have at most 15 characters).
inline std::string tag() {
  return std::to_string(::getpid());
}

inline bool sh(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// Namespaces "tvl<pid>-..." (and their /etc/netns files) left behind by test
// processes that no longer run, for instance after a crash or a time-out kill.
inline void remove_leftovers() {
  FILE* list = ::popen("ip netns list 2>/dev/null", "r");
  if (list == nullptr) {
    return;
  }
  std::vector<std::string> stale;
  char line[256];
  while (std::fgets(line, sizeof line, list) != nullptr) {
    const std::string name = std::string(line).substr(0, std::string(line).find_first_of(" \n"));
    const auto dash = name.find('-');
    if (!name.starts_with("tvl") || dash == std::string::npos || dash <= 3 ||
        name.find_first_not_of("0123456789", 3) != dash) {
      continue;
    }
    const pid_t owner = static_cast<pid_t>(std::stol(name.substr(3, dash - 3)));
    if (owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH) {
      stale.push_back(name);
    }
  }
  ::pclose(list);
  for (const std::string& name : stale) {
    sh("ip netns del " + name + " 2>/dev/null");
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path("/etc/netns") / name, ec);
  }
}

// Empty when labs can run here; otherwise why not.
inline std::string lab_unavailable() {
  if (::geteuid() != 0) {
    return "needs root for network namespaces";
  }
  remove_leftovers();
  const std::string probe = "tvl" + tag() + "-probe";
  if (!sh("ip netns add " + probe + " 2>/dev/null")) {
    return "cannot create network namespaces (ip netns add failed)";
  }
  sh("ip netns del " + probe);
  return {};
}

// Joins the calling thread to a namespace; threads it starts inherit it.
inline bool enter_netns(const std::string& name) {
  const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

// Namespaces, and files under /etc/netns, removed in reverse order of creation.
class Lab {
 public:
  Lab() = default;
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;
  ~Lab() {
    for (const auto& file : pid_files_) {
      std::ifstream in(file);
      pid_t pid = 0;
      if (in >> pid && pid > 0) {
        ::kill(pid, SIGTERM);
        if (!test::wait_for([&] { return ::kill(pid, 0) != 0; }, 3s)) {
          ::kill(pid, SIGKILL);
        }
      }
    }
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
      stop(*it);
    }
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
      sh("ip netns del " + *it + " 2>/dev/null");
    }
    for (const auto& dir : etc_dirs_) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    if (!etc_dirs_.empty()) {
      ::rmdir("/etc/netns");  // only when nobody else keeps anything there
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  [[nodiscard]] bool add_namespace(const std::string& name) {
    if (!sh("ip netns add " + name)) {
      return false;
    }
    namespaces_.push_back(name);
    return sh("ip -n " + name + " link set lo up");
  }

  // The directory /etc/netns/NS/avahi, which `ip netns exec NS` shows as /etc/avahi.
  std::filesystem::path etc_avahi(const std::string& ns) {
    const std::filesystem::path dir = std::filesystem::path("/etc/netns") / ns;
    std::filesystem::create_directories(dir / "avahi" / "services");
    etc_dirs_.push_back(dir);
    return dir / "avahi";
  }

  // A scratch directory for configuration and logs of this lab.
  const std::filesystem::path& dir() {
    if (dir_.empty()) {
      char templ[] = "/tmp/tolvo-lab-XXXXXX";
      dir_ = ::mkdtemp(templ);
    }
    return dir_;
  }

  // Starts argv with stdout and stderr in log; returns its pid, which the lab
  // ends on teardown.
  pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      return -1;
    }
    processes_.push_back(pid);
    return pid;
  }

  // A process started from a pid file (a child of something spawned above).
  void adopt_pid_file(const std::filesystem::path& file) { pid_files_.push_back(file); }

 private:
  static void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    const bool ended = test::wait_for([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 3s);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  std::vector<std::string> namespaces_;
  std::vector<std::filesystem::path> etc_dirs_;
  std::vector<pid_t> processes_;
  std::vector<std::filesystem::path> pid_files_;
  std::filesystem::path dir_;
};

// A one-answer HTTP server on ADDRESS:80 inside a namespace: every request
// gets the same status and body. Ends with the object.
class HttpServer {
 public:
  HttpServer(std::string ns, std::string address, int status, std::string body)
      : thread_([this, ns = std::move(ns), address = std::move(address), status,
                 body = std::move(body)] { serve(ns, address, status, body); }) {
    test::wait_for([&] { return ready_.load() != 0; }, 5s);
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer() {
    stop_ = true;
    thread_.join();
  }
  [[nodiscard]] bool listening() const { return ready_.load() == 1; }
  [[nodiscard]] int requests() const { return requests_.load(); }

 private:
  void serve(const std::string& ns, const std::string& address, int status,
             const std::string& body) {
    const int fd = enter_netns(ns) ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(80);
    const int one = 1;
    if (fd < 0 || ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
      ready_ = -1;
      if (fd >= 0) {
        ::close(fd);
      }
      return;
    }
    ready_ = 1;
    const std::string reply =
        "HTTP/1.1 " + std::to_string(status) +
        " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        continue;
      }
      const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        continue;
      }
      std::string request;
      char buf[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd c{conn, POLLIN, 0};
        if (::poll(&c, 1, 1000) <= 0) {
          break;
        }
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) {
          break;
        }
        request.append(buf, static_cast<std::size_t>(n));
      }
      ++requests_;
      (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(conn, SHUT_WR);
      ::close(conn);
    }
    ::close(fd);
  }

  std::atomic<int> ready_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// What a board answers at /system_state.
inline std::string board_state_json(const std::string& ip) {
  return R"({"board_model":"Gorlen X2","uptime":3600,"frame_rate":29.97,)"
         R"("network":{"ethernet":{"connected":true,"ip_address":")" +
         ip +
         R"("}},"ota":{"updatable":[{"current_firmware_version":"2.4.0",)"
         R"("available_firmware_version":"2.4.0"}]}})";
}

}  // namespace tolvo::lab
