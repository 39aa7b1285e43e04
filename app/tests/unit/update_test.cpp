// Starting firmware updates and the helpers that write and publish a board's
// update state.
#include "update/start.hpp"
#include "update/state.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_board.hpp"
#include "http_server.hpp"
#include "lab.hpp"
#include "test_support.hpp"
#include "update_rig.hpp"

namespace tolvo::update {
namespace {

using namespace std::chrono_literals;
using test::FakeBoard;
using test::FakeBoardConfig;
using test::fast_schedule;
using test::HttpReply;
using test::progress_text;
using test::UpdateRig;
using test::WsMode;
using test::WsStep;

// A board whose WebSocket reports the end at once and which answers afterwards.
FakeBoardConfig quick_board(const std::string& ip) {
  // The report carries no "total". The tests below expect it to be shown as 100 of 100, so a
  // missing total is taken as 100.
  return {.ip = ip,
          .ws = WsMode::corvanel,
          .ws_script = {{WsStep::Kind::text, R"({"ota":{"state":"finished","progress":100}})"}}};
}

// ---------------------------------------------------------------------------

TEST(BoardUpdateProgress, IsCompactJsonInKeyOrder) {
  // The whole string is compared, which fixes the key order and the absence of spaces at once;
  // parsing the JSON first would hide a change in either.
  EXPECT_EQ(to_json_text({"10.0.0.7", "reconnecting", 40, 100}),
            R"({"ip":"10.0.0.7","state":"reconnecting","progress":40,"total":100})");
  // 4294967295 is the largest 32-bit unsigned value, so it must be printed unsigned and not as -1.
  // The quote inside the state must come out escaped, or the text would no longer be valid JSON.
  EXPECT_EQ(to_json_text({"10.0.0.7", "s\"x", 4294967295u, 1}),
            R"({"ip":"10.0.0.7","state":"s\"x","progress":4294967295,"total":1})");
}

TEST(SetBoardUpdateState, WritesTheBoardFoundByItsIp) {
  UpdateRig rig(fast_schedule());
  rig.add_board("00aabbccddee", "10.0.0.7");
  rig.add_board("mdns-10.0.0.8", "10.0.0.8");
  // Taken before the write and compared after it: setting an update state does not count as having
  // seen the board.
  const auto seen = rig.registry->entry("00aabbccddee")->last_seen;

  // 7 of 9 differs from the usual 0 or 100 of 100, so a default value cannot pass for the written
  // one.
  ASSERT_TRUE(set_board_update_state(*rig.registry, "10.0.0.7", "updating", 7, 9));
  const auto b = rig.board_at("10.0.0.7");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->update_state, "updating");
  EXPECT_EQ(b->update_progress, (board::UpdateProgress{7, 9}));
  // The write withdraws the offer flag but keeps the label, so the row still knows which version
  // the update leads to.
  EXPECT_FALSE(b->update_available);
  EXPECT_EQ(b->update_label, "Update to 2.5.0");
  EXPECT_EQ(rig.registry->entry("00aabbccddee")->last_seen, seen);
  EXPECT_FALSE(rig.board_at("10.0.0.8")->update_state);

  // An unknown ip is reported as an error. The empty event list covers the successful write above
  // as well: this helper changes the registry and leaves publishing to its callers.
  const auto missing = set_board_update_state(*rig.registry, "10.0.0.9", "updating", 1, 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Board not found");
  EXPECT_TRUE(rig.sink->events().empty());
}

TEST(MarkReconnecting, KeepsTheProgressAndPublishesInOrder) {
  struct Case {
    const char* name;
    std::string ip;
    std::string expected_progress;
  };
  // A known board keeps its stored progress in the event, here 40 of 100. For an ip without a row
  // there is nothing stored, and the event falls back to 0 of 100.
  const Case cases[] = {
      {"board at 40 of 100", "10.0.0.7", progress_text("10.0.0.7", "reconnecting", 40, 100)},
      {"no such board", "10.0.0.99", progress_text("10.0.0.99", "reconnecting", 0, 100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRig rig(fast_schedule());
    rig.add_board("k", "10.0.0.7");
    ASSERT_TRUE(set_board_update_state(*rig.registry, "10.0.0.7", "updating", 40, 100));

    mark_reconnecting(rig.app, *rig.registry, c.ip);
    const auto events = rig.sink->events();
    // Comparing the complete list of names checks the number of events and their order. It also
    // has to come before the lines below, which index events[0] and events[1] directly.
    ASSERT_EQ(rig.sink->names(),
              (std::vector<std::string>{"board-update-progress", "boards-updated"}));
    EXPECT_EQ(events[0].json, c.expected_progress);
    const auto b = rig.board_at("10.0.0.7");
    EXPECT_EQ(b->update_progress, (board::UpdateProgress{40, 100}));
    // With the unknown ip the event still goes out, but the board that does exist must stay
    // "updating".
    EXPECT_EQ(b->update_state, c.ip == "10.0.0.7" ? "reconnecting" : "updating");
    // The list has to be built after the registry is written. A list taken earlier would still say
    // "updating" for the board that has just become "reconnecting".
    EXPECT_EQ(nlohmann::json::parse(events[1].json).at(0)["update_state"], *b->update_state);
  }
}

TEST(ClearBoardUpdate, ClearsOnlyTheUpdateFieldsAndAlwaysPushesTheList) {
  UpdateRig rig(fast_schedule());
  rig.add_board("k", "10.0.0.7");
  ASSERT_TRUE(set_board_update_state(*rig.registry, "10.0.0.7", "finished", 100, 100));
  const auto before = rig.board_at("10.0.0.7");

  // Clearing an ip without a row leaves the other board exactly as it was and still pushes one
  // list.
  clear_board_update(rig.app, *rig.registry, "10.0.0.99");
  EXPECT_EQ(rig.board_at("10.0.0.7"), before);
  EXPECT_EQ(rig.sink->names(), std::vector<std::string>{"boards-updated"});

  clear_board_update(rig.app, *rig.registry, "10.0.0.7");
  // The expected row is the old one with two fields emptied. Comparing whole rows means that a
  // change to another field, such as the label, fails the test too.
  auto expected = *before;
  expected.update_state.reset();
  expected.update_progress.reset();
  EXPECT_EQ(rig.board_at("10.0.0.7"), expected);
  // Neither of the two clears sends a progress event; the interface learns of the end from the
  // list alone.
  EXPECT_EQ(rig.sink->count(events::kBoardUpdateProgress), 0u);
}

TEST(StartBoardUpdate, FailsBeforeSendingAnything) {
  struct Case {
    std::string ip;
    std::string error;
  };
  const Case cases[] = {
      {"", "No IP address"},
      {"   ", "No IP address"},
      {" \t\n", "No IP address"},
      {"10.9.9.9", "Board not found"},
      {" 10.0.0.70 ", "Board not found"},  // trimmed, then looked up exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("ip \"" + c.ip + "\"");
    // A fresh rig for each case keeps the events and states of one case out of the checks of the
    // next.
    UpdateRig rig(fast_schedule());
    rig.add_board("k", "10.0.0.7");
    const auto result = start_board_update(rig.app, rig.registry, c.ip);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // No event means that not even a "starting" list was pushed: the ip is checked before the row
    // is marked, so a failure has nothing to undo.
    EXPECT_TRUE(rig.sink->events().empty());
    EXPECT_FALSE(rig.board_at("10.0.0.7")->update_state);
  }
}

// The outcome a row ends with, once the board's update is over.
std::optional<board::UpdateOutcome> settled_outcome(UpdateRig& rig, const std::string& ip) {
  // Each poll overwrites this value, so the caller gets the one read last. If no outcome shows up
  // within 10 s it stays empty, which the callers catch with ASSERT_TRUE.
  std::optional<board::UpdateOutcome> out;
  (void)test::wait_for(
      [&] {
        const auto b = rig.board_at(ip);
        out = b ? b->update_outcome : std::nullopt;
        // An outcome alone does not mean the end, because a refusal is recorded while the monitor
        // still runs. The state must be gone as well, and the registry must count no running
        // update. That count covers the whole registry, so other boards in the rig would be waited
        // for too.
        return out && !b->update_state && rig.registry->running_updates() == 0;
      },
      10s);
  return out;
}

// Any answer starts the monitor; one outside 200-299 is recorded as a refusal
// at once, and stays the outcome while the board does not update after all.
TEST(StartBoardUpdate, AnyAnswerStartsTheMonitorAndARefusalIsTheOutcome) {
  struct Case {
    std::string ip;
    unsigned status;
    board::OutcomeKind kind;
    std::string text;
  };
  // The accepted start also ends without success: the board reports "finished" but no newer
  // version shows up afterwards, so the outcome is "unchanged" with the old version in its text.
  const Case cases[] = {
      {"127.0.41.2", 200, board::OutcomeKind::unchanged, "Still on 2.4.0"},
      {"127.0.41.3", 500, board::OutcomeKind::start_refused, "Start refused (HTTP 500)"},
      {"127.0.41.8", 503, board::OutcomeKind::start_refused, "Start refused (HTTP 503)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("answer " + std::to_string(c.status));
    UpdateRig rig(fast_schedule());
    rig.add_board("k", c.ip);
    auto config = quick_board(c.ip);
    // The body is not JSON on purpose: the status alone decides whether the start was refused.
    config.start_reply = {c.status, "whatever", false};
    auto board = rig.serve(std::move(config));
    ASSERT_TRUE(board);

    // Read before the call, so that the end time recorded later cannot be smaller.
    const auto before = epoch_ms_now();
    const auto result = start_board_update(rig.app, rig.registry, "  " + c.ip + " ");
    ASSERT_TRUE(result) << result.error();

    // The monitor follows the board under the trimmed ip until it is cleared.
    ASSERT_TRUE(test::wait_for(
        [&] {
          const auto texts = rig.progress_texts(c.ip);
          // "reconnecting" is published before the row is cleared, so both conditions are needed.
          // Waiting for the text alone could go on while the monitor is still at work.
          return !texts.empty() && texts.back() == progress_text(c.ip, "reconnecting", 100, 100) &&
                 !rig.board_at(c.ip)->update_state;
        },
        10s));
    EXPECT_EQ(rig.progress_texts(c.ip).front(), progress_text(c.ip, "finished", 100, 100));
    const auto starts = board->requests_for("/gorlen_ota/start_update");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].method, "POST");
    EXPECT_EQ(starts[0].content_type, "application/json");
    // The body is compared as text, not as parsed JSON, so added spaces or another key order would
    // fail here.
    EXPECT_EQ(starts[0].body, R"({"format_storage":false})");
    EXPECT_EQ(starts[0].body.size(), 24u);

    // With a slot free the board is never shown waiting: "starting" is the
    // first list pushed, before the request.
    const auto events = rig.sink->events();
    // Must stop the test before at(0) below, which would throw on an empty list.
    ASSERT_GE(events.size(), 1u);
    const auto first = events.at(0);
    EXPECT_EQ(first.name, events::kBoardsUpdated);
    const auto listed = nlohmann::json::parse(first.json).at(0);
    EXPECT_EQ(listed["update_state"], "starting");
    EXPECT_EQ(listed["update_progress"], nlohmann::json::parse(R"({"progress":0,"total":100})"));
    // The offer is withdrawn in the same list that shows "starting", so a viewer does not see the
    // board as updating and still on offer.
    EXPECT_EQ(listed["update_available"], false);
    EXPECT_TRUE(listed["queue_position"].is_null());
    // Equal times are allowed, since the push and the request may fall within the same clock tick.
    EXPECT_LE(first.at, starts[0].at);

    const auto outcome = settled_outcome(rig, c.ip);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, c.kind);
    EXPECT_EQ(outcome->text, c.text);
    EXPECT_GE(outcome->ended_at, before);
    const auto ends = rig.update_ends->ends();
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.front().name, "board-k");
    EXPECT_EQ(ends.front().text, c.text);
  }
}

// A refused start is still followed, but only while the board shows that it
// started after all: a board that answers with no update in progress ends its
// update at that answer, instead of being shown "updating" until the last poll.
TEST(StartBoardUpdate, ARefusedStartEndsAtTheFirstAnswerWithoutAnUpdate) {
  // There is no "state" inside "ota" here, and that is what tells the monitor that no update is in
  // progress. kNew has the same shape and differs in the current version, 2.5.0 instead of 2.4.0.
  constexpr const char* kIdle = R"({"board_model":"Gorlen X2","ota":{"updatable":[
      {"current_firmware_version":"2.4.0","available_firmware_version":"2.5.0"}]}})";
  constexpr const char* kUpdating =
      R"({"board_model":"Gorlen X2","ota":{"state":"updating","progress":40,"total":100}})";
  constexpr const char* kFinished =
      R"({"board_model":"Gorlen X2","ota":{"state":"finished","progress":100,"total":100}})";
  constexpr const char* kNew = R"({"board_model":"Gorlen X2","ota":{"updatable":[
      {"current_firmware_version":"2.5.0","available_firmware_version":"2.5.0"}]}})";
  struct Case {
    const char* name;
    std::string ip;
    // n counts the polls from zero, so a case can answer each poll differently.
    std::function<HttpReply(std::size_t n)> system_state;
    std::vector<std::string> shown;  // the states pushed, in order
    std::size_t polls;               // GET /system_state until the end
    const char* outcome;
  };
  const std::vector<Case> cases = {
      {"did not start",
       "127.0.41.30",
       [=](std::size_t) {
         return HttpReply{200, kIdle};
       },
       {},
       1,
       "Start refused (HTTP 503)"},
      // Followed to its end like any update.
      {"started after all",
       "127.0.41.31",
       [=](std::size_t n) {
         // Poll 0 shows "updating" and poll 1 "finished". The monitor then publishes
         // "reconnecting" and asks again; poll 2 reports 2.5.0 and ends the update. That gives
         // three polls and three states.
         return HttpReply{200, n == 0 ? kUpdating : n == 1 ? kFinished : kNew};
       },
       {"updating", "finished", "reconnecting"},
       3,
       "Updated to 2.5.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRig rig(fast_schedule());
    rig.add_board("k", c.ip);
    // The WebSocket is accepted and stays silent: its time-out hands over to polling.
    auto board = rig.serve({.ip = c.ip,
                            .ws = WsMode::corvanel,
                            .system_state = c.system_state,
                            .start_reply = {503, R"({"status":"busy"})", false}});
    ASSERT_TRUE(board);
    const auto result = start_board_update(rig.app, rig.registry, c.ip);
    ASSERT_TRUE(result) << result.error();

    // In the second case the refusal is recorded first and replaced later, so the text checked
    // below is the final one and not the 503.
    const auto outcome = settled_outcome(rig, c.ip);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->text, c.outcome);
    std::vector<std::string> shown;
    for (const auto& text : rig.progress_texts(c.ip)) {
      // Just the state is kept, because this test is about which steps are shown and not about
      // their numbers.
      shown.push_back(nlohmann::json::parse(text).at("state").get<std::string>());
    }
    EXPECT_EQ(shown, c.shown);
    // An exact count shows that the monitor stopped at the deciding answer. In the first case a
    // second poll would mean that it went on after the idle reply.
    EXPECT_EQ(board->requests_for("/system_state").size(), c.polls);
    // Nothing holds the board: it can be started again at once.
    EXPECT_EQ(rig.registry->running_updates(), 0u);
  }
}

// A redirect is the board's answer, not a place to go: the start counts as
// answered, and nothing is sent where the redirect points.
TEST(StartBoardUpdate, ARedirectIsNotFollowed) {
  const std::string ip = "127.0.41.20";
  // Created outside the loop, so it gathers the requests of all three statuses and one check after
  // the loop is enough.
  test::TestHttpServer elsewhere("127.0.41.21", 0, [](const test::ServerRequest&) {
    test::ServerReply r;
    r.body = "{}";
    return r;
  });
  // 307 and 308 ask a client to repeat the POST with its body, while a 302 is commonly followed
  // with a GET. Both kinds of following are covered.
  for (unsigned status : {302u, 307u, 308u}) {
    SCOPED_TRACE(status);
    UpdateRig rig(fast_schedule());
    rig.add_board("k", ip);
    test::TestHttpServer board(ip, rig.app.targets.board_port, [&](const test::ServerRequest& r) {
      test::ServerReply reply;
      // Everything except the start gets a 404, so the monitor finds neither a WebSocket nor a
      // system state, and the refusal remains the outcome.
      reply.status = 404;
      if (r.target == "/gorlen_ota/start_update") {
        reply.status = status;
        reply.headers = {{"Location", elsewhere.url("/gorlen_ota/start_update")}};
      }
      return reply;
    });
    const auto result = start_board_update(rig.app, rig.registry, ip);
    ASSERT_TRUE(result) << result.error();
    const auto outcome = settled_outcome(rig, ip);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->text, "Start refused (HTTP " + std::to_string(status) + ")");
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(StartBoardUpdate, UnansweredStartFailsAfterItsDeadlineAndLeavesNothingMarked) {
  const std::string ip = "127.0.41.4";
  Schedule s = fast_schedule();
  // Short enough for a quick test; the same 200 ms must come back in the outcome text and as the
  // least time until the end.
  s.update_start_timeout = 200ms;
  UpdateRig rig(s);
  rig.add_board("k", ip);
  auto config = quick_board(ip);
  config.start_reply.hang = true;
  auto board = rig.serve(std::move(config));
  ASSERT_TRUE(board);

  const auto began = epoch_ms_now();
  // The call itself succeeds although the board does not answer. Once the checks on the ip have
  // passed, a failure is reported through the outcome and not through this result.
  ASSERT_TRUE(start_board_update(rig.app, rig.registry, ip));
  const auto outcome = settled_outcome(rig, ip);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, board::OutcomeKind::start_failed);
  EXPECT_EQ(outcome->text, "Start failed: no answer in 200 ms");
  EXPECT_GE(outcome->ended_at - began, 200);

  // Nothing follows the board, so nothing says it is being updated; the
  // offer is still there and a new start is possible.
  const auto b = rig.board_at(ip);
  EXPECT_FALSE(b->update_state);
  EXPECT_FALSE(b->update_progress);
  EXPECT_EQ(b->update_label, "Update to 2.5.0");
  // This wait is expected to run out. The start is the one request allowed, so a second one within
  // 300 ms would mean that a monitor is polling the board.
  EXPECT_FALSE(test::wait_for([&] { return board->requests().size() > 1; }, 300ms));
  EXPECT_TRUE(board->sessions().empty());
  EXPECT_EQ(rig.sink->count(events::kBoardUpdateProgress), 0u);
  EXPECT_EQ(rig.registry->running_updates(), 0u);
}

// Nothing listens at the board's address: the connection is refused.
TEST(StartBoardUpdate, ARefusedConnectionIsAFailedStart) {
  const std::string ip = "127.0.41.251";
  UpdateRig rig(fast_schedule());
  rig.add_board("k", ip);
  // As with the unanswered start, a refused connection does not make the call fail; it shows up in
  // the outcome.
  ASSERT_TRUE(start_board_update(rig.app, rig.registry, ip));
  const auto outcome = settled_outcome(rig, ip);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->text, "Start failed: connection refused");
}

TEST(StartFailureReason, IsShortAndSaysWhy) {
  // The part up to "failed: " names the URL and is dropped. "timed out" is replaced by the
  // deadline passed in, so 5s gives "no answer in 5 s".
  EXPECT_EQ(start_failure_reason("request to http://10.0.0.5/gorlen_ota/start_update failed: "
                                 "timed out",
                                 5s),
            "no answer in 5 s");
  EXPECT_EQ(
      start_failure_reason("request to http://10.0.0.5/x failed: connect: Connection refused", 5s),
      "connection refused");
  // A cause without wording of its own keeps the text that follows "failed: ", including "connect:
  // ".
  EXPECT_EQ(
      start_failure_reason("request to http://10.0.0.5/x failed: connect: No route to host", 5s),
      "connect: No route to host");
  // A message without the "request to" prefix passes through unchanged.
  EXPECT_EQ(start_failure_reason("invalid HTTP client options", 5s), "invalid HTTP client options");
}

TEST(StartBoardUpdate, AddressNoBoardMayHaveIsNeverRequestedNorMarked) {
  struct Case {
    std::string ip;
    bool loopback_boards;  // the rig's boards live on loopback unless this is off
  };
  // The table covers a port with a path, a host name, a trailing slash, IPv6, multicast and the
  // unspecified address. The last row is a well-formed address that is refused just because
  // loopback boards are switched off.
  for (const auto& [ip, loopback_boards] : std::vector<Case>{{"127.0.41.9:8080/x", true},
                                                             {"evil.example/x", true},
                                                             {"127.0.41.9/", true},
                                                             {"::1", true},
                                                             {"224.0.0.251", true},
                                                             {"0.0.0.0", true},
                                                             {"127.0.41.9", false}}) {
    SCOPED_TRACE(ip);
    UpdateRig rig(fast_schedule());
    rig.app.targets.board_addresses.loopback = loopback_boards;
    // Where most of these would lead.
    test::TestHttpServer board("127.0.41.9", rig.app.targets.board_port,
                               [](const test::ServerRequest&) { return test::ServerReply{}; });
    // The row is stored under this very ip, so the lookup would succeed. The error below therefore
    // comes from the address check and not from a missing board.
    rig.add_board("k", ip);
    const auto result = start_board_update(rig.app, rig.registry, ip);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Not a board address: " + ip);
    EXPECT_FALSE(rig.board_at(ip)->update_state);
    EXPECT_TRUE(rig.sink->events().empty());
    EXPECT_TRUE(board.requests().empty());
  }
}

TEST(StartBoardUpdate, ABoardBeingStartedOrUpdatedIsNeverStartedAgain) {
  const std::vector<std::string> ips = {"127.0.41.30", "127.0.41.31", "127.0.41.32"};
  Schedule s = fast_schedule();
  // The monitors sit waiting for the test to set "go". With the fast schedule's own limit they
  // could give up on the silent WebSocket before that.
  s.ws_message_timeout = 10s;
  UpdateRig rig(s);
  std::vector<std::unique_ptr<FakeBoard>> boards;
  std::atomic<bool> go{false};
  for (std::size_t i = 0; i < ips.size(); ++i) {
    rig.add_board("k" + std::to_string(i), ips[i]);
    // Each board answers its start slowly and reports "finished" only when told.
    auto config = quick_board(ips[i]);
    // The first report shows that the update is running, and the middle step then holds the board
    // there, so the repeated start below surely meets a running monitor.
    config.ws_script = {{WsStep::Kind::text, R"({"ota":{"state":"updating","progress":10}})"},
                        {WsStep::Kind::wait_until, "", [&go] { return go.load(); }},
                        {WsStep::Kind::text, R"({"ota":{"state":"finished","progress":100}})"}};
    boards.push_back(rig.serve(std::move(config)));
    ASSERT_TRUE(boards.back());
  }

  // "Update All" confirmed twice at once, from two threads.
  std::atomic<std::uint32_t> started{0};
  auto start_all = [&] {
    const auto n = start_all_board_updates(rig.app, rig.registry, ips);
    // A call that started nothing returns an error and adds 0. The two threads may share the
    // boards in different ways, such as 3 and 0 or 2 and 1, but the sum must be 3.
    started += n ? *n : 0;
  };
  std::thread first(start_all);
  std::thread second(start_all);
  first.join();
  second.join();
  EXPECT_EQ(started.load(), ips.size());
  for (const auto& board : boards) {
    // An open session shows that the start has been answered and the monitor has taken over, so
    // the number of start requests can be checked now.
    ASSERT_TRUE(test::wait_for([&] { return !board->sessions().empty(); }, 10s));
    EXPECT_EQ(board->requests_for("/gorlen_ota/start_update").size(), 1u);
  }
  // And once more for one board while its monitor runs.
  const auto again = start_board_update(rig.app, rig.registry, ips[0]);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Update already running");
  EXPECT_EQ(boards[0]->requests_for("/gorlen_ota/start_update").size(), 1u);

  // Releases all three boards at once; they then report "finished" and their monitors can come to
  // an end.
  go = true;
  ASSERT_TRUE(test::wait_for([&] { return rig.registry->running_updates() == 0; }, 10s));
  for (std::size_t i = 0; i < ips.size(); ++i) {
    EXPECT_EQ(boards[i]->sessions().size(), 1u) << "one monitor per board";
  }
  // Once it is over the board can be updated again.
  const auto later = start_board_update(rig.app, rig.registry, ips[0]);
  EXPECT_TRUE(later) << later.error();
}

TEST(StartAllBoardUpdates, CountsTheStartsThatSucceeded) {
  const std::string ip = "127.0.41.5";
  UpdateRig rig(fast_schedule());
  rig.add_board("k", ip);
  auto board = rig.serve(quick_board(ip));
  ASSERT_TRUE(board);

  // A blank entry and an unknown board do not stop the others: of the three, one start succeeds
  // and the count is 1.
  const auto started = start_all_board_updates(rig.app, rig.registry, {"   ", ip, "10.77.0.1"});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, 1u);
  // The update has to be over before the requests are counted, because a returned count does not
  // show that the request has reached the board.
  ASSERT_TRUE(settled_outcome(rig, ip));
  EXPECT_EQ(board->requests_for("/gorlen_ota/start_update").size(), 1u);
}

TEST(StartAllBoardUpdates, NothingStartedIsAFailure) {
  // An empty list, blank entries and an unknown board give the same error. The individual reasons,
  // such as "Board not found", are not passed on.
  const std::vector<std::vector<std::string>> lists = {{}, {"", "  "}, {"10.77.0.1"}};
  for (const auto& ips : lists) {
    SCOPED_TRACE(ips.size());
    UpdateRig rig(fast_schedule());
    rig.add_board("k", "10.0.0.7");
    const auto started = start_all_board_updates(rig.app, rig.registry, ips);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "No updates started");
  }
}

TEST(StartAllBoardUpdates, MonitorsOfSeveralBoardsRunInParallel) {
  const std::string ip_a = "127.0.41.6";
  const std::string ip_b = "127.0.41.7";
  Schedule s = fast_schedule();
  // Each board stays silent until the other one is connected, so the limit between messages must
  // outlast that wait.
  s.ws_message_timeout = 10s;
  UpdateRig rig(s);
  rig.add_board("a", ip_a);
  rig.add_board("b", ip_b);

  // Each board reports "finished" only once both have a monitor connected;
  // monitors that ran one after the other would never get there.
  std::unique_ptr<FakeBoard> a;
  std::unique_ptr<FakeBoard> b;
  // Captures the pointers by reference, because the boards are created after this lambda. The null
  // checks cover the time until both exist.
  auto both_connected = [&] { return a && b && !a->sessions().empty() && !b->sessions().empty(); };
  auto script = std::vector<WsStep>{
      {WsStep::Kind::text, R"({"ota":{"state":"updating","progress":10}})"},
      {WsStep::Kind::wait_until, "", both_connected},
      {WsStep::Kind::text, R"({"ota":{"state":"finished","progress":100}})"},
  };
  a = rig.serve({.ip = ip_a, .ws = WsMode::corvanel, .ws_script = script});
  b = rig.serve({.ip = ip_b, .ws = WsMode::corvanel, .ws_script = script});
  ASSERT_TRUE(a && b);

  const auto started = start_all_board_updates(rig.app, rig.registry, {ip_a, ip_b});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, 2u);
  ASSERT_TRUE(test::wait_for(
      [&] { return !rig.board_at(ip_a)->update_state && !rig.board_at(ip_b)->update_state; }, 10s));
  for (const auto& ip : {ip_a, ip_b}) {
    // The first report has no total and is shown as 10 of 100. Comparing the full list for each ip
    // also shows that no report was repeated or credited to the other board.
    const std::vector<std::string> expected = {
        progress_text(ip, "updating", 10, 100),
        progress_text(ip, "finished", 100, 100),
        progress_text(ip, "reconnecting", 100, 100),
    };
    EXPECT_EQ(rig.progress_texts(ip), expected);
  }
}

// The simulated board program plays the whole update: its reports over the
// WebSocket (or none, by its fault), the restart, and its return.
TEST(StartBoardUpdate, UpdatesOfTheSimulatedBoardRunToTheirEnd) {
  struct Case {
    const char* fault;
    bool reports_finished;  // the monitor sees "finished" before waiting for the board
    const char* outcome;
  };
  const Case cases[] = {
      {"none", true, "Updated to 2.5.0"},
      {"bad_messages", true, "Updated to 2.5.0"},
      // Refused at first, but it updated after all.
      {"start_500", true, "Updated to 2.5.0"},
      {"no_ws", true, "Updated to 2.5.0"},
      {"no_subprotocol", true, "Updated to 2.5.0"},
      {"http_only", true, "Updated to 2.5.0"},
      {"silent", false, "Updated to 2.5.0"},
      {"never_back", true, "Did not come back"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string ip = "127.0.41." + std::to_string(20 + index);
    const std::uint16_t port = test::free_tcp_port(ip);
    // The process id keeps test runs side by side apart, and the index does the same for the cases
    // within one run.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("update-test-" + std::to_string(::getpid()) + "-" + std::to_string(index));
    // The code below sees the raised value: the first case has the address ending in 20 but the
    // presence port 22442.
    ++index;
    std::filesystem::create_directories(dir);
    const auto config_path = (dir / "boards.json").string();
    nlohmann::json board = {{"name", "sim"},
                            {"board_type", "Gorlen X2"},
                            {"firmware", "2.4.0"},
                            {"ip", ip},
                            {"mac", "00:1a:2b:3c:4d:5e"},
                            {"presence", false},
                            {"http_port", port},
                            {"ota", {{"available_firmware_version", "2.5.0"}}}};
    board["update"] = {{"steps", 4},        {"duration_ms", 400},      {"finished_ms", 100},
                       {"offline_ms", 300}, {"new_firmware", "2.5.0"}, {"fault", c.fault}};
    const nlohmann::json config = {
        {"presence_port", 22441 + index}, {"presence_bind", ip}, {"boards", {board}}};
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the simulator is started to read it.
    std::ofstream(config_path) << config.dump();

    auto sim = test::Process::start({TOLVO_BOARD_SIM, "--config", config_path});
    ASSERT_TRUE(sim) << sim.error();
    // The simulator must be up before the start is sent; otherwise the refused connection would be
    // recorded as a failed start.
    ASSERT_TRUE((*sim)->wait_for_line("ready", 5s));

    Schedule s = fast_schedule();
    s.ws_message_timeout = 1s;  // longer than the board's pauses between reports
    UpdateRig rig(s);
    // The simulator listens on a port picked for this case, so the rig has to be pointed there
    // before the update starts.
    rig.app.targets.board_port = port;
    rig.add_board("k", ip);
    const auto result = start_board_update(rig.app, rig.registry, ip);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(test::wait_for(
        [&] {
          const auto texts = rig.progress_texts(ip);
          // This also holds for "never_back": the monitor gives up at some point and clears the
          // row, and the outcome then tells that case from the others.
          return !texts.empty() && texts.back() == progress_text(ip, "reconnecting", 100, 100) &&
                 !rig.board_at(ip)->update_state;
        },
        30s));
    const auto texts = rig.progress_texts(ip);
    // With "silent" the monitor moves on to "reconnecting" without having seen "finished", yet the
    // outcome is the same, since the new version is found once the board is back.
    const bool saw_finished = std::find(texts.begin(), texts.end(),
                                        progress_text(ip, "finished", 100, 100)) != texts.end();
    EXPECT_EQ(saw_finished, c.reports_finished);
    const auto outcome = settled_outcome(rig, ip);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->text, c.outcome);
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace tolvo::update
