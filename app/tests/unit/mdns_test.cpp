#include "discovery/mdns.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "board/text.hpp"
#include "test_support.hpp"

namespace tolvo::mdns {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace ip = boost::asio::ip;

// Addresses may be IPv4 or IPv6. ip::make_address throws on malformed text, so a typing mistake in
// a test shows up as an exception and not as a missing candidate.
BrowseEvent resolved(std::string host, std::vector<std::string> addresses) {
  BrowseEvent event;
  event.kind = BrowseEvent::Kind::resolved;
  event.host_name = std::move(host);
  for (const std::string& a : addresses) {
    event.addresses.push_back(ip::make_address(a));
  }
  return event;
}
BrowseEvent other() {
  return BrowseEvent{};
}
BrowseEvent all_for_now() {
  BrowseEvent event;
  event.kind = BrowseEvent::Kind::all_for_now;
  return event;
}

// What the fake browser saw and what it hands out. Each batch becomes
// visible after the queue has been found empty once, as time passing between
// two polls would bring it.
struct BrowserScript {
  bool create_fails = false;
  bool browse_fails = false;
  std::vector<std::vector<BrowseEvent>> batches;
  // After the batches: one more event at every look, for ever.
  bool endless = false;
  // Called as each batch after the first becomes visible, with its index.
  std::function<void(std::size_t batch)> on_batch = {};

  std::vector<std::string> browsed;
  // True from the construction of a FakeBrowser to its destruction, which lets a probe record
  // whether the browser was still open when it was asked.
  bool alive = false;
  // Set only by the destructor, so it stays false when no browser was ever made. Together with
  // alive it tells "released" from "never created".
  bool released = false;
  // Counts the calls that found the current batch used up. With endless set, that includes the
  // calls that then hand out the extra event.
  std::size_t empty_answers = 0;
};

class FakeBrowser final : public Browser {
 public:
  explicit FakeBrowser(BrowserScript& script) : script_(script) { script_.alive = true; }
  ~FakeBrowser() override {
    script_.alive = false;
    script_.released = true;
  }
  bool browse(std::string_view type) override {
    script_.browsed.emplace_back(type);
    return !script_.browse_fails;
  }
  // Batches {{A, B}, {C}} give A, B, nothing, C, nothing, and then nothing for good. An empty
  // batch costs exactly one empty answer, so tests use {} to let one look pass without news.
  std::optional<BrowseEvent> try_next() override {
    if (batch_ < script_.batches.size() && at_ < script_.batches[batch_].size()) {
      return script_.batches[batch_][at_++];
    }
    ++script_.empty_answers;
    if (batch_ < script_.batches.size()) {
      ++batch_;
      at_ = 0;
      // The index has already moved on, so the hook gets the number of the batch that the next
      // call will serve. Using up the last batch makes no call: 22 batches give 21 calls, for 1 to
      // 21.
      if (script_.on_batch && batch_ < script_.batches.size()) {
        script_.on_batch(batch_);
      }
    } else if (script_.endless && !gave_endless_) {
      // The flag makes events and empty answers alternate. A caller that reads until the queue is
      // empty therefore gets out of its loop, yet finds something new at every look.
      gave_endless_ = true;
      return resolved("chatty.local.", {"fe80::1"});
    }
    gave_endless_ = false;
    return std::nullopt;
  }

 private:
  BrowserScript& script_;
  std::size_t batch_ = 0;
  std::size_t at_ = 0;
  bool gave_endless_ = false;
};

struct ProbeCall {
  std::string ip;
  std::string name;
  bool browser_open;
};

// Answers like a board for the addresses in boards (optionally reporting a
// different own address), like a printer for the rest.
struct FakeProbe {
  std::map<std::string, std::string> boards;  // asked address → address the board reports
  std::chrono::milliseconds takes{0};         // how long each check takes
  std::vector<ProbeCall> calls;
  std::size_t running = 0;
  std::size_t most_running = 0;
  const BrowserScript* script = nullptr;
};

// The browser of the script and the probe of the fake.
class FakeScan final : public ScanMediator {
 public:
  FakeScan(BrowserScript& script, FakeProbe& probe) : script_(script), probe_(probe) {}
  std::unique_ptr<Browser> create_browser() override {
    if (script_.create_fails) {
      return nullptr;
    }
    return std::make_unique<FakeBrowser>(script_);
  }
  boost::asio::awaitable<std::optional<board::Board>> probe(std::string address,
                                                            std::string name) override {
    // Recorded before any waiting, so calls holds the order in which checks began and browser_open
    // tells the state at that moment. Without a script pointer the browser counts as closed.
    probe_.calls.push_back({address, name, probe_.script != nullptr && probe_.script->alive});
    // Counted up before the wait and down after it, so checks that overlap are seen together and
    // most_running keeps the highest number reached.
    probe_.most_running = std::max(probe_.most_running, ++probe_.running);
    // With takes at zero the coroutine runs through without suspending here. Tests that need
    // checks to overlap, or to outlast a look at the browser, must set it.
    if (probe_.takes.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, probe_.takes);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    --probe_.running;
    auto it = probe_.boards.find(address);
    if (it == probe_.boards.end()) {
      co_return std::nullopt;
    }
    board::Board b;
    // The id is built from the address asked, while ip below is the one the board reports. Where
    // the two differ, two checks can yield boards with different ids and the same ip.
    b.id = "mdns-" + address;
    b.hostname = name.empty() ? address : name;
    b.board_type = "Gorlen X2";
    b.ip = it->second;
    b.enrichment_status = board::EnrichmentStatus::ok;
    co_return b;
  }

 private:
  BrowserScript& script_;
  FakeProbe& probe_;
};

class MdnsScan : public ::testing::Test {
 protected:
  std::shared_ptr<FakeScan> mediator() {
    // Lets the probe see whether the browser is open. Both scan() and merge() get their mediator
    // here, so browser_open is meaningful in every test that uses the fixture.
    probe.script = &script;
    return std::make_shared<FakeScan>(script, probe);
  }
  // A handle whose browse is short and looked at often.
  static AppHandle app() {
    Schedule s;
    s.mdns_browse = 300ms;
    s.mdns_poll = 10ms;
    AppHandle a;
    a.schedule = std::make_shared<const Schedule>(s);
    return a;
  }

  // Runs the scan without a registry and returns the boards found. The mediator is passed by
  // reference, so the local shared pointer has to keep it alive until run_async returns; known is
  // updated in place for the caller to inspect.
  std::vector<board::Board> scan(KnownAddresses& known) {
    const auto m = mediator();
    return test::run_async(scan_mdns_boards(app(), known, *m));
  }

  void merge() { test::run_async(merge_mdns_boards(app(), registry, mediator())); }

  // Puts a board into the registry under an id without the "mdns-" prefix, as if another discovery
  // path had found it first.
  void store_presence_board(const std::string& ip) {
    board::Board b;
    b.id = "001a2b3c4d5e";
    b.hostname = "from-presence";
    b.ip = ip;
    (void)registry->upsert(b);
  }

  BrowserScript script;
  FakeProbe probe;
  registry::SharedRegistry registry =
      registry::new_registry(registry::registry_limits(app().timing()));
};

TEST_F(MdnsScan, ABoardIsStoredUnderItsAddressWithItsHostName) {
  // The empty first batch makes the first look find nothing, so the board is found only if the
  // scan polls again. Of its two addresses only the IPv4 one may be asked.
  script.batches = {{}, {resolved("lab-7.local.", {"10.0.0.7", "fe80::7"})}};
  probe.boards = {{"10.0.0.7", "10.0.0.7"}};

  merge();

  EXPECT_THAT(script.browsed, ElementsAre("_http._tcp.local."));
  ASSERT_EQ(probe.calls.size(), 1u);
  EXPECT_EQ(probe.calls[0].ip, "10.0.0.7");
  EXPECT_EQ(probe.calls[0].name, "lab-7.local");
  EXPECT_TRUE(probe.calls[0].browser_open) << "the browser stays open during the checks";
  EXPECT_TRUE(script.released);
  ASSERT_EQ(registry->keys(), std::vector<std::string>{"mdns-10.0.0.7"});
  EXPECT_EQ(registry->board("mdns-10.0.0.7")->hostname, "lab-7.local");
}

// Eight labels of 63 letters and a dot make 512 characters. The name must already be cut when it
// reaches the probe, not only when the board is stored.
TEST_F(MdnsScan, ALongHostNameIsCapped) {
  const std::string label(63, 'n');
  std::string host;
  for (int i = 0; i < 8; ++i) {
    host += label + ".";
  }
  script.batches = {{resolved(host, {"10.0.0.8"})}};
  probe.boards = {{"10.0.0.8", "10.0.0.8"}};

  merge();

  ASSERT_EQ(probe.calls.size(), 1u);
  EXPECT_EQ(probe.calls[0].name, host.substr(0, board::kPeerTextMax));
}

TEST_F(MdnsScan, AKnownAddressIsNeverAsked) {
  store_presence_board("10.0.0.7");
  script.batches = {{resolved("lab-7.local.", {"10.0.0.7"})}};
  // The probe would answer for this address, so a check made by mistake would also show up as a
  // second registry entry.
  probe.boards = {{"10.0.0.7", "10.0.0.7"}};

  merge();

  EXPECT_THAT(probe.calls, IsEmpty());
  ASSERT_EQ(registry->keys(), std::vector<std::string>{"001a2b3c4d5e"});
  EXPECT_EQ(registry->board("001a2b3c4d5e")->hostname, "from-presence");
}

TEST_F(MdnsScan, APrinterIsNotStoredAndIsAskedAgainNextTime) {
  probe.boards = {};
  for (int call = 0; call < 2; ++call) {
    // Clears the records and flags of the previous round by assigning to the same object, so
    // references to it stay valid. probe.calls is left alone and adds up to two: a refused address
    // is not remembered from one merge to the next.
    script = BrowserScript{};
    script.batches = {{resolved("printer.local.", {"10.0.0.50"})}};
    merge();
  }
  ASSERT_EQ(probe.calls.size(), 2u);
  EXPECT_EQ(probe.calls[1].ip, "10.0.0.50");
  EXPECT_EQ(registry::board_count(*registry), 0u);
}

struct CandidateCase {
  const char* what;
  std::vector<std::vector<BrowseEvent>> batches;
  std::vector<std::string> asked;
};

void PrintTo(const CandidateCase& c, std::ostream* os) {
  *os << c.what;
}

// Takes the parameter through WithParamInterface because MdnsScan already derives from
// ::testing::Test; TestWithParam would bring in a second Test base.
class MdnsCandidates : public MdnsScan, public ::testing::WithParamInterface<CandidateCase> {};

TEST_P(MdnsCandidates, AreTheNewIpv4AddressesOfTheBrowse) {
  const CandidateCase& c = GetParam();
  script.batches = c.batches;
  // probe.boards stays empty, so every candidate is turned down and known is not extended by a
  // confirmed board. What is asked depends only on the events and on this one address.
  KnownAddresses known = {"10.0.0.1"};
  (void)scan(known);
  std::vector<std::string> asked;
  for (const ProbeCall& call : probe.calls) {
    asked.push_back(call.ip + " " + call.name);
  }
  EXPECT_EQ(asked, c.asked) << c.what;
}

// Checks take no time here, so none is running when all_for_now is read and the browse can end
// there; that is why next-time.local, two batches later, is never asked. Cases without all_for_now
// last until the 300 ms deadline, which leaves room for their few 10 ms polls.
INSTANTIATE_TEST_SUITE_P(
    Browse, MdnsCandidates,
    ::testing::Values(
        CandidateCase{
            "two services of one host are one candidate",
            {{resolved("lab-7.local.", {"10.0.0.7"}), resolved("lab-7.local.", {"10.0.0.7"})}},
            {"10.0.0.7 lab-7.local"}},
        CandidateCase{"IPv6 only is no candidate", {{resolved("v6.local.", {"fe80::1"})}}, {}},
        CandidateCase{
            "a known address is no candidate", {{resolved("old.local.", {"10.0.0.1"})}}, {}},
        CandidateCase{"other events are discarded and the next is taken at once",
                      {{other(), resolved("a.local.", {"10.0.0.2"}), other(),
                        resolved("b.local..", {"10.0.0.3"})}},
                      {"10.0.0.2 a.local", "10.0.0.3 b.local"}},
        CandidateCase{"the browse goes on after a candidate until the browser has all for now",
                      {{},
                       {resolved("a.local.", {"10.0.0.2"})},
                       {},
                       {resolved("late.local.", {"10.0.0.9"})},
                       {all_for_now()},
                       {},
                       {resolved("next-time.local.", {"10.0.0.10"})}},
                      {"10.0.0.2 a.local", "10.0.0.9 late.local"}},
        CandidateCase{"without a candidate the browse goes on polling",
                      {{},
                       {other()},
                       {resolved("v6.local.", {"fe80::1"})},
                       {},
                       {resolved("late.local.", {"10.0.0.9"})}},
                      {"10.0.0.9 late.local"}},
        CandidateCase{"one host name with two IPv4 addresses is two candidates",
                      {{resolved("dual.local.", {"10.0.0.4", "10.0.0.5"})}},
                      {"10.0.0.4 dual.local", "10.0.0.5 dual.local"}}),
    test::NamedBy<&CandidateCase::what>());

TEST_F(MdnsScan, AConfirmedBoardsOwnAddressIsNotAskedAgain) {
  // The board at .7 reports .9 as its address; the later candidate .9 is known by then.
  script.batches = {{resolved("lab-7.local.", {"10.0.0.7"})},
                    {},
                    {resolved("lab-9.local.", {"10.0.0.9"})},
                    {all_for_now()}};
  probe.boards = {{"10.0.0.7", "10.0.0.9"}, {"10.0.0.9", "10.0.0.9"}};
  // The candidate .9 arrives two empty looks after .7. A check of 5 ms against a poll of 10 ms has
  // ended by then, so the reported address is already in known.
  probe.takes = 5ms;
  KnownAddresses known;
  const auto boards = scan(known);
  ASSERT_EQ(probe.calls.size(), 1u);
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_EQ(boards[0].ip, "10.0.0.9");
  EXPECT_TRUE(known.contains("10.0.0.9"));
}

// Both addresses come in one batch and both are expected to be asked, so the duplicate can only be
// recognised afterwards, by the address .9 that both answers report.
TEST_F(MdnsScan, TwoCandidatesCheckedAtOnceThatAreOneBoardGiveOneBoard) {
  script.batches = {
      {resolved("lab-7.local.", {"10.0.0.7"}), resolved("lab-9.local.", {"10.0.0.9"})},
      {all_for_now()}};
  probe.boards = {{"10.0.0.7", "10.0.0.9"}, {"10.0.0.9", "10.0.0.9"}};
  KnownAddresses known;
  const auto boards = scan(known);
  EXPECT_EQ(probe.calls.size(), 2u);
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_EQ(boards[0].ip, "10.0.0.9");
}

TEST_F(MdnsScan, ManyCandidatesAreCheckedInParallelWithinTheBound) {
  std::vector<BrowseEvent> services;
  for (int i = 0; i < 100; ++i) {
    const std::string ip = "10.0.1." + std::to_string(i + 1);
    services.push_back(resolved("b" + std::to_string(i) + ".local.", {ip}));
    probe.boards[ip] = ip;
  }
  script.batches = {services, {all_for_now()}};
  probe.takes = 20ms;
  KnownAddresses known;
  const auto boards = scan(known);
  EXPECT_EQ(boards.size(), 100u);
  EXPECT_EQ(probe.calls.size(), 100u);
  // Equality tests both directions: the bound is never exceeded, and the scan really fills it. The
  // 20 ms per check makes the checks overlap, and the number of candidates must not fall below
  // kCheckParallel.
  EXPECT_EQ(probe.most_running, kCheckParallel);
  EXPECT_TRUE(probe.calls.back().browser_open) << "the browser stays open during the checks";
}

TEST_F(MdnsScan, ServicesReportedWhileChecksRunAreTakenAfterAllForNow) {
  script.batches = {{resolved("a.local.", {"10.0.0.2"}), all_for_now()},
                    {},
                    {resolved("late.local.", {"10.0.0.9"})}};
  probe.boards = {{"10.0.0.2", "10.0.0.2"}, {"10.0.0.9", "10.0.0.9"}};
  probe.takes = 100ms;  // the first check outlasts several looks at the browser
  KnownAddresses known;
  const auto boards = scan(known);
  ASSERT_EQ(boards.size(), 2u);
  EXPECT_EQ(boards[1].ip, "10.0.0.9");
}

// A board is listed as soon as its check ends, while the browse goes on
// (a daemon with thousands of services takes seconds to say it has all).
TEST_F(MdnsScan, EachBoardIsListedAsItsCheckEndsNotWhenTheBrowseDoes) {
  script.batches = {{resolved("a.local.", {"10.0.0.2"})}};
  // Twenty empty batches at 10 ms each stretch the browse to about 200 ms, which still fits within
  // the 300 ms deadline. Many more would let the deadline cut off b.local.
  for (int i = 0; i < 20; ++i) {
    script.batches.emplace_back();
  }
  script.batches.push_back({resolved("b.local.", {"10.0.0.3"}), all_for_now()});
  probe.boards = {{"10.0.0.2", "10.0.0.2"}, {"10.0.0.3", "10.0.0.3"}};
  std::vector<std::size_t> listed_at_batch;
  // Runs inside try_next, in the middle of the merge, and samples how many boards are stored at
  // that moment. A count taken after merge() could not tell early listing from listing at the end.
  script.on_batch = [&](std::size_t) {
    listed_at_batch.push_back(registry::board_count(*registry));
  };
  merge();
  ASSERT_EQ(listed_at_batch.size(), 21u);
  // Entry 5 belongs to batch 6, several polls after a.local was reported and long before b.local
  // arrives in batch 21.
  EXPECT_EQ(listed_at_batch[5], 1u) << "a.local is listed while the browse goes on";
  EXPECT_EQ(registry::board_count(*registry), 2u);
}

TEST_F(MdnsScan, AllForNowOnAnEmptyNetworkEndsTheBrowseAtOnce) {
  script.batches = {{all_for_now()}};
  KnownAddresses known;
  EXPECT_THAT(scan(known), IsEmpty());
  // The single empty answer is the one that follows all_for_now as the queue is drained. With no
  // check running there is no reason to wait for another poll.
  EXPECT_EQ(script.empty_answers, 1u) << "no further look at the browser";
  EXPECT_TRUE(script.released);
}

TEST_F(MdnsScan, ABrowserThatNeverHasAllForNowIsLeftAtTheDeadline) {
  // Each look brings an IPv6-only host, which is no candidate, and all_for_now never comes. Only
  // the deadline can end this browse, and it has to hold although the queue is never quiet.
  script.endless = true;
  const auto started = std::chrono::steady_clock::now();
  KnownAddresses known;
  EXPECT_THAT(scan(known), IsEmpty());
  EXPECT_GE(std::chrono::steady_clock::now() - started, app().timing().mdns_browse);
  EXPECT_TRUE(script.released);
}

TEST_F(MdnsScan, NothingOnTheNetworkEndsAtTheDeadline) {
  const auto started = std::chrono::steady_clock::now();
  KnownAddresses known;
  EXPECT_THAT(scan(known), IsEmpty());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_GT(script.empty_answers, 1u) << "the queue is polled again while nothing arrives";
  EXPECT_TRUE(script.released);
}

TEST_F(MdnsScan, NoBrowserOrNoBrowseFindsNothingAndAsksNobody) {
  for (bool create_fails : {true, false}) {
    script = BrowserScript{};
    script.create_fails = create_fails;
    // Exactly one of the two steps fails in each round: first no browser is made at all, then one
    // is made whose browse() returns false.
    script.browse_fails = !create_fails;
    script.batches = {{resolved("lab-7.local.", {"10.0.0.7"})}};
    probe.boards = {{"10.0.0.7", "10.0.0.7"}};
    merge();
    EXPECT_EQ(script.empty_answers, 0u);
    // In the first round no FakeBrowser exists that could set released, so it must still be false;
    // in the second the destructor must have run.
    EXPECT_EQ(script.released, !create_fails) << "a browser that could not browse is released";
  }
  EXPECT_THAT(probe.calls, IsEmpty());
  EXPECT_EQ(registry::board_count(*registry), 0u);
}

TEST(AvahiBrowser, WithoutADaemonNoBrowserIsMadeAndNothingIsWritten) {
  // A bus address where nothing listens: the client cannot reach any daemon.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tolvo-test-bus", 1);
  ::testing::internal::CaptureStderr();
  AppHandle app;
  app.schedule = std::make_shared<const Schedule>();
  auto registry = registry::new_registry(registry::registry_limits(app.timing()));
  // Uses the real mediator from ScanMediator::create, not the fakes, so the failure to reach a
  // daemon passes through the whole merge.
  test::run_async(merge_mdns_boards(app, registry, ScanMediator::create(app)));
  const std::string written = ::testing::internal::GetCapturedStderr();
  // EXPECT and not ASSERT, so that a failure still reaches the unsetenv below; the variable
  // belongs to the whole process and would otherwise affect later tests.
  EXPECT_EQ(written, "");
  EXPECT_EQ(registry::board_count(*registry), 0u);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(StripTrailingDots, RemovesEveryTrailingDot) {
  EXPECT_EQ(strip_trailing_dots("lab-7.local."), "lab-7.local");
  EXPECT_EQ(strip_trailing_dots("lab-7.local.."), "lab-7.local");
  EXPECT_EQ(strip_trailing_dots("lab-7.local"), "lab-7.local");
  // A name made up only of dots ends up empty, so the stripping has to stop at the start of the
  // text.
  EXPECT_EQ(strip_trailing_dots("."), "");
}

}  // namespace
}  // namespace tolvo::mdns
