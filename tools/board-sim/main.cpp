// board-sim: plays one or many Corvanel boards from one JSON configuration.
//   board-sim --config FILE [--events]
// Prints "ready" once every listener is up, re-reads FILE on SIGHUP (then
// prints "reloaded"), and with --events one line per probe, start request,
// WebSocket and update step.
#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "config.hpp"
#include "sim.hpp"

namespace {

int usage() {
  std::cerr << "usage: board-sim --config FILE [--events]\n";
  return 2;
}

void say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: tests read it line by line
}

}  // namespace

int main(int argc, char** argv) {
  // HUP, INT and TERM are read from a signalfd by the loop, never caught by a
  // handler. Blocked from the first line on, one that comes early waits in the
  // kernel until the loop reads it, and no runtime that defers handlers stands
  // in between (under load ThreadSanitizer's lost a SIGTERM now and then, and
  // board-sim ran on).
  sigset_t watched;
  sigemptyset(&watched);
  for (int signo : {SIGHUP, SIGINT, SIGTERM}) {
    sigaddset(&watched, signo);
  }
  pthread_sigmask(SIG_BLOCK, &watched, nullptr);

  std::string path;
  bool events = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--config" && i + 1 < argc) {
      path = argv[++i];
    } else if (arg == "--events") {
      events = true;
    } else {
      return usage();
    }
  }
  if (path.empty()) {
    return usage();
  }
  std::signal(SIGPIPE, SIG_IGN);

  auto loaded = board_sim::load_config(path);
  if (!loaded.config) {
    std::cerr << "board-sim: " << path << ": " << loaded.error << "\n";
    return 1;
  }

  boost::asio::io_context io;
  board_sim::Log log;
  if (events) {
    // Each event line ends with " t=" and the milliseconds since the start, so
    // a test can tell the cadence of what the board saw, and " mono=" and the
    // machine's monotonic clock in milliseconds, so that it can lay the
    // board's events beside its own observations.
    const auto started = std::chrono::steady_clock::now();
    log = [started](const std::string& line) {
      const auto now = std::chrono::steady_clock::now();
      using std::chrono::duration_cast;
      using std::chrono::milliseconds;
      say(line + " t=" + std::to_string(duration_cast<milliseconds>(now - started).count()) +
          " mono=" + std::to_string(duration_cast<milliseconds>(now.time_since_epoch()).count()));
    };
  }
  board_sim::Simulator sim(io.get_executor(), log);
  if (auto err = sim.apply(*loaded.config); !err.empty()) {
    std::cerr << "board-sim: " << err << "\n";
    return 1;
  }

  const int signal_fd = signalfd(-1, &watched, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::cerr << "board-sim: signalfd: " << std::strerror(errno) << "\n";
    return 1;
  }
  boost::asio::posix::stream_descriptor signals(io, signal_fd);
  signalfd_siginfo info{};
  std::function<void()> next_signal = [&] {
    signals.async_read_some(boost::asio::buffer(&info, sizeof info),
                            [&](const boost::system::error_code& ec, std::size_t n) {
                              if (ec || n != sizeof info) {
                                return;
                              }
                              if (info.ssi_signo != SIGHUP) {
                                sim.stop();
                                io.stop();
                                return;
                              }
                              auto next = board_sim::load_config(path);
                              if (!next.config) {
                                std::cerr << "board-sim: reload of " << path
                                          << " failed: " << next.error << "\n";
                              } else if (auto err = sim.apply(*next.config); !err.empty()) {
                                std::cerr << "board-sim: reload: " << err << "\n";
                              }
                              say("reloaded");
                              next_signal();
                            });
  };
  next_signal();

  say("ready");
  io.run();
  return 0;
}
