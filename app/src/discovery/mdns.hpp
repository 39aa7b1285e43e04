// mDNS browsing: HTTP services on the local network that answer as boards.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.hpp"
#include "board/board.hpp"
#include "registry/registry.hpp"
#include "schedule.hpp"

namespace tolvo::mdns {

inline constexpr std::string_view kServiceType = "_http._tcp.local.";

struct BrowseEvent {
  // all_for_now: the browser has reported every service it knows of for now
  // and each of them has been resolved (or has failed to resolve).
  enum class Kind { resolved, all_for_now, other };
  Kind kind = Kind::other;
  // Only for a resolved service.
  std::string host_name;  // a DNS name, normally with a trailing dot
  std::vector<boost::asio::ip::address> addresses;
};

// A DNS-SD browser. Released by destruction.
class Browser {
 public:
  virtual ~Browser() = default;
  // Starts browsing; events then arrive on the browser's queue.
  [[nodiscard]] virtual bool browse(std::string_view service_type) = 0;
  // The next event without waiting; nothing when none is waiting.
  [[nodiscard]] virtual std::optional<BrowseEvent> try_next() = 0;
};

// Services resolved at once by the Avahi browser; more wait their turn, so
// a network of thousands stays within what the daemon grants one client.
inline constexpr std::size_t kResolveParallel = 128;
// Candidates checked over HTTP at once by one scan.
inline constexpr std::size_t kCheckParallel = 32;

// The desktop's mDNS daemon through the Avahi client API; null when no
// browser can be made (for instance no mDNS daemon).
[[nodiscard]] std::unique_ptr<Browser> create_avahi_browser();

// What a scan asks of the outside: a browser and the check of a candidate.
class ScanMediator {
 public:
  virtual ~ScanMediator() = default;
  // Null when no browser can be made.
  [[nodiscard]] virtual std::unique_ptr<Browser> create_browser() = 0;
  // (ip, name) → the board's complete record, or nothing when it is not a board.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<board::Board>> probe(
      std::string ip, std::string name) = 0;

  // The Avahi browser and the HTTP check on app's board port with its
  // schedule's time-out.
  [[nodiscard]] static std::shared_ptr<ScanMediator> create(const AppHandle& app);
};

using KnownAddresses = std::set<std::string, std::less<>>;

// Each board as its check confirms it, while the scan goes on.
using Confirmed = std::function<void(const board::Board&)>;

// Browses until the browser has reported everything for now, or for app's
// browse time at most, looking every poll; checks each new candidate as soon as it is
// found, at most kCheckParallel at once, and takes what the browser still reports while checks run.
// Hands each confirmed board to confirmed (if given) as its check ends; returns them all, in
// that order; extends known with their addresses.
[[nodiscard]] boost::asio::awaitable<std::vector<board::Board>> scan_mdns_boards(
    const AppHandle& app, KnownAddresses& known, ScanMediator& mediator, Confirmed confirmed = {});

// Collects the known addresses and scans; stores each confirmed board and
// pushes the list as soon as its check ends, not when the browse does.
[[nodiscard]] boost::asio::awaitable<void> merge_mdns_boards(
    AppHandle app, registry::SharedRegistry registry, std::shared_ptr<ScanMediator> mediator);

// Why mDNS is off while no Avahi daemon answers (the footer reads "mDNS off: "
// and this).
inline constexpr std::string_view kNoDaemonText = "no Avahi daemon answers";

// Follows whether the desktop's Avahi daemon answers, for as long as it lives:
// an Avahi client that waits for the daemon when it is not there
// (AVAHI_CLIENT_NO_FAIL) and is made anew when the daemon goes away. report
// gets kNoDaemonText when the daemon stops answering and an empty text when it
// answers (again); it runs on the watch's own thread. A browse made meanwhile
// keeps its own client, as before.
class DaemonWatch {
 public:
  using Report = std::function<void(std::string off_reason)>;
  virtual ~DaemonWatch() = default;
};

// Null only when the watch's poll thread cannot be made. retry is how soon a
// watch without any system bus tries again.
[[nodiscard]] std::unique_ptr<DaemonWatch> watch_avahi_daemon(DaemonWatch::Report report,
                                                              std::chrono::milliseconds retry);
// The program's watch: reports the mDNS source's state through the handle,
// and calls answering_again (on the watch's thread) each time the daemon
// answers after it did not, once the footer has been told.
[[nodiscard]] std::unique_ptr<DaemonWatch> watch_avahi_daemon(
    const AppHandle& app, std::function<void()> answering_again);

// "lab-7.local." → "lab-7.local".
[[nodiscard]] std::string strip_trailing_dots(std::string_view name);

}  // namespace tolvo::mdns
