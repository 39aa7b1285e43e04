// The floor under the backend's CPU figure: the requests the program makes to
// its boards, made as plainly as a client can. Every round it reads
// /system_state from the boards, a fresh connection each time, a bounded
// number at once, and parses each body; every probe period it broadcasts one
// presence probe and reads the announcements. No registry, no page, no events.
//
//   perf-floor --targets FILE --rate R [--round-ms 10000] [--parallel 32]
//              [--probe-ms 20000] [--seconds 60] [--timeout-ms 750]
//
// FILE holds one board address a line; R is requests a second, spread over
// rounds. Broadcasts, so it runs only inside a lab network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lldp_sender.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Options {
  std::string targets;
  double rate = 0;
  milliseconds round{10'000};
  std::size_t parallel = 32;
  milliseconds probe{20'000};
  milliseconds run{60'000};
  milliseconds timeout{750};
  std::uint16_t port = 80;
  std::uint16_t presence_port = 2405;
};

// requests counts from the moment a socket exists, so a connect that fails at once is included;
// answered counts just the replies that parse() accepts.
struct Counts {
  std::uint64_t requests = 0;
  std::uint64_t answered = 0;
  std::uint64_t announcements = 0;
};

// One HTTP exchange. reply has two uses: until sent is true it holds the request text to go out,
// afterwards the bytes received. The deadline covers the whole exchange, connecting included.
struct Request {
  int fd = -1;
  bool sent = false;
  std::string reply;
  Clock::time_point deadline;
};

// A single-threaded epoll loop over one UDP socket and the open HTTP connections. Addresses wait
// in queue_ until a slot is free, open() moves them into requests_, step() carries them on, and
// finish() is the one way out of that map.
class Floor {
 public:
  Floor(Options options, std::vector<in_addr> targets)
      : options_(std::move(options)), targets_(std::move(targets)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int yes = 1;
    (void)::setsockopt(udp_, SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes);
    // Asks for 4 MiB, so that a burst of announcements can wait while the loop handles HTTP; the
    // kernel may grant less.
    const int buffer = 4 << 20;
    (void)::setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    watch(udp_, EPOLLIN);
  }

  // Once the run time is over no probe or round begins, but the loop goes on until the requests in
  // flight have finished or timed out.
  Counts run() {
    const auto start = Clock::now();
    const auto end = start + options_.run;
    auto next_round = start;
    auto next_probe = start;
    // Rate times round length: 50 a second over 10000 ms gives 500. The result is rounded, so 0.04
    // a second gives 0.4 and thus no request, and the default rate of 0 leaves only the probes.
    const auto per_round = static_cast<std::size_t>(
        std::llround(options_.rate * static_cast<double>(options_.round.count()) / 1000.0));
    std::size_t cursor = 0;
    std::array<epoll_event, 64> ready{};
    while (Clock::now() < end || !requests_.empty()) {
      const auto now = Clock::now();
      if (now >= next_probe && now < end) {
        probe();
        // Advancing from the planned time, not from now, keeps a late pass from shifting the later
        // ones.
        next_probe += options_.probe;
      }
      if (now >= next_round && now < end) {
        for (std::size_t i = 0; i < per_round && !targets_.empty(); ++i) {
          // The cursor runs on across rounds: with 3 targets and 500 requests a round, the second
          // round starts at index 500 % 3 = 2, which spreads the load evenly.
          queue_.push_back(targets_[cursor++ % targets_.size()]);
        }
        next_round += options_.round;
      }
      while (requests_.size() < options_.parallel && !queue_.empty()) {
        open(queue_.front());
        queue_.pop_front();
      }
      expire(now);
      // Request deadlines are not among these times; the 50 ms cap is what gets them checked, so a
      // 750 ms timeout may be noticed some 50 ms late.
      const auto wake = std::min({next_probe, next_round, end, now + milliseconds(50)});
      // A wake time already past gives a negative difference, which epoll_wait could take as
      // waiting without limit; it is raised to 0.
      const int wait_ms = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::duration_cast<milliseconds>(wake - Clock::now()).count()));
      const int n = ::epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), wait_ms);
      // New connections are opened only before the wait. A descriptor closed while this batch is
      // handled is therefore not reused within it, and no stale event can reach another request.
      for (int i = 0; i < n; ++i) {
        const int fd = ready[static_cast<std::size_t>(i)].data.fd;
        if (fd == udp_) {
          read_announcements();
        } else {
          step(fd);
        }
      }
    }
    return counts_;
  }

 private:
  void watch(int fd, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    (void)::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }

  void probe() {
    // "CORVANEL", version 1, type 0x1006, little-endian.
    const std::array<std::uint8_t, 16> probe{'C', 'O', 'R', 'V', 'A',  'N',  'E', 'L',
                                             1,   0,   0,   0,   0x06, 0x10, 0,   0};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(options_.presence_port);
    // The limited broadcast address needs the SO_BROADCAST set in the constructor. The first send
    // also gives the socket its local port, to which the boards answer.
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    (void)::sendto(udp_, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
  }

  void read_announcements() {
    std::array<std::uint8_t, 1024> buffer{};
    // Reads until the non-blocking socket has nothing left. Length and magic alone mark an
    // announcement; the type field is not looked at.
    for (;;) {
      const ssize_t n = ::recv(udp_, buffer.data(), buffer.size(), 0);
      if (n < 0) {
        return;
      }
      if (n >= 137 && std::memcmp(buffer.data(), "CORVANEL", 8) == 0) {
        ++counts_.announcements;
      }
    }
  }

  void open(in_addr address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return;
    }
    ++counts_.requests;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(options_.port);
    to.sin_addr = address;
    // EINPROGRESS is the normal outcome for a non-blocking connect; the result comes later, as the
    // first event step() sees.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      return;
    }
    Request& r = requests_[fd];
    r.fd = fd;
    r.deadline = Clock::now() + options_.timeout;
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, host, sizeof host);
    r.reply = std::string("GET /system_state HTTP/1.1\r\nHost: ") + host +
              "\r\nConnection: close\r\n\r\n";
    watch(fd, EPOLLOUT | EPOLLIN);
  }

  // Handles one event of one connection. The first one tells that the connect has settled, and the
  // request goes out then; later ones bring the reply.
  void step(int fd) {
    auto it = requests_.find(fd);
    if (it == requests_.end()) {
      return;
    }
    Request& r = it->second;
    if (!r.sent) {
      int error = 0;
      socklen_t len = sizeof error;
      (void)::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
      // The request is short and must go out in one send; a partial one counts as a failure, as
      // there is no state for the remainder.
      if (error != 0 || ::send(fd, r.reply.data(), r.reply.size(), MSG_NOSIGNAL) !=
                            static_cast<ssize_t>(r.reply.size())) {
        finish(it, false);
        return;
      }
      r.sent = true;
      r.reply.clear();
      epoll_event ev{};
      // A connected socket is nearly always writable, so leaving EPOLLOUT on would wake the loop
      // without pause. Reply bytes that are already there are still reported, since the watch is
      // level-triggered.
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      (void)::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
      return;
    }
    std::array<char, 4096> buffer{};
    for (;;) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        r.reply.append(buffer.data(), static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        // The request asked for Connection: close, so the end of the stream marks the end of the
        // reply. parse() runs before finish() erases the entry that owns the text.
        finish(it, parse(r.reply));
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        finish(it, false);
      }
      return;
    }
  }

  static bool parse(std::string_view reply) {
    const auto body = reply.find("\r\n\r\n");
    if (body == std::string_view::npos || !reply.starts_with("HTTP/1.1 200")) {
      return false;
    }
    // With exceptions off, malformed or empty JSON yields a discarded value, which is no object
    // and so fails the next test.
    const auto doc = nlohmann::json::parse(reply.substr(body + 4), nullptr, false);
    return doc.is_object() && doc.contains("board_model");
  }

  // Closing the descriptor also takes it out of the epoll set. The iterator and any reference to
  // its Request are invalid afterwards, so callers must not touch them again.
  void finish(std::unordered_map<int, Request>::iterator it, bool ok) {
    counts_.answered += ok ? 1 : 0;
    ::close(it->first);
    requests_.erase(it);
  }

  void expire(Clock::time_point now) {
    for (auto it = requests_.begin(); it != requests_.end();) {
      // The loop steps on before finish() erases the entry; erasing from an unordered_map leaves
      // the other iterators valid.
      auto here = it++;
      if (now >= here->second.deadline) {
        finish(here, false);
      }
    }
  }

  Options options_;
  std::vector<in_addr> targets_;
  int epoll_ = -1;
  int udp_ = -1;
  std::deque<in_addr> queue_;
  std::unordered_map<int, Request> requests_;
  Counts counts_;
};

// Reads key and value in pairs; a repeated key takes the last value. The number conversions throw
// on text that is no number, which main() catches.
bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--targets") {
      o.targets = value;
    } else if (key == "--rate") {
      o.rate = std::stod(value);
    } else if (key == "--round-ms") {
      o.round = milliseconds(std::stoll(value));
    } else if (key == "--parallel") {
      o.parallel = std::stoul(value);
    } else if (key == "--probe-ms") {
      o.probe = milliseconds(std::stoll(value));
    } else if (key == "--seconds") {
      o.run = milliseconds(std::stoll(value) * 1000);
    } else if (key == "--timeout-ms") {
      o.timeout = milliseconds(std::stoll(value));
    } else {
      return false;
    }
  }
  // An even argc means a key without a value, which the loop passed over. A period of 0 would
  // leave its round or probe due on each pass, and a parallel of 0 would open nothing.
  return argc % 2 == 1 && !o.targets.empty() && o.parallel > 0 && o.round.count() > 0 &&
         o.probe.count() > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    if (!parse_options(argc, argv, options)) {
      std::cerr << "usage: perf-floor --targets FILE --rate R [--round-ms MS] [--parallel N]"
                   " [--probe-ms MS] [--seconds S] [--timeout-ms MS]\n";
      return 2;
    }
  } catch (const std::exception&) {
    std::cerr << "perf-floor: a number was expected\n";
    return 2;
  }
  // The same rule as board-sim's LLDP: only inside a lab namespace.
  if (!board_sim::in_private_netns()) {
    std::cerr << "perf-floor: refusing to broadcast outside a lab network namespace\n";
    return 2;
  }
  std::vector<in_addr> targets;
  std::ifstream file(options.targets);
  for (std::string line; std::getline(file, line);) {
    in_addr a{};
    // A line that is not exactly an IPv4 address, a blank one included, is skipped. A file that
    // cannot be opened gives no lines and ends in the same error as an empty one.
    if (::inet_pton(AF_INET, line.c_str(), &a) == 1) {
      targets.push_back(a);
    }
  }
  if (targets.empty()) {
    std::cerr << "perf-floor: no address in " << options.targets << "\n";
    return 2;
  }
  std::cout << "ready" << std::endl;
  const Counts c = Floor(options, std::move(targets)).run();
  std::cout << "requests " << c.requests << " answered " << c.answered << " announcements "
            << c.announcements << std::endl;
  return 0;
}
