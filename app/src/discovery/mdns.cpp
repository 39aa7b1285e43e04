#include "discovery/mdns.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "board/text.hpp"
#include "enrich/enrich.hpp"
#include "net/asio.hpp"
#include "registry/events.hpp"
#include "util/channel.hpp"
#include "util/descriptors.hpp"

namespace tolvo::mdns {
namespace {

using SteadyClock = std::chrono::steady_clock;

// "_http._tcp.local." → ("_http._tcp", "local"): Avahi takes them apart.
std::pair<std::string, std::string> split_service_type(std::string_view full) {
  const std::string text = strip_trailing_dots(full);
  for (std::string_view proto : {"._tcp", "._udp"}) {
    const auto at = text.find(proto);
    if (at != std::string::npos) {
      const auto end = at + proto.size();
      std::string domain = end < text.size() ? text.substr(end + 1) : std::string("local");
      return {text.substr(0, end), domain.empty() ? std::string("local") : domain};
    }
  }
  return {text, "local"};
}

// Avahi's threaded poll and the client on it: the poll's thread runs the
// client and every callback. Teardown stops that thread before anything that
// runs on it is freed (the client first, with all it made), and frees the poll last.
class ThreadedClient {
 public:
  ThreadedClient() = default;
  ThreadedClient(const ThreadedClient&) = delete;
  ThreadedClient& operator=(const ThreadedClient&) = delete;
  ~ThreadedClient() {
    stop();
    if (poll_ != nullptr) {
      avahi_threaded_poll_free(poll_);
    }
  }

  // The poll, not yet running; false when Avahi gives none.
  bool make_poll() {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) {
      return false;
    }
    util::mark_all_close_on_exec();  // Avahi's wake-up pipe is made without the flag
    return true;
  }
  [[nodiscard]] const AvahiPoll* api() const { return avahi_threaded_poll_get(poll_); }

  // A new client on the poll; false when Avahi gives none.
  bool connect(AvahiClientFlags flags, AvahiClientCallback on_state, void* userdata) {
    int error = 0;
    client_ = avahi_client_new(api(), flags, on_state, userdata, &error);
    return client_ != nullptr;
  }
  // Frees the client and everything made on it (browsers, resolvers).
  void disconnect() {
    if (client_ != nullptr) {
      avahi_client_free(client_);
      client_ = nullptr;
    }
  }
  [[nodiscard]] AvahiClient* client() const { return client_; }

  bool start() { return avahi_threaded_poll_start(poll_) == 0; }
  // Ends the thread and frees the client; what else ran on the thread may go
  // after this. Once only: the destructor skips it when it was called.
  void stop() {
    if (poll_ == nullptr || stopped_) {
      return;
    }
    stopped_ = true;
    avahi_threaded_poll_stop(poll_);
    disconnect();
  }

  void lock() const { avahi_threaded_poll_lock(poll_); }
  void unlock() const { avahi_threaded_poll_unlock(poll_); }

 private:
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  bool stopped_ = false;
};

// The browser and resolver callbacks run on the poll's thread (which holds
// the poll's lock while it runs them) and hand events over through a channel.
// Services wait in pending_ until one of the kResolveParallel resolver slots
// is free.
class AvahiBrowser final : public Browser {
 public:
  bool open() {
    // Without AVAHI_CLIENT_NO_FAIL this fails at once when no daemon runs.
    return avahi_.make_poll() && avahi_.connect(AvahiClientFlags(0), &on_client, this) &&
           avahi_.start();
  }

  bool browse(std::string_view service_type) override {
    const auto [type, domain] = split_service_type(service_type);
    avahi_.lock();
    AvahiServiceBrowser* browser = avahi_service_browser_new(
        avahi_.client(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(), domain.c_str(),
        AvahiLookupFlags(0), &on_browse, this);
    avahi_.unlock();
    return browser != nullptr;
  }

  std::optional<BrowseEvent> try_next() override { return events_.receiver.try_receive(); }

 private:
  struct Service {
    AvahiIfIndex interface;
    AvahiProtocol protocol;
    std::string name;
    std::string type;
    std::string domain;
  };

  static void on_client(AvahiClient*, AvahiClientState, void*) {}

  static void on_browse(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                        AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                        const char* type, const char* domain, AvahiLookupResultFlags,
                        void* userdata) {
    auto* self = static_cast<AvahiBrowser*>(userdata);
    switch (event) {
      case AVAHI_BROWSER_NEW:
        self->pending_.push_back({interface, protocol, name != nullptr ? name : "",
                                  type != nullptr ? type : "", domain != nullptr ? domain : ""});
        self->resolve_more(avahi_service_browser_get_client(browser));
        break;
      case AVAHI_BROWSER_ALL_FOR_NOW:
        self->browser_all_for_now_ = true;
        self->report_if_settled();
        break;
      default:
        self->push(BrowseEvent{});
        break;
    }
  }

  void resolve_more(AvahiClient* client) {
    while (resolving_ < kResolveParallel && !pending_.empty()) {
      const Service service = std::move(pending_.front());
      pending_.pop_front();
      // Freed in on_resolve, or with the client. No TXT: only the address is used.
      if (avahi_service_resolver_new(client, service.interface, service.protocol,
                                     service.name.c_str(), service.type.c_str(),
                                     service.domain.c_str(), AVAHI_PROTO_UNSPEC,
                                     AVAHI_LOOKUP_NO_TXT, &on_resolve, this) == nullptr) {
        push(BrowseEvent{});
        continue;
      }
      ++resolving_;
    }
  }

  // Once the browser has said it has all for now and the last of those
  // services is resolved.
  void report_if_settled() {
    if (browser_all_for_now_ && !reported_all_for_now_ && pending_.empty() && resolving_ == 0) {
      reported_all_for_now_ = true;
      BrowseEvent settled;
      settled.kind = BrowseEvent::Kind::all_for_now;
      push(std::move(settled));
    }
  }

  static void on_resolve(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                         AvahiResolverEvent event, const char*, const char*, const char*,
                         const char* host_name, const AvahiAddress* address, uint16_t,
                         AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<AvahiBrowser*>(userdata);
    BrowseEvent out;
    if (event == AVAHI_RESOLVER_FOUND && address != nullptr) {
      out.kind = BrowseEvent::Kind::resolved;
      out.host_name = host_name != nullptr ? host_name : "";
      if (address->proto == AVAHI_PROTO_INET) {
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &address->data.ipv4.address, bytes.size());
        out.addresses.emplace_back(asio::ip::address_v4(bytes));
      } else if (address->proto == AVAHI_PROTO_INET6) {
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), address->data.ipv6.address, bytes.size());
        out.addresses.emplace_back(asio::ip::address_v6(bytes));
      }
    }
    AvahiClient* client = avahi_service_resolver_get_client(resolver);
    avahi_service_resolver_free(resolver);
    --self->resolving_;
    self->push(std::move(out));
    self->resolve_more(client);
    self->report_if_settled();
  }

  void push(BrowseEvent event) { (void)events_.sender.send(std::move(event)); }

  util::Channel<BrowseEvent> events_ = util::make_channel<BrowseEvent>();
  // Only on the poll's thread.
  std::deque<Service> pending_;
  std::size_t resolving_ = 0;
  bool browser_all_for_now_ = false;
  bool reported_all_for_now_ = false;
  // Declared last, so that it goes first: its thread runs the callbacks that
  // use everything above.
  ThreadedClient avahi_;
};

struct Candidate {
  std::string address;
  std::string name;
};

// Everything runs on the threaded poll's thread (or under its lock): the
// client, its state callback and the timer that makes a new client.
class AvahiDaemonWatch final : public DaemonWatch {
 public:
  AvahiDaemonWatch(Report report, std::chrono::milliseconds retry)
      : report_(std::move(report)), retry_(retry) {}

  ~AvahiDaemonWatch() override {
    avahi_.stop();
    if (timer_ != nullptr) {
      avahi_.api()->timeout_free(timer_);
    }
  }

  bool start() {
    if (!avahi_.make_poll()) {
      return false;
    }
    timer_ = avahi_.api()->timeout_new(avahi_.api(), nullptr, &on_timer, this);
    if (timer_ == nullptr) {
      return false;
    }
    connect();  // before the thread runs: nothing else touches the client yet
    return avahi_.start();
  }

 private:
  // A client that waits for the daemon when it is not (yet) there. Only when
  // there is no system bus at all does this fail; then the timer tries again.
  void connect() {
    if (!avahi_.connect(AVAHI_CLIENT_NO_FAIL, &on_state, this)) {
      set_working(false);
      arm(retry_);
    }
  }

  void arm(std::chrono::milliseconds after) {
    timeval when{};
    avahi_elapse_time(&when, static_cast<unsigned>(after.count()), 0);
    avahi_.api()->timeout_update(timer_, &when);
  }

  void set_working(bool working) {
    if (reported_ && *reported_ == working) {
      return;
    }
    reported_ = working;
    report_(working ? std::string() : std::string(kNoDaemonText));
  }

  static void on_state(AvahiClient*, AvahiClientState state, void* userdata) {
    auto* self = static_cast<AvahiDaemonWatch*>(userdata);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
      case AVAHI_CLIENT_S_REGISTERING:
      case AVAHI_CLIENT_S_COLLISION:
        self->set_working(true);
        break;
      case AVAHI_CLIENT_CONNECTING:  // no daemon on the bus; the client waits for one
        self->set_working(false);
        break;
      case AVAHI_CLIENT_FAILURE:
        // The daemon went away (or the bus did). This client is done: a new
        // one is made from the timer, never inside the client's own callback.
        self->set_working(false);
        self->arm(std::chrono::milliseconds(0));
        break;
    }
  }

  static void on_timer(AvahiTimeout*, void* userdata) {
    auto* self = static_cast<AvahiDaemonWatch*>(userdata);
    self->avahi_.api()->timeout_update(self->timer_, nullptr);
    if (AvahiClient* client = self->avahi_.client(); client != nullptr) {
      if (avahi_client_get_state(client) != AVAHI_CLIENT_FAILURE) {
        return;
      }
      self->avahi_.disconnect();
    }
    self->connect();
  }

  Report report_;
  std::chrono::milliseconds retry_;
  std::optional<bool> reported_;
  AvahiTimeout* timer_ = nullptr;  // on the poll: freed once its thread has stopped
  // Declared last, so that it goes first: its thread runs the callbacks that
  // use everything above.
  ThreadedClient avahi_;
};

}  // namespace

std::unique_ptr<DaemonWatch> watch_avahi_daemon(DaemonWatch::Report report,
                                                std::chrono::milliseconds retry) {
  auto watch = std::make_unique<AvahiDaemonWatch>(std::move(report), retry);
  if (!watch->start()) {
    return nullptr;
  }
  return watch;
}

std::unique_ptr<DaemonWatch> watch_avahi_daemon(const AppHandle& app,
                                                std::function<void()> answering_again) {
  // Only the watch's thread reports: a plain flag.
  auto was_off = std::make_shared<bool>(false);
  return watch_avahi_daemon(
      [app, was_off, again = std::move(answering_again)](std::string off_reason) {
        const bool answers = off_reason.empty();
        app.report_source(DiscoverySource::mdns, std::move(off_reason));
        if (answers && *was_off && again) {
          again();
        }
        *was_off = !answers;
      },
      app.timing().avahi_retry);
}

std::unique_ptr<Browser> create_avahi_browser() {
  auto browser = std::make_unique<AvahiBrowser>();
  if (!browser->open()) {
    return nullptr;
  }
  return browser;
}

std::string strip_trailing_dots(std::string_view name) {
  while (!name.empty() && name.back() == '.') {
    name.remove_suffix(1);
  }
  return std::string(name);
}

namespace {

class AvahiScan final : public ScanMediator {
 public:
  explicit AvahiScan(AppHandle app) : app_(std::move(app)) {}
  std::unique_ptr<Browser> create_browser() override { return create_avahi_browser(); }
  asio::awaitable<std::optional<board::Board>> probe(std::string ip, std::string name) override {
    return enrich::probe_corvanel_at(app_, std::move(ip), std::move(name));
  }

 private:
  const AppHandle app_;
};

}  // namespace

std::shared_ptr<ScanMediator> ScanMediator::create(const AppHandle& app) {
  return std::make_shared<AvahiScan>(app);
}

namespace {

using CheckResult = std::optional<board::Board>;

// One candidate's check; its end, whatever it found, is a message on done.
asio::awaitable<void> check_candidate(ScanMediator& mediator, Candidate candidate,
                                      util::Sender<CheckResult> done) {
  CheckResult found;
  try {
    found = co_await mediator.probe(std::move(candidate.address), std::move(candidate.name));
  } catch (const std::exception&) {
    // A check that fails finds no board; the scan goes on.
  }
  (void)done.send(std::move(found));
}

}  // namespace

asio::awaitable<std::vector<board::Board>> scan_mdns_boards(const AppHandle& app,
                                                            KnownAddresses& known,
                                                            ScanMediator& mediator,
                                                            Confirmed on_confirmed) {
  const Schedule& schedule = app.timing();
  std::vector<board::Board> confirmed;
  std::unique_ptr<Browser> browser = mediator.create_browser();
  if (!browser || !browser->browse(kServiceType)) {
    co_return confirmed;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  const auto deadline = SteadyClock::now() + schedule.mdns_browse;
  bool browsing = true;
  std::deque<Candidate> waiting;  // found, not yet asked, in the order found
  KnownAddresses found;           // every candidate's address, asked or not
  KnownAddresses confirmed_ips;   // a board two candidates lead to is stored once
  std::size_t checking = 0;
  auto results = util::make_channel<CheckResult>();

  // Everything waiting is taken at once, without looking at the clock.
  auto take_events = [&] {
    while (std::optional<BrowseEvent> event = browser->try_next()) {
      if (event->kind == BrowseEvent::Kind::all_for_now) {
        browsing = false;
        continue;
      }
      if (event->kind != BrowseEvent::Kind::resolved) {
        continue;
      }
      const std::string name = board::cap_peer_text(strip_trailing_dots(event->host_name));
      for (const asio::ip::address& address : event->addresses) {
        if (!address.is_v4()) {
          continue;
        }
        std::string text = address.to_v4().to_string();
        if (known.contains(text) || !found.insert(text).second) {
          continue;
        }
        waiting.push_back({std::move(text), name});
      }
    }
  };

  for (;;) {
    // Past the deadline nothing new is taken, so a network that never stops
    // announcing cannot keep the scan going.
    if (SteadyClock::now() < deadline) {
      take_events();
    }
    while (checking < kCheckParallel && !waiting.empty()) {
      Candidate candidate = std::move(waiting.front());
      waiting.pop_front();
      if (known.contains(candidate.address)) {
        continue;  // a board confirmed meanwhile gave it as its own
      }
      ++checking;
      asio::co_spawn(ex, check_candidate(mediator, std::move(candidate), results.sender),
                     asio::detached);
    }
    while (std::optional<CheckResult> result = results.receiver.try_receive()) {
      --checking;
      if (!*result || !confirmed_ips.insert((*result)->ip).second) {
        continue;
      }
      known.insert((*result)->ip);
      if (on_confirmed) {
        on_confirmed(**result);
      }
      confirmed.push_back(std::move(**result));
    }
    if (SteadyClock::now() >= deadline) {
      browsing = false;
    }
    if (!browsing && waiting.empty() && checking == 0) {
      break;
    }
    // A check's end or the next look at the browser, whichever comes first.
    timer.expires_after(schedule.mdns_poll);
    using namespace asio::experimental::awaitable_operators;
    co_await (results.receiver.async_wait(use_nothrow_awaitable) ||
              timer.async_wait(use_nothrow_awaitable));
  }
  browser.reset();  // kept open during the checks
  co_return confirmed;
}

asio::awaitable<void> merge_mdns_boards(AppHandle app, registry::SharedRegistry registry,
                                        std::shared_ptr<ScanMediator> mediator) {
  const std::vector<std::string> addresses = registry->addresses();
  KnownAddresses known(addresses.begin(), addresses.end());
  // Each board is listed as its check ends: a browse of a busy network lasts
  // far longer than one check.
  const auto store = [&app, &registry](const board::Board& board) {
    const auto stored = registry->upsert(board);
    if (stored.stored()) {
      app.saw_board(SightingSource::mdns, board.ip, board.hostname, !stored.address_known);
    }
    registry::push_boards(app, *registry);
  };
  (void)co_await scan_mdns_boards(app, known, *mediator, store);
}

}  // namespace tolvo::mdns
