// What the page's details, session log and Add by IP stand on: the session
// log's ring, the trail of sightings and reads, a board's details, and the
// addition of a board by its address (boards on 127.211.0.x, used by no other
// test).
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app_handle.hpp"
#include "board_details.hpp"
#include "board_trail.hpp"
#include "commands.hpp"
#include "discovery/by_address.hpp"
#include "enrich/enrich.hpp"
#include "loopback_board.hpp"
#include "registry/registry.hpp"
#include "session_log.hpp"
#include "test_support.hpp"

namespace tolvo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Times are passed in through add_at, so the expected JSON can be exact. Taking new entries only
// moves on what counts as new: the entries themselves stay in the log, as the last to_json check
// shows.
TEST(SessionLog, KeepsTheLastEntriesAndHandsOutEachNewOneOnce) {
  SessionLog log;
  EXPECT_EQ(log.to_json(), "[]");
  EXPECT_EQ(log.take_new_json(), "[]");
  log.add_at(1000, "Found lab-1 (10.0.0.5) by presence");
  log.add_at(2000, "Rescan");
  EXPECT_EQ(
      log.take_new_json(),
      R"([{"at":1000,"text":"Found lab-1 (10.0.0.5) by presence"},{"at":2000,"text":"Rescan"}])");
  EXPECT_EQ(log.take_new_json(), "[]");
  log.add_at(3000, "mDNS on");
  EXPECT_EQ(log.take_new_json(), R"([{"at":3000,"text":"mDNS on"}])");

  // Past the limit the oldest go; what was never handed out and is gone is
  // not handed out either.
  for (int i = 0; i < 2500; ++i) {
    // None of these 2500 entries is taken during the loop, so the log has to drop entries that are
    // still waiting to be handed out.
    log.add_at(10'000 + i, "entry " + std::to_string(i));
  }
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), SessionLog::kMaxEntries);
  // The entries run from 0 to 2499. With 500 as the oldest left, 2499 - 500 + 1 = 2000 remain, so
  // these two texts hold only for a limit of 2000 and must change along with it.
  EXPECT_EQ(entries.front().text, "entry 500");
  EXPECT_EQ(entries.back().text, "entry 2499");
  EXPECT_EQ(json::parse(log.take_new_json()).size(), SessionLog::kMaxEntries);
  EXPECT_EQ(json::parse(log.to_json()).size(), SessionLog::kMaxEntries);

  // A board's text is capped, and bytes that are no UTF-8 do not break the JSON.
  log.add_at(1, std::string(5000, 'n') + "\xff");
  const auto last = json::parse(log.take_new_json());
  ASSERT_EQ(last.size(), 1u);
  // size() counts bytes, so the cap checked here is 400 bytes of UTF-8, not 400 characters.
  EXPECT_LE(last[0]["text"].get<std::string>().size(), 400u);
}

// Six calls give four log lines: the repeated mDNS reason and the sighting with found=false add
// none. The lines are read back from the pushed events first, then counted in the log itself.
TEST(SessionLog, TheHandleTellsThePageAndLogsSourceChangesOnce) {
  auto sink = std::make_shared<test::RecordingSink>();
  AppHandle app;
  app.sink = sink;
  app.report_source(DiscoverySource::mdns, "no Avahi daemon answers");
  app.report_source(DiscoverySource::mdns, "no Avahi daemon answers");  // no change
  // An empty reason means the source works again, which the log words as "mDNS on".
  app.report_source(DiscoverySource::mdns, "");
  app.report_source(DiscoverySource::lldp, "capture not permitted");
  app.saw_board(SightingSource::lldp, "10.0.0.7", "switch-port-7", /*found=*/true);
  app.saw_board(SightingSource::lldp, "10.0.0.7", "switch-port-7", /*found=*/false);
  std::vector<std::string> texts;
  for (const auto& e : sink->session_log_events()) {
    // The payload of a session-log event is an array of entries, so the texts are collected across
    // events and the check does not depend on how many entries one push carries.
    for (const auto& entry : json::parse(e.json)) {
      texts.push_back(entry["text"]);
      // The bound fits wall-clock time in milliseconds since 1970; the same moment given in
      // seconds would be a thousand times smaller and fail.
      EXPECT_GT(entry["at"].get<std::int64_t>(), 1'700'000'000'000);
    }
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"mDNS off: no Avahi daemon answers", "mDNS on",
                                             "LLDP off: capture not permitted",
                                             "Found switch-port-7 (10.0.0.7) by LLDP"}));
  // Pushing the entries to the page must not remove them from the log, so all four are still
  // there.
  EXPECT_EQ(json::parse(app.session_log->to_json()).size(), 4u);
}

// A board that presence, mDNS and LLDP all found, read twice (the second read
// failed).
TEST(BoardDetails, EverythingHeldForABoardFoundByAllThreeSources) {
  // The sightings are entered neither in order of time nor in the order the details list them, so
  // the check on sources below also pins their order.
  BoardTrail trail;
  trail.saw(SightingSource::mdns, "10.0.0.21", "lab-1.local", 1'000);
  trail.saw(SightingSource::presence, "10.0.0.21", "lab-1", 5'000);
  trail.saw(SightingSource::lldp, "10.0.0.21", "lab-1", 4'000);
  enrich::SystemState state;
  state.board_model = "Gorlen X2";
  // The position decides the name: the first interface is reported as Ethernet, the second as
  // Wi-Fi.
  state.network = enrich::NetworkState{enrich::InterfaceState{true, "10.0.0.21"},
                                       enrich::InterfaceState{false, "10.0.9.21"}};
  enrich::OtaUpdatable ota;
  // Firmware and factory versions match their available ones, while the boot-loader and partition
  // checksums do not, so exactly those two may appear in system_differs.
  ota.current_firmware_version = ota.available_firmware_version = "2.4.0";
  ota.current_bootloader_checksum = "aa";
  ota.available_bootloader_checksum = "bb";
  ota.current_factory_version = ota.available_factory_version = "1.0";
  ota.current_partition_checksum = "p1";
  ota.available_partition_checksum = "p2";
  state.ota = enrich::OtaState{{ota}};
  trail.read("10.0.0.21", enrich::read_note(state, 6'000));
  // No state stands for a read that failed; it still counts as a read, at 7000.
  trail.read("10.0.0.21", enrich::read_note(std::nullopt, 7'000));

  registry::BoardEntry entry;
  entry.board.id = "001a2b3c4d5e";
  entry.board.hostname = "lab-1";
  entry.board.ip = "10.0.0.21";
  entry.board.uptime_seconds = 3600;
  const auto now = registry::Clock::now();
  // last_seen is on the registry's clock, while the page gets milliseconds. The details function
  // is given the same moment on both, now and 10'000, and subtracts the age: 10000 - 2500 = 7500.
  entry.last_seen = now - 2500ms;
  const json d =
      json::parse(board_details_json("001a2b3c4d5e", entry, trail.at("10.0.0.21"), now, 10'000));
  EXPECT_EQ(d["key"], "001a2b3c4d5e");
  EXPECT_EQ(d["mac"], "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(d["board"]["hostname"], "lab-1");
  EXPECT_EQ(d["board"]["uptime_seconds"], 3600);
  EXPECT_EQ(d["last_seen"], 7'500);
  // The order is presence, mDNS, LLDP, whatever the times are: 5000, 1000, 4000 is sorted neither
  // way.
  EXPECT_EQ(d["sources"], json::parse(R"([{"source":"presence","last_seen":5000},
                                          {"source":"mdns","last_seen":1000},
                                          {"source":"lldp","last_seen":4000}])"));
  // The failed read is the last one; what the good one reported stays.
  EXPECT_EQ(d["last_read"], json({{"ok", false}, {"at", 7'000}}));
  EXPECT_EQ(d["addresses"],
            json::parse(R"([{"ip":"10.0.0.21","interface":"Ethernet","connected":true},
                                            {"ip":"10.0.9.21","interface":"Wi-Fi","connected":false}])"));
  // Two plain strings in braces make a JSON array; only a list of pairs, as for last_read above,
  // becomes an object.
  EXPECT_EQ(d["system_differs"], json({"boot-loader", "partition checksum"}));

  // A board known by address only: no MAC, no trail.
  entry.board.id = "mdns-10.0.0.22";
  // The entry keeps its other fields from above; only the id and the absent trail differ. The id
  // is not a bare MAC, so the mac field has to be null.
  const json bare =
      json::parse(board_details_json("mdns-10.0.0.22", entry, std::nullopt, now, 10'000));
  EXPECT_EQ(bare["mac"], nullptr);
  EXPECT_EQ(bare["sources"], json::array());
  EXPECT_EQ(bare["last_read"], nullptr);
}

// Address i is seen at time i, so the first one added is also the one seen longest ago. Ten more
// than the limit are added; the first must be gone and the last still held.
TEST(BoardTrail, AFloodOfAddressesStaysBounded) {
  BoardTrail trail;
  for (std::size_t i = 0; i < BoardTrail::kMaxAddresses + 10; ++i) {
    trail.saw(SightingSource::presence, "10." + std::to_string(i), "",
              static_cast<std::int64_t>(i));
  }
  EXPECT_FALSE(trail.at("10.0").has_value()) << "the oldest went";
  EXPECT_TRUE(trail.at("10." + std::to_string(BoardTrail::kMaxAddresses + 9)).has_value());
}

// Runs additions on a small thread pool against boards on loopback addresses. The boards of a test
// are started on the fixture's port, because the program asks every board on the one port in its
// targets.
class ByAddress : public ::testing::Test {
 protected:
  AppHandle app() {
    AppHandle a;
    a.targets.board_port = port;
    a.targets.board_addresses.loopback = true;
    a.schedule = std::make_shared<const Schedule>();
    a.sink = sink;
    a.executor = pool.get_executor();
    return a;
  }
  // Blocks the test's thread until the addition ends, while the pool's threads do the work.
  Result<std::string> add(const std::string& text) {
    return test::run_async(pool.get_executor(),
                           discovery::add_board_by_address(handle, registry, text));
  }
  boost::asio::thread_pool pool{2};
  const std::uint16_t port = test::free_tcp_port("127.211.0.1");
  const std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
  registry::SharedRegistry registry = registry::new_registry(registry::registry_limits(Schedule{}));
  // Must stay the last member: members are initialised in the order declared, and app() reads the
  // pool, the port and the sink.
  AppHandle handle = app();
};

TEST_F(ByAddress, ABoardThatAnswersIsListedWithSourceAddressOthersAreNamed) {
  test::LoopbackBoard board(
      "127.211.0.2",
      test::answer(200, R"({"board_model":"Gorlen X2","uptime":42,"frame_rate":25,)"
                        R"("ota":{"updatable":[{"current_firmware_version":"2.4.0"}]}})"),
      port);
  // Answers with status 200 and valid JSON but names no board model, so an HTTP answer alone must
  // not get a host listed.
  test::LoopbackBoard printer("127.211.0.3", test::answer(200, "{}"), port);

  // The spaces around the address must be dropped before it is used, as the stored ip shows.
  const auto key = add(" 127.211.0.2 ");
  ASSERT_TRUE(key.ok()) << key.error();
  const auto listed = registry->entry(*key);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->board.ip, "127.211.0.2");
  EXPECT_EQ(listed->board.board_type, "Gorlen X2");
  EXPECT_EQ(listed->board.uptime_seconds, 42u);
  EXPECT_EQ(listed->board.enrichment_status, board::EnrichmentStatus::ok);
  EXPECT_GE(sink->count("boards-updated"), 1u);
  const auto trail = handle.trail->at("127.211.0.2");
  ASSERT_TRUE(trail.has_value());
  // seen_ms has one slot for each source, indexed by the enum's value.
  EXPECT_TRUE(trail->seen_ms[static_cast<std::size_t>(SightingSource::address)].has_value());
  EXPECT_TRUE(trail->read && trail->read->ok);
  // The reply carries no host name, so the address stands in for the name and appears twice.
  EXPECT_NE(handle.session_log->to_json().find("Found 127.211.0.2 (127.211.0.2) by address"),
            std::string::npos);

  // Added again: the same entry, nothing new in the log.
  const auto again = add("127.211.0.2");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *key);
  EXPECT_EQ(registry::board_count(*registry), 1u);

  // A host that answers without a board model, one that does not answer, and
  // addresses the rule refuses.
  EXPECT_EQ(add("127.211.0.3").error(), "No Corvanel board answers at 127.211.0.3");
  EXPECT_EQ(add("127.211.0.4").error(), "No Corvanel board answers at 127.211.0.4");
  // A multicast address is refused by the address rule, with another message than a host that was
  // asked and gave no usable answer.
  EXPECT_EQ(add("224.0.0.251").error(), "Not a board address: 224.0.0.251");
  EXPECT_EQ(add("10.0.0.1/../x").error(), "Not a board address: 10.0.0.1/../x");
  // Blank input is told apart from a malformed address.
  EXPECT_EQ(add("  ").error(), "No IP address");
  EXPECT_EQ(registry::board_count(*registry), 1u);
}

TEST_F(ByAddress, TheCommandsAnswerDetailsTheLogAndAdditions) {
  test::LoopbackBoard board("127.211.0.5",
                            test::answer(200, R"({"board_model":"Gorlen X1","uptime":7})"), port);
  boost::asio::io_context io;
  commands::CommandContext ctx;
  ctx.app = handle;
  // The context's copy of the handle gets this io_context in place of the pool, so work put on its
  // executor waits until the test runs it.
  ctx.app.executor = io.get_executor();
  ctx.registry = registry;
  auto call = [&](std::string_view name, const json& args) {
    std::string text;
    int answers = 0;
    EXPECT_EQ(commands::handle_command(ctx, name, args,
                                       [&](Result<std::string> r) {
                                         ++answers;
                                         // The prefix puts success and failure into one string, so
                                         // a single comparison checks both the outcome and the
                                         // text.
                                         text = r.ok() ? "ok:" + *r : "err:" + r.error();
                                       }),
              commands::Dispatch::handled);
    // An io_context that has run out of work counts as stopped, and a later run_for would return
    // at once; restart is what lets call be used more than once.
    io.restart();
    io.run_for(5s);
    // A command must answer exactly once, neither staying silent nor answering twice.
    EXPECT_EQ(answers, 1) << name;
    return text;
  };
  EXPECT_EQ(call("get_board_details", {{"id", "mdns-127.211.0.5"}}), "err:No such board");
  EXPECT_EQ(call("get_board_details", json::object()),
            "err:invalid args `id` for command `get_board_details`: missing required key");
  EXPECT_EQ(call("add_board_by_ip", {{"ip", "127.211.0.6"}}),
            "err:No Corvanel board answers at 127.211.0.6");
  const std::string added = call("add_board_by_ip", {{"ip", "127.211.0.5"}});
  // The answer is itself JSON, hence the quotes around the key. Without a MAC in the reply, the
  // key is "mdns-" followed by the address.
  ASSERT_EQ(added, "ok:\"mdns-127.211.0.5\"");
  // By its key, and by its address (the page's key of a board without id).
  for (const char* id : {"mdns-127.211.0.5", "127.211.0.5"}) {
    const std::string details = call("get_board_details", {{"id", id}});
    ASSERT_TRUE(details.starts_with("ok:")) << details;
    // Skips the three characters of "ok:" to leave the JSON.
    const json d = json::parse(details.substr(3));
    EXPECT_EQ(d["board"]["board_type"], "Gorlen X1");
    EXPECT_EQ(d["sources"][0]["source"], "address");
    EXPECT_EQ(d["last_read"]["ok"], true);
  }
  const json log = json::parse(call("get_session_log", json::object()).substr(3));
  // The failed addition and the lookups of details leave no line in the log; only the board that
  // was added does.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["text"], "Found 127.211.0.5 (127.211.0.5) by address");
}

}  // namespace
}  // namespace tolvo
