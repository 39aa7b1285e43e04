// Memory soak of the backend without the window: the discovery loop, the real
// enrichment and many simulated boards on loopback, with an event sink that
// drops what it is given. Prints the process's resident memory and what the
// allocator holds over time, so that growth can be told apart as blocks still
// in use (a leak) or memory the allocator keeps for reuse.
//
//   tolvo_core_soak [--boards 250] [--seconds 120] [--scale 0.05] [--threads 0]
//                   [--every 10] [--handoff 0|1] [--net 127.78]
//
// Needs root (the boards listen on port 80 of 127.78.x.y). mDNS and LLDP stay
// off: nothing leaves loopback.
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_handle.hpp"
#include "discovery/gorlen_network/socket.hpp"
#include "discovery/loop.hpp"
#include "discovery/seams.hpp"
#include "discovery/signals.hpp"
#include "lab.hpp"
#include "net/asio.hpp"
#include "registry/registry.hpp"
#include "schedule.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  int boards = 250;
  int seconds = 120;
  double scale = 0.05;
  unsigned threads = 0;
  int every = 10;
  bool handoff = false;
  std::string net = "127.78";
};

// Counts what would have gone to the page, keeps nothing. With hand-off, each
// text is freed on a thread of its own, as the window frees it on the main
// thread after a worker built it.
class DroppingSink : public tolvo::EventSink {
 public:
  explicit DroppingSink(bool handoff) {
    if (handoff) {
      consumer_ = std::thread([this] { consume(); });
    }
  }
  ~DroppingSink() override {
    if (consumer_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        closed_ = true;
      }
      changed_.notify_one();
      consumer_.join();
    }
  }
  void emit(std::string_view, std::string json) override {
    events_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(json.size(), std::memory_order_relaxed);
    if (consumer_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(json));
      }
      changed_.notify_one();
    }
  }
  std::uint64_t events() const { return events_.load(); }
  std::uint64_t bytes() const { return bytes_.load(); }

 private:
  void consume() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) {
        return;
      }
      std::deque<std::string> batch;
      batch.swap(queue_);
      lock.unlock();
      batch.clear();
      lock.lock();
    }
  }

  std::atomic<std::uint64_t> events_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  std::thread consumer_;
};

struct Sample {
  double t = 0;
  long rss_kib = 0;
  long anon_kib = 0;
  std::size_t in_use = 0;    // blocks handed out (arenas and mmapped)
  std::size_t retained = 0;  // free space the arenas keep
};

long status_kib(const std::string& text, std::string_view key) {
  const auto at = text.find(key);
  return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

Sample sample(Clock::time_point start) {
  std::ifstream in("/proc/self/status");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const struct mallinfo2 mi = mallinfo2();
  return {std::chrono::duration<double>(Clock::now() - start).count(), status_kib(text, "VmRSS:"),
          status_kib(text, "RssAnon:"), mi.uordblks + mi.hblkhd, mi.fordblks};
}

std::string board_ip(const Options& o, int i) {
  const int n = i + 256 + 1;  // from NET.1.1 on
  return o.net + "." + std::to_string(n / 256) + "." + std::to_string(n % 256);
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--boards") {
      o.boards = std::atoi(value);
    } else if (key == "--seconds") {
      o.seconds = std::atoi(value);
    } else if (key == "--scale") {
      o.scale = std::atof(value);
    } else if (key == "--threads") {
      o.threads = static_cast<unsigned>(std::atoi(value));
    } else if (key == "--every") {
      o.every = std::max(1, std::atoi(value));
    } else if (key == "--handoff") {
      o.handoff = std::string_view(value) == "1";
    } else if (key == "--net") {
      o.net = value;
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && o.boards > 0 && o.boards < 60000 && o.seconds > 0 && o.scale > 0;
}

// The loop's presence and real enrichment; mDNS and LLDP left out.
class PresenceAndEnrichment final : public tolvo::discovery::LoopMediator {
 public:
  explicit PresenceAndEnrichment(tolvo::AppHandle app) : real_(create(std::move(app))) {}
  asio::awaitable<void> enrich_all(tolvo::registry::SharedRegistry registry) override {
    return real_->enrich_all(std::move(registry));
  }
  void spawn_enrich_board(tolvo::registry::SharedRegistry registry, std::string key) override {
    real_->spawn_enrich_board(std::move(registry), std::move(key));
  }

 private:
  std::shared_ptr<LoopMediator> real_;
};

void print(const Sample& s, const DroppingSink& sink, std::size_t boards) {
  std::printf(
      "%7.1f s  rss %7.1f MiB  anon %7.1f MiB  in use %7.1f MiB  retained %7.1f MiB"
      "  boards %4zu  events %8llu (%llu MiB)\n",
      s.t, double(s.rss_kib) / 1024, double(s.anon_kib) / 1024, double(s.in_use) / 1048576,
      double(s.retained) / 1048576, boards, static_cast<unsigned long long>(sink.events()),
      static_cast<unsigned long long>(sink.bytes() >> 20));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: %s [--boards N] [--seconds S] [--scale F] [--threads T] [--every S] "
                 "[--handoff 0|1] [--net A.B]\n",
                 argv[0]);
    return 2;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root: the simulated boards listen on port 80\n");
    return 2;
  }

  // The boards: one board-sim, presence on NET.0.1, HTTP on each board's address.
  const auto dir =
      std::filesystem::temp_directory_path() / ("tolvo-core-soak-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::uint16_t sim_port = static_cast<std::uint16_t>(24000 + getpid() % 1000);
  nlohmann::json boards = nlohmann::json::array();
  for (int i = 0; i < o.boards; ++i) {
    const std::string ip = board_ip(o, i);
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:78:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
    char name[32];
    std::snprintf(name, sizeof name, "board-%03d", i);
    boards.push_back({{"name", name},
                      {"board_type", "Gorlen X2"},
                      {"firmware", "2.4.0"},
                      {"ip", ip},
                      {"mac", mac},
                      {"uptime", 3600},
                      {"frame_rate", 29.97}});
  }
  const std::string presence_ip = o.net + ".0.1";
  const auto config = dir / "boards.json";
  std::ofstream(config) << nlohmann::json{
      {"presence_port", sim_port}, {"presence_bind", presence_ip}, {"boards", boards}};
  auto sim = tolvo::test::Process::start({TOLVO_BOARD_SIM, "--config", config.string()});
  if (!sim.ok() || !sim.value()->wait_for_line("ready", 20s)) {
    std::fprintf(stderr, "board-sim did not get ready%s\n",
                 sim.ok() ? "" : (": " + sim.error()).c_str());
    std::filesystem::remove_all(dir);
    return 1;
  }

  // The backend: the loop, real enrichment, mDNS and LLDP left out.
  auto socket = tolvo::gorlen_network::create_udp_socket(0);
  if (!socket.ok()) {
    std::fprintf(stderr, "presence socket: %s\n", socket.error().c_str());
    return 1;
  }
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto sink = std::make_shared<DroppingSink>(o.handoff);
  tolvo::AppHandle app;
  app.sink = sink;
  app.executor = io.get_executor();
  app.schedule = std::make_shared<const tolvo::Schedule>(tolvo::Schedule{}.scaled(o.scale));
  app.targets.probe_target = {asio::ip::make_address_v4(presence_ip), sim_port};
  app.targets.board_addresses.loopback = true;  // the simulated boards live there
  auto registry = tolvo::registry::new_registry(tolvo::registry::registry_limits(app.timing()));
  auto loop = tolvo::discovery::new_loop_io(std::move(socket).value());
  tolvo::discovery::spawn_discovery(app, std::make_shared<PresenceAndEnrichment>(app), registry,
                                    std::move(loop.sources), loop.senders);
  // As many workers as the program's task runtime.
  const unsigned threads =
      o.threads != 0 ? o.threads : std::clamp(std::thread::hardware_concurrency(), 2U, 8U);
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) {
    pool.emplace_back([&io] { io.run(); });
  }

  const auto start = Clock::now();
  std::vector<Sample> samples;
  for (int s = 0; s <= o.seconds; ++s) {
    std::this_thread::sleep_until(start + std::chrono::seconds(s));
    samples.push_back(sample(start));
    if (s % o.every == 0) {
      print(samples.back(), *sink, tolvo::registry::board_count(*registry));
    }
  }
  io.stop();
  for (auto& t : pool) {
    t.join();
  }
  (void)sim.value()->stop();
  std::filesystem::remove_all(dir);

  // Growth after the first tenth, the warm-up.
  const Sample& base = samples[samples.size() / 10];
  const Sample& last = samples.back();
  std::printf("after %.0f s: rss %+.2f MiB, in use %+.2f MiB, retained %+.2f MiB (from %.0f s)\n",
              last.t, double(last.rss_kib - base.rss_kib) / 1024,
              (double(last.in_use) - double(base.in_use)) / 1048576,
              (double(last.retained) - double(base.retained)) / 1048576, base.t);
  if (std::getenv("TOLVO_SOAK_MALLOC_INFO") != nullptr) {
    malloc_info(0, stderr);
  }
  return 0;
}
