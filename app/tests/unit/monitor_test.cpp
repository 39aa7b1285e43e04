// Following a running update: the progress report decoder, the WebSocket
// phase, HTTP polling and the wait for the board to come back.
#include "update/monitor.hpp"
#include "update/report.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/strand.hpp>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <vector>

#include "board/text.hpp"
#include "fake_board.hpp"
#include "net/websocket.hpp"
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
using Kind = WsStep::Kind;

constexpr const char* kBack = R"({"board_model":"Gorlen X2"})";

// A board down at its first check after "finished" and back at the next.
HttpReply down_then_back(std::size_t n) {
  return n == 0 ? HttpReply{500, ""} : HttpReply{200, kBack};
}
constexpr const char* kFinishedState =
    R"({"board_model":"Gorlen X2","ota":{"state":"finished","progress":100,"total":100}})";

// Starts one monitor on its own strand of the rig's runtime.
std::future<void> start_monitor(UpdateRig& rig, const std::string& ip) {
  return test::start_async(boost::asio::make_strand(rig.io),
                           monitor_board_update(rig.app, rig.registry, ip));
}

// Runs one monitor to its end (bounded).
void run_monitor(UpdateRig& rig, const std::string& ip, std::chrono::milliseconds bound = 20s) {
  test::finish(start_monitor(rig, ip), bound);
}

// ---------------------------------------------------------------------------

TEST(ParseOtaProgress, DecodesReportsByTheirRules) {
  struct Case {
    const char* text;
    std::optional<OtaProgress> expected;
  };
  const Case cases[] = {
      {R"({"ota":{"state":"updating","progress":512,"total":1024}})",
       OtaProgress{"updating", 512, 1024}},
      {R"({"board_model":"X","ota":{"state":"started","extra":[1]},"more":{}})",
       OtaProgress{"started", 0, 100}},
      {R"({"ota":{"state":"updating","progress":3,"total":0}})", OtaProgress{"updating", 3, 1}},
      // Only the low 32 bits are kept.
      {R"({"ota":{"state":"s","progress":4294967297,"total":4294967301}})", OtaProgress{"s", 1, 5}},
      // A total whose low 32 bits are zero is still never zero.
      {R"({"ota":{"state":"s","progress":1,"total":4294967296}})", OtaProgress{"s", 1, 1}},
      // Negative numbers and fractions count as another type.
      {R"({"ota":{"state":"s","progress":-1,"total":-3}})", OtaProgress{"s", 0, 100}},
      {R"({"ota":{"state":"s","progress":1.5,"total":2.0}})", OtaProgress{"s", 0, 100}},
      {R"({"ota":{"state":"s","progress":"7","total":null}})", OtaProgress{"s", 0, 100}},
      // Letter case is kept as the board sent it.
      {R"({"ota":{"state":"Finished"}})", OtaProgress{"Finished", 0, 100}},
      {R"({"ota":{"state":5}})", std::nullopt},
      {R"({"ota":{"progress":5}})", std::nullopt},
      {R"({"ota":"finished"})", std::nullopt},
      {R"({"state":"finished"})", std::nullopt},
      {R"([{"ota":{"state":"finished"}}])", std::nullopt},
      {R"({"ota":{"state":"finished"})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      // A key named twice, at any level, makes the report unusable.
      {R"({"ota":{"state":"finished","state":"updating"}})", std::nullopt},
      {R"({"ota":{"state":"updating","progress":1,"progress":2}})", std::nullopt},
      {R"({"ota":{"state":"finished"},"ota":{"state":"updating"}})", std::nullopt},
      {R"({"x":{"a":1,"a":2},"ota":{"state":"finished"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ota_progress(c.text), c.expected) << c.text;
  }
  // A state is a word; a long one is cut when decoded.
  const auto long_state =
      parse_ota_progress(R"({"ota":{"state":")" + std::string(60'000, 's') + R"("}})");
  ASSERT_TRUE(long_state);
  EXPECT_EQ(long_state->state, std::string(board::kPeerTextMax, 's'));
}

TEST(ParseOtaProgress, SystemStateCarriesTheSameReport) {
  const auto state = nlohmann::json::parse(
      R"({"board_model":"Gorlen X2","uptime":5,"ota":{"state":"finished","progress":9,"total":9,
          "updatable":[]}})");
  EXPECT_EQ(parse_ota_from_system_state(state), (OtaProgress{"finished", 9, 9}));
  EXPECT_EQ(parse_ota_from_system_state(nlohmann::json::parse(kBack)), std::nullopt);
}

// ---------------------------------------------------------------------------

// ---- a board's script in, the progress the page is shown out ----------------

// One "board-update-progress" payload.
struct Shown {
  const char* state;
  std::uint32_t progress;
  std::uint32_t total = 100;
};

// What a finished monitor left behind, for the checks only one case makes.
struct Outcome {
  UpdateRig& rig;
  FakeBoard& board;
  const Schedule& schedule;
  const std::string& ip;
};

struct ScriptCase {
  const char* name;
  std::string ip;
  WsMode ws = WsMode::refuse;
  std::vector<WsStep> script = {};
  std::function<HttpReply(std::size_t n)> system_state = {};  // empty: a plain board
  std::chrono::milliseconds message_timeout{0};               // 0: the fast schedule's
  std::vector<Shown> shown = {};                              // every payload, in order
  std::optional<std::size_t> system_state_reads = std::nullopt;
  std::optional<std::size_t> ws_sessions = std::nullopt;
  std::optional<std::vector<std::string>> pongs = std::nullopt;
  std::function<void(const Outcome&)> also = {};
};

void PrintTo(const ScriptCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<ScriptCase> script_cases() {
  std::vector<ScriptCase> cases;

  cases.push_back(
      {.name = "WebSocket reports are published in order, then the board is cleared",
       .ip = "127.0.42.2",
       .ws = WsMode::corvanel,
       .script = {{Kind::text, R"({"ota":{"state":"updating","progress":512,"total":1024}})"},
                  {Kind::text, R"({"ota":{"state":"finished","progress":100,"total":100}})"}},
       .system_state = down_then_back,
       .shown = {{"updating", 512, 1024}, {"finished", 100, 100}, {"reconnecting", 100, 100}},
       // Progress came over the WebSocket only; the system-state requests are the checks.
       .system_state_reads = 2,
       .also = [](const Outcome& o) {
         const auto events = o.rig.sink->events();
         const std::vector<std::string> expected_names = {
             "board-update-progress", "boards-updated", "board-update-progress", "boards-updated",
             "board-update-progress", "boards-updated", "boards-updated"};
         ASSERT_EQ(o.rig.sink->names(), expected_names);
         // Each list shows what was just written.
         auto listed = [&](std::size_t i) { return nlohmann::json::parse(events[i].json).at(0); };
         EXPECT_EQ(listed(1)["update_state"], "updating");
         EXPECT_EQ(listed(1)["update_progress"],
                   nlohmann::json::parse(R"({"progress":512,"total":1024})"));
         EXPECT_EQ(listed(1)["update_available"], false);
         EXPECT_EQ(listed(5)["update_state"], "reconnecting");
         EXPECT_EQ(listed(5)["live"], false) << "down for its restart";
         EXPECT_TRUE(listed(6)["update_state"].is_null());
         EXPECT_EQ(listed(6)["live"], true) << "read again as it came back";
         EXPECT_TRUE(listed(6)["update_progress"].is_null());
         // "reconnecting" stays up for at least one pause: the board was down at once.
         EXPECT_GE(events[6].at - events[4].at, o.rig.app.timing().reconnect_pause);
         const auto after = o.rig.board_at(o.ip);
         ASSERT_TRUE(after);
         EXPECT_FALSE(after->update_progress);
         EXPECT_EQ(after->update_label, "Update to 2.5.0");
       }});

  cases.push_back({.name = "odd messages are ignored and Pings answered",
                   .ip = "127.0.42.3",
                   .ws = WsMode::corvanel,
                   .script = {{Kind::text, "not json"},
                              {Kind::text, R"({"status":"fine"})"},
                              {Kind::text, R"({"ota":{"state":7}})"},
                              {Kind::binary, R"({"ota":{"state":"finished"}})"},
                              {Kind::ping, "hb-1"},
                              {Kind::text, R"({"ota":{"state":"FINISHED","progress":99}})"},
                              {Kind::text, R"({"ota":{"state":"finished","progress":100}})"}},
                   .shown = {{"FINISHED", 99}, {"finished", 100}, {"reconnecting", 100}},
                   // One connection carried everything, and the Ping came back with its payload.
                   .ws_sessions = 1,
                   .pongs = std::vector<std::string>{"hb-1"}});

  {
    // Four times the message time-out in all, a Ping every 60 ms and a report
    // every 240 ms: the phase goes on to "finished".
    ScriptCase c{.name = "Pings keep the WebSocket alive while reports come",
                 .ip = "127.0.42.4",
                 .ws = WsMode::corvanel,
                 .system_state = down_then_back,
                 .message_timeout = 300ms,
                 .system_state_reads = 2,  // only the checks after "finished"
                 .pongs = std::vector<std::string>(20, "p")};
    for (int r = 0; r < 5; ++r) {
      c.script.push_back({Kind::text, R"({"ota":{"state":"updating","progress":10}})"});
      c.shown.push_back({"updating", 10});
      for (int i = 0; i < 4; ++i) {
        c.script.push_back({.kind = Kind::pause, .delay = 60ms});
        c.script.push_back({.kind = Kind::ping, .data = "p"});
      }
    }
    c.script.push_back({Kind::text, R"({"ota":{"state":"finished","progress":100}})"});
    c.shown.push_back({"finished", 100});
    c.shown.push_back({"reconnecting", 100});
    cases.push_back(std::move(c));
  }

  {
    // One report, then only Pings, every 60 ms for 6 s: each restarts the
    // message time-out, none is a report.
    ScriptCase c{.name = "Pings without reports end the WebSocket phase",
                 .ip = "127.0.42.5",
                 .ws = WsMode::corvanel,
                 .script = {{Kind::text, R"({"ota":{"state":"updating","progress":10}})"}},
                 .system_state =
                     [](std::size_t n) {
                       return HttpReply{200, n == 0 ? kFinishedState : kBack};
                     },
                 .message_timeout = 300ms,
                 .shown = {{"updating", 10}, {"finished", 100}, {"reconnecting", 100}},
                 .also =
                     [](const Outcome& o) {
                       // Polling took over one report time-out after the report, long
                       // before the Pings ended.
                       const auto polls = o.board.requests_for("/system_state");
                       ASSERT_FALSE(polls.empty());
                       const auto report_at = o.rig.sink->events().at(0).at;
                       EXPECT_GE(polls.front().at - report_at, o.schedule.ws_message_timeout);
                       EXPECT_LT(polls.front().at - report_at, 3s);
                     }};
    for (int i = 0; i < 100; ++i) {
      c.script.push_back({.kind = Kind::pause, .delay = 60ms});
      c.script.push_back({.kind = Kind::ping, .data = "p"});
    }
    cases.push_back(std::move(c));
  }

  cases.push_back({.name = "failed polls mark reconnecting and keep the progress",
                   .ip = "127.0.42.22",
                   .system_state =
                       [](std::size_t n) {
                         switch (n) {
                           case 0:
                             return HttpReply{200, R"({"ota":{"state":"updating","progress":40}})"};
                           case 1:
                             return HttpReply{500, "oops"};
                           case 2:
                             return HttpReply{200, "{not json"};
                           case 3:
                             // A key named twice: no report, however the last one reads.
                             return HttpReply{
                                 200,
                                 R"({"ota":{"state":"updating","state":"finished","total":100}})"};
                           case 4:
                             return HttpReply{200, kFinishedState};
                           default:
                             return HttpReply{200, kBack};
                         }
                       },
                   .shown = {{"updating", 40},
                             {"reconnecting", 40},
                             {"reconnecting", 40},
                             {"reconnecting", 40},
                             {"finished", 100},
                             {"reconnecting", 100}},
                   .also =
                       [](const Outcome& o) {
                         // The list pushed after a failed poll shows the kept progress.
                         const auto lists = o.rig.sink->named(events::kBoardsUpdated);
                         ASSERT_GE(lists.size(), 2u);
                         const auto second = nlohmann::json::parse(lists[1].json).at(0);
                         EXPECT_EQ(second["update_state"], "reconnecting");
                         EXPECT_EQ(second["update_progress"]["progress"], 40);
                       }});
  return cases;
}

class MonitorScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(MonitorScript, ShowsWhatTheBoardReported) {
  const ScriptCase& c = GetParam();
  Schedule s = fast_schedule();
  if (c.message_timeout > 0ms) {
    s.ws_message_timeout = c.message_timeout;
  }
  UpdateRig rig(s);
  rig.add_board("a1", c.ip);
  auto board =
      rig.serve({.ip = c.ip, .ws = c.ws, .ws_script = c.script, .system_state = c.system_state});
  ASSERT_TRUE(board);
  run_monitor(rig, c.ip);

  std::vector<std::string> expected;
  for (const Shown& shown : c.shown) {
    expected.push_back(progress_text(c.ip, shown.state, shown.progress, shown.total));
  }
  EXPECT_EQ(rig.progress_texts(c.ip), expected);
  const auto after = rig.board_at(c.ip);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->update_state);
  if (c.system_state_reads) {
    EXPECT_EQ(board->requests_for("/system_state").size(), *c.system_state_reads);
  }
  if (c.ws_sessions) {
    EXPECT_EQ(board->sessions().size(), *c.ws_sessions);
  }
  if (c.pongs) {
    EXPECT_TRUE(test::wait_for([&] { return board->pongs() == *c.pongs; }, 5s))
        << board->pongs().size() << " Pongs";
  }
  if (c.also) {
    c.also({rig, *board, s, c.ip});
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, MonitorScript, ::testing::ValuesIn(script_cases()),
                         test::NamedBy<&ScriptCase::name>());

TEST(Monitor, EveryWebSocketFailureFallsBackToPolling) {
  enum class Waited { no, message_timeout, open_timeout };
  struct Case {
    const char* name;
    std::string ip;
    WsMode mode;
    std::vector<WsStep> script;
    Waited waited;               // polling may start only once this time-out has run out
    std::size_t ws_reports = 0;  // reports published from the WebSocket
  };
  std::string flood;
  for (int i = 0; i < 64; ++i) {
    flood += test::ws_frame(R"({"ota":{"state":"updating","progress":)" + std::to_string(i) + "}}");
  }
  const std::vector<Case> cases = {
      {"no endpoint", "127.0.42.10", WsMode::refuse, {}, Waited::no},
      {"no subprotocol", "127.0.42.11", WsMode::no_subprotocol, {}, Waited::no},
      {"silence", "127.0.42.12", WsMode::corvanel, {}, Waited::message_timeout},
      {"close",
       "127.0.42.13",
       WsMode::corvanel,
       {{Kind::text, R"({"ota":{"state":"updating","progress":30}})"}, {Kind::close, ""}},
       Waited::no,
       1},
      {"handshake never answered", "127.0.42.14", WsMode::no_answer, {}, Waited::open_timeout},
      // The reports that follow a bad handshake are never read.
      {"wrong accept key, then a flood",
       "127.0.42.15",
       WsMode::wrong_accept,
       {{Kind::raw, flood}, {Kind::raw, flood}, {Kind::raw, flood}},
       Waited::no},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the time-out a case is about is short; the others are far longer
    // than the bound below, so a monitor that hung on to the WebSocket fails.
    Schedule s = fast_schedule();
    s.ws_connect_timeout = c.waited == Waited::open_timeout ? 300ms : 30s;
    s.ws_message_timeout = c.waited == Waited::message_timeout ? 300ms : 30s;
    UpdateRig rig(s);
    rig.add_board("a1", c.ip);
    auto board = rig.serve(
        {.ip = c.ip, .ws = c.mode, .ws_script = c.script, .system_state = [](std::size_t n) {
           return HttpReply{200, n == 0 ? kFinishedState : kBack, false};
         }});
    ASSERT_TRUE(board);
    const auto started = std::chrono::steady_clock::now();
    run_monitor(rig, c.ip, 10s);

    const auto texts = rig.progress_texts(c.ip);
    ASSERT_EQ(texts.size(), c.ws_reports + 2);
    EXPECT_EQ(texts[texts.size() - 2], progress_text(c.ip, "finished", 100, 100));
    EXPECT_EQ(texts.back(), progress_text(c.ip, "reconnecting", 100, 100));
    EXPECT_FALSE(rig.board_at(c.ip)->update_state);

    const auto polls = board->requests_for("/system_state");
    ASSERT_FALSE(polls.empty());
    if (c.waited == Waited::message_timeout) {
      ASSERT_EQ(board->sessions().size(), 1u);
      EXPECT_GE(polls[0].at - board->sessions()[0].opened, s.ws_message_timeout);
    } else if (c.waited == Waited::open_timeout) {
      // The deadline begins before the connection, which a loaded machine can
      // make late: only the monitor's start is surely before it.
      ASSERT_EQ(board->requests_for("/ws").size(), 1u);
      EXPECT_GE(polls[0].at - started, s.ws_connect_timeout);
      EXPECT_TRUE(board->sessions().empty());
    }
  }
}

// Whatever ends the WebSocket phase, the program ends the connection as the
// protocol asks: a Close frame, then the board's Close, waited for only
// briefly, and only then goes on to the next step.
TEST(Monitor, TheWebSocketEndsWithACloseFrame) {
  // The board's last word, and the code its Close is answered with.
  struct End {
    std::vector<WsStep> script;
    std::function<HttpReply(std::size_t n)> system_state;
    std::uint16_t code;
  };
  const End finished{{{Kind::text, R"({"ota":{"state":"finished"}})"}}, down_then_back, 1000};
  // One report, then nothing: the message time-out ends the phase, polling follows.
  const End silent{{{Kind::text, R"({"ota":{"state":"updating","progress":1,"total":9}})"}},
                   [](std::size_t n) {
                     return HttpReply{200, n == 0 ? kFinishedState : kBack};
                   },
                   1001};
  struct Case {
    const char* name;
    std::string ip;
    const End& end;
    bool board_answers;
    std::chrono::milliseconds close_wait;
  };
  const std::vector<Case> cases = {
      // Far beyond the bound below: the board's answer ends the wait.
      {"finished, a board that answers the Close", "127.0.42.24", finished, true, 30s},
      {"finished, a board that never answers", "127.0.42.25", finished, false, 300ms},
      {"a board that falls silent and answers the Close", "127.0.42.26", silent, true, 30s},
      {"a board that falls silent and never answers", "127.0.42.27", silent, false, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule s = fast_schedule();
    s.ws_close_wait = c.close_wait;
    UpdateRig rig(s);
    rig.add_board("a1", c.ip);
    auto board = rig.serve({.ip = c.ip,
                            .ws = WsMode::corvanel,
                            .ws_script = c.end.script,
                            .system_state = c.end.system_state,
                            .ws_answers_close = c.board_answers});
    ASSERT_TRUE(board);
    run_monitor(rig, c.ip, 10s);
    ASSERT_TRUE(test::wait_for(
        [&] { return board->sessions().size() == 1 && board->sessions()[0].ended; }, 5s));
    const auto session = board->sessions()[0];
    EXPECT_TRUE(session.got_close);
    EXPECT_EQ(session.close_code, c.end.code);
    const auto checks = board->requests_for("/system_state");
    ASSERT_FALSE(checks.empty());
    if (!c.board_answers) {
      // Given up on the answer after the wait, and only then checked.
      const auto before_close = &c.end == &silent ? s.ws_message_timeout : 0ms;
      EXPECT_GE(checks.front().at - session.opened, before_close + c.close_wait);
      EXPECT_GE(session.ended_at - session.opened, before_close + c.close_wait);
    }
  }
}

TEST(Monitor, PollingEstimatesProgressFromTheSeventhPoll) {
  const std::string ip = "127.0.42.20";
  UpdateRig rig(fast_schedule());
  rig.add_board("a1", ip);
  auto board = rig.serve({.ip = ip, .system_state = [](std::size_t n) {
                            return HttpReply{200, n == 51 ? kFinishedState : kBack, false};
                          }});
  ASSERT_TRUE(board);
  run_monitor(rig, ip);

  std::vector<std::uint32_t> estimates;
  for (const auto& text : rig.progress_texts(ip)) {
    const auto j = nlohmann::json::parse(text);
    if (j["state"] == "updating") {
      EXPECT_EQ(j["total"], 100);
      estimates.push_back(j["progress"].get<std::uint32_t>());
    }
  }
  // Polls 0-5 write nothing; poll 6 shows 2, poll 7 shows 4, poll 50 shows 90.
  ASSERT_EQ(estimates.size(), 45u);
  EXPECT_EQ(estimates[0], 2u);
  EXPECT_EQ(estimates[1], 4u);
  EXPECT_EQ(estimates[49 - 6], 88u);
  EXPECT_EQ(estimates[50 - 6], 90u);
  EXPECT_EQ(rig.progress_texts(ip).front(), progress_text(ip, "updating", 2, 100));
}

TEST(Monitor, EstimatesStopAtNinety) {
  const std::string ip = "127.0.42.21";
  Schedule s = fast_schedule();
  s.update_polls = 60;
  UpdateRig rig(s);
  rig.add_board("a1", ip);
  auto board = rig.serve({.ip = ip});  // answers, never reports
  ASSERT_TRUE(board);
  run_monitor(rig, ip);
  const auto texts = rig.progress_texts(ip);
  ASSERT_GE(texts.size(), 2u);
  // After the last poll the monitor waits for the board whatever it reported.
  EXPECT_EQ(texts[texts.size() - 2], progress_text(ip, "updating", 90, 100));
  EXPECT_EQ(texts.back(), progress_text(ip, "reconnecting", 100, 100));
}

TEST(Monitor, BoardThatNeverComesBackIsClearedAnyway) {
  // Nothing listens on this address, so every request is refused at once;
  // no port needs to be bound.
  const std::string ip = "127.0.42.250";
  UpdateRig rig(fast_schedule());
  rig.add_board("a1", ip, [](board::Board& b) {
    b.update_progress = board::UpdateProgress{12, 100};
    b.uptime = "2 hours";
    b.receiving_data = true;
  });
  const auto began = registry::Clock::now();
  run_monitor(rig, ip, 60s);

  const auto texts = rig.progress_texts(ip);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), progress_text(ip, "reconnecting", 12, 100));
  EXPECT_EQ(texts.back(), progress_text(ip, "reconnecting", 100, 100));
  const auto list = rig.last_list();
  ASSERT_TRUE(list) << "the last push is the list";
  const auto listed = list->at(0);
  EXPECT_TRUE(listed["update_state"].is_null());
  // Neither a success nor an idle board: unreachable until it answers again.
  EXPECT_EQ(listed["enrichment_status"], "failed");
  // Its last values stay for what it was; none of them is shown as current.
  EXPECT_EQ(listed["live"], false);
  EXPECT_EQ(listed["uptime"], "2 hours");
  EXPECT_EQ(listed["receiving_data"], true);
  EXPECT_FALSE(rig.board_at(ip)->update_state);
  EXPECT_EQ(rig.registry->running_updates(), 0u);
  // Seen at the give-up: listed, unreachable, for the whole pruning time from then.
  const auto& s = rig.app.timing();
  const auto given_up = rig.registry->entry_at(ip)->last_seen;
  EXPECT_GE(given_up - began, (s.reconnect_checks - 1) * s.reconnect_pause);
  (void)registry::prune_stale_boards(*rig.registry, given_up + s.stale_after - 1ms, s.stale_after);
  EXPECT_TRUE(rig.board_at(ip));
  (void)registry::prune_stale_boards(*rig.registry, given_up + s.stale_after, s.stale_after);
  EXPECT_FALSE(rig.board_at(ip));
  const auto ends = rig.update_ends->ends();
  ASSERT_EQ(ends.size(), 1u) << "told once, as not back";
  EXPECT_EQ(ends[0].name, "board-a1");
  EXPECT_EQ(ends[0].kind, board::OutcomeKind::lost);
  EXPECT_EQ(ends[0].text, "Did not come back");
  ASSERT_TRUE(listed["update_outcome"].is_object());
  EXPECT_EQ(listed["update_outcome"]["text"], "Did not come back");
}

// The rule alone, at exact times: an answer ends the wait once the board has
// restarted (a failed check, an up time that fell), runs the version it was
// offered and reports no update in progress, or has answered for the settle
// time after "finished".
TEST(BackAfterUpdate, TheFirstAnswerThatShowsTheBoardBack) {
  using Clock = std::chrono::steady_clock;
  struct Check {
    std::chrono::milliseconds at;              // since "finished"
    std::optional<std::uint64_t> uptime = {};  // answers with this up time
    bool answers = true;
    std::string model = "Gorlen X2";
    std::string firmware = "";                     // the firmware it says it runs
    std::optional<std::string> update_state = {};  // the update state it reports
  };
  struct Case {
    const char* name;
    std::optional<std::uint64_t> polled_uptime;  // reported while polling
    std::vector<Check> checks;
    std::optional<std::size_t> back_at;  // the check that ends the wait
    std::string before = "2.4.0";        // the firmware when the update began
    std::optional<std::string> offered = "2.5.0";
  };
  const std::vector<Case> cases = {
      {"down, then answering", {}, {{0ms, 500}, {1s, {}, false}, {2s, 3}}, 2},
      {"down, then answering without an up time", {}, {{0ms}, {1s, {}, false}, {2s}}, 2},
      {"an answer without a board model is no answer",
       {},
       {{0ms, 500}, {1s, 0, true, ""}, {2s, 2}},
       2},
      {"up time fell between two checks", {}, {{0ms, 500}, {1s, 501}, {2s, 1}}, 2},
      {"up time fell since the last poll", 7000, {{0ms, 2}}, 0},
      {"the same up time again is no restart", 500, {{0ms, 500}, {1s, 500}}, std::nullopt},
      {"answering all along: back at the settle time, not before",
       {},
       {{0ms, 500}, {9999ms, 510}, {10s, 510}},
       2},
      {"never answering", 500, {{0ms, {}, false}, {5s, {}, false}, {20s, {}, false}}, std::nullopt},
      {"installed without restarting: back at its first answer on the offered version",
       500,
       {{0ms, 501, true, "Gorlen X2", "2.5.0", "finished"}},
       0},
      {"installed without restarting, once it no longer reports the update running",
       500,
       {{0ms, 501, true, "Gorlen X2", "2.4.0", "finished"},
        {1s, 502, true, "Gorlen X2", "2.5.0", "updating"},
        {2s, 503, true, "Gorlen X2", "2.5.0", "reconnecting"},
        {3s, 504, true, "Gorlen X2", "2.5.0"}},
       3},
      {"still on the version it had: the settle time",
       500,
       {{0ms, 501, true, "Gorlen X2", "2.4.0"},
        {9999ms, 502, true, "Gorlen X2", "2.4.0"},
        {10s, 503, true, "Gorlen X2", "2.4.0"}},
       2},
      {"offered the version it already ran: the settle time",
       500,
       {{0ms, 501, true, "Gorlen X2", "2.5.0"}, {10s, 503, true, "Gorlen X2", "2.5.0"}},
       1,
       "2.5.0"},
      {"a system update, nothing offered by version: the settle time",
       500,
       {{0ms, 501, true, "Gorlen X2", "2.4.0"}, {10s, 503, true, "Gorlen X2", "2.4.0"}},
       1,
       "2.4.0",
       std::nullopt},
      {"a version other than the one offered: the settle time",
       500,
       {{0ms, 501, true, "Gorlen X2", "2.4.9"}, {10s, 503, true, "Gorlen X2", "2.4.9"}},
       1},
  };
  const auto finished = Clock::time_point{} + 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestartWatch watch{.finished_at = finished,
                       .last_uptime = c.polled_uptime,
                       .firmware_before = c.before,
                       .offered = c.offered};
    std::optional<std::size_t> back_at;
    for (std::size_t i = 0; i < c.checks.size() && !back_at; ++i) {
      const Check& check = c.checks[i];
      CheckAnswer answer;
      if (check.answers) {
        answer.state.emplace();
        answer.state->board_model = check.model;
        answer.state->uptime = check.uptime;
        if (!check.firmware.empty()) {
          answer.state->ota.emplace();
          enrich::OtaUpdatable entry;
          entry.current_firmware_version = check.firmware;
          entry.available_firmware_version = "2.5.0";
          answer.state->ota->updatable.push_back(entry);
        }
        answer.update_state = check.update_state;
      }
      if (back_after_update(watch, answer, finished + check.at, 10s)) {
        back_at = i;
      }
    }
    EXPECT_EQ(back_at, c.back_at);
  }
}

// The board's update profiles through the whole monitor: each is back, and
// its row idle with what it runs now, at its first answer after the restart.
TEST(Monitor, TheWaitEndsAtTheFirstAnswerAfterTheRestart) {
  constexpr const char* kOldFirmware =
      R"("ota":{"updatable":[{"current_firmware_version":"2.4.0","available_firmware_version":"2.5.0"}])";
  constexpr const char* kNewFirmware =
      R"("ota":{"updatable":[{"current_firmware_version":"2.5.0","available_firmware_version":"2.5.0"}])";
  // A system state: up time, firmware, and "finished" still reported or not.
  auto state = [&](std::uint64_t uptime, bool updated, bool finished) {
    std::string ota = updated ? kNewFirmware : kOldFirmware;
    if (finished) {
      ota.insert(ota.size(), R"(,"state":"finished","progress":100,"total":100)");
    }
    return HttpReply{
        200, R"({"board_model":"Gorlen X2","uptime":)" + std::to_string(uptime) + "," + ota + "}}"};
  };
  const HttpReply down{500, ""};
  struct Case {
    const char* name;
    std::string ip;
    bool websocket;                  // "finished" over the WebSocket, else by polling
    std::vector<HttpReply> answers;  // the system-state requests in order; the last repeats
    std::size_t back_at;             // the request whose answer ends the wait
    const char* firmware;
    const char* label;  // the offer shown afterwards
    const char* uptime = "Less than a minute";
  };
  const std::vector<Case> cases = {
      {"keeps \"finished\" after the restart",
       "127.0.42.7",
       true,
       {state(900, false, true), down, down, state(1, true, true)},
       3,
       "2.5.0",
       ""},
      {"says \"finished\" for a while before restarting",
       "127.0.42.8",
       true,
       {state(900, false, true), state(900, false, true), state(901, false, true), down,
        state(0, true, false)},
       4,
       "2.5.0",
       ""},
      {"restarts faster than one check",
       "127.0.42.9",
       true,
       {state(900, false, true), state(0, true, false)},
       1,
       "2.5.0",
       ""},
      {"restarts faster than one check, seen by polling",
       "127.0.42.16",
       false,
       {state(900, false, true), state(900, false, true), state(1, true, false)},
       2,
       "2.5.0",
       ""},
      {"comes back on the same firmware",
       "127.0.42.17",
       true,
       {state(900, false, true), down, state(2, false, false)},
       2,
       "2.4.0",
       "Update to 2.5.0"},
      {"installs without restarting",
       "127.0.42.19",
       true,
       {state(900, true, true)},
       0,
       "2.5.0",
       "",
       "15 minutes"},
      {"installs without restarting, seen by polling",
       "127.0.42.23",
       false,
       {state(900, false, true), state(901, true, false)},
       1,
       "2.5.0",
       "",
       "15 minutes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule s = fast_schedule();
    s.settle_without_restart = 20s;  // far beyond the bound: only a restart ends these waits
    UpdateRig rig(s);
    rig.add_board("a1", c.ip);
    const auto answers = c.answers;
    FakeBoardConfig config{.ip = c.ip, .system_state = [answers](std::size_t n) {
                             return answers[std::min(n, answers.size() - 1)];
                           }};
    if (c.websocket) {
      config.ws = WsMode::corvanel;
      config.ws_script = {{Kind::text, R"({"ota":{"state":"finished"}})"}};
    }
    auto board = rig.serve(std::move(config));
    ASSERT_TRUE(board);
    run_monitor(rig, c.ip, 10s);

    EXPECT_EQ(board->requests_for("/system_state").size(), c.back_at + 1);
    const auto list = rig.last_list();
    ASSERT_TRUE(list) << "the last push is the list";
    const auto listed = list->at(0);
    EXPECT_TRUE(listed["update_state"].is_null());
    EXPECT_EQ(listed["firmware_version"], c.firmware);
    EXPECT_EQ(listed["update_label"], c.label);
    EXPECT_EQ(listed["uptime"], c.uptime);
    EXPECT_EQ(listed["enrichment_status"], "ok");
    EXPECT_EQ(listed["live"], true);
  }
}

// A board that installs without restarting answers every check: it is back
// once it has answered for the settle time after "finished".
TEST(Monitor, ABoardThatDoesNotRestartIsBackAfterTheSettleTime) {
  const std::string ip = "127.0.42.18";
  Schedule s = fast_schedule();
  s.settle_without_restart = 300ms;
  UpdateRig rig(s);
  rig.add_board("a1", ip);
  auto board = rig.serve({.ip = ip,
                          .ws = WsMode::corvanel,
                          .ws_script = {{Kind::text, R"({"ota":{"state":"finished"}})"}},
                          .system_state = [](std::size_t n) {
                            return HttpReply{200, R"({"board_model":"Gorlen X2","uptime":)" +
                                                      std::to_string(900 + n) + "}"};
                          }});
  ASSERT_TRUE(board);
  const auto began = std::chrono::steady_clock::now();
  run_monitor(rig, ip);
  const auto lists = rig.sink->named(events::kBoardsUpdated);
  ASSERT_FALSE(lists.empty());
  EXPECT_GE(lists.back().at - began, s.settle_without_restart);
  EXPECT_TRUE(nlohmann::json::parse(lists.back().json).at(0)["update_state"].is_null());
  EXPECT_EQ(nlohmann::json::parse(lists.back().json).at(0)["uptime"], "15 minutes");
}

TEST(Monitor, TheAnswerThatEndsTheWaitIsShownAtOnce) {
  const std::string ip = "127.0.42.6";
  UpdateRig rig(fast_schedule());
  rig.add_board("a1", ip, [](board::Board& b) { b.uptime = "3 days"; });
  constexpr const char* kNewFirmware =
      R"({"board_model":"Gorlen X2","uptime":5,"frame_rate":25,"ota":{"updatable":[)"
      R"({"current_firmware_version":"2.5.0","available_firmware_version":"2.5.0"}]}})";
  auto board = rig.serve({.ip = ip,
                          .ws = WsMode::corvanel,
                          .ws_script = {{Kind::text, R"({"ota":{"state":"finished"}})"}},
                          .system_state = [](std::size_t n) {
                            return n == 0 ? HttpReply{500, ""} : HttpReply{200, kNewFirmware};
                          }});
  ASSERT_TRUE(board);
  run_monitor(rig, ip);

  // The last push, made when the wait ended, already shows the new firmware.
  const auto list = rig.last_list();
  ASSERT_TRUE(list) << "the last push is the list";
  const auto listed = list->at(0);
  EXPECT_TRUE(listed["update_state"].is_null());
  EXPECT_EQ(listed["firmware_version"], "2.5.0");
  EXPECT_EQ(listed["uptime"], "Less than a minute");
  EXPECT_EQ(listed["update_available"], false);
  EXPECT_EQ(listed["update_label"], "");
  EXPECT_EQ(listed["receiving_data"], true);
  EXPECT_EQ(listed["enrichment_status"], "ok");
  EXPECT_EQ(board->requests_for("/system_state").size(), 2u);
  const auto ends = rig.update_ends->ends();
  ASSERT_EQ(ends.size(), 1u) << "told once, as back";
  EXPECT_EQ(ends[0].kind, board::OutcomeKind::updated);
  EXPECT_EQ(ends[0].text, "Updated to 2.5.0");
  EXPECT_EQ(listed["update_outcome"]["kind"], "updated");
}

TEST(Monitor, BoardRemovedMidUpdateStillGetsItsEvents) {
  const std::string ip = "127.0.42.30";
  Schedule s = fast_schedule();
  s.ws_message_timeout = 10s;
  UpdateRig rig(s);
  rig.add_board("a1", ip);
  std::atomic<bool> removed{false};
  auto board = rig.serve({.ip = ip,
                          .ws = WsMode::corvanel,
                          .ws_script = {
                              {Kind::text, R"({"ota":{"state":"updating","progress":10}})"},
                              {Kind::wait_until, "", [&] { return removed.load(); }},
                              {Kind::text, R"({"ota":{"state":"updating","progress":50}})"},
                              {Kind::text, R"({"ota":{"state":"finished","progress":100}})"},
                          }});
  ASSERT_TRUE(board);
  auto done = start_monitor(rig, ip);
  ASSERT_TRUE(test::wait_for([&] { return !rig.progress_texts(ip).empty(); }));
  // Pruned: nothing was heard of it for a long time.
  EXPECT_TRUE(registry::prune_stale_boards(*rig.registry, registry::Clock::now() + 1h,
                                           Schedule{}.stale_after));
  removed = true;
  test::finish(std::move(done), 20s);

  const std::vector<std::string> expected = {
      progress_text(ip, "updating", 10, 100),
      progress_text(ip, "updating", 50, 100),
      progress_text(ip, "finished", 100, 100),
      progress_text(ip, "reconnecting", 100, 100),
  };
  EXPECT_EQ(rig.progress_texts(ip), expected);
  EXPECT_EQ(rig.last_list(), nlohmann::json::array()) << "the last push is the empty list";
}

// A board that floods its reports as fast as the monitor takes them, many
// frames to a write, with junk between them.
TEST(Monitor, FloodsAreReadToTheirEnd) {
  using test::ws_frame;
  enum class Shape { small, long_lengths, fragmented };
  enum class End { finished, close, drop };
  struct Case {
    const char* name;
    std::string ip;
    Shape shape;
    int reports;
    End end;
  };
  const std::vector<Case> cases = {
      {"small frames, then finished", "127.0.42.30", Shape::small, 5000, End::finished},
      {"16- and 64-bit lengths, then finished", "127.0.42.31", Shape::long_lengths, 200,
       End::finished},
      {"fragments with Pings between them, then finished", "127.0.42.32", Shape::fragmented, 1000,
       End::finished},
      {"small frames, then Close", "127.0.42.33", Shape::small, 5000, End::close},
      {"small frames, then the connection drops", "127.0.42.34", Shape::small, 5000, End::drop},
  };
  const std::vector<std::string> junk = {
      ws_frame("not json"),
      ws_frame(R"({"x":1})"),
      ws_frame(R"({"ota":{"state":5}})"),
      ws_frame(R"({"ota":{}})"),
      ws_frame(R"({"ota":{"state":"finished"}})", 2),  // binary: ignored
      ws_frame("late", 10),                            // Pong: ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected;
    std::vector<WsStep> script;
    std::string burst;
    int frames = 0;
    int pings = 0;
    for (int i = 0; i < c.reports; ++i) {
      std::string report = R"({"ota":{"state":"updating","progress":)" + std::to_string(i % 100) +
                           R"(,"total":100})";
      if (c.shape == Shape::long_lengths) {
        // Odd reports take the 64-bit length form: exactly the largest message allowed.
        report += R"(,"pad":")";
        report +=
            std::string(i % 2 == 0 ? 300 : net::kWebSocketMessageMax - report.size() - 2, 'x');
        report += "\"";
      }
      report += "}";
      expected.push_back(progress_text(c.ip, "updating", i % 100, 100));
      if (c.shape == Shape::fragmented) {
        const std::size_t third = report.size() / 3;
        burst += ws_frame(report.substr(0, third), 1, false);
        burst += ws_frame("p", 9);
        ++pings;
        burst += ws_frame(report.substr(third, third), 0, false);
        burst += ws_frame(report.substr(2 * third), 0, true);
      } else {
        burst += ws_frame(report);
      }
      burst += junk[static_cast<std::size_t>(i) % junk.size()];
      if (frames += 2; frames >= 64) {
        script.push_back({Kind::raw, std::move(burst)});
        burst.clear();
        frames = 0;
      }
    }
    if (c.end == End::finished) {
      burst += ws_frame(R"({"ota":{"state":"finished","progress":100,"total":100}})");
    }
    script.push_back({Kind::raw, std::move(burst)});
    // After "finished" the board stays connected and silent: the monitor leaves.
    if (c.end == End::drop) {
      script.push_back({.kind = Kind::drop});
    } else if (c.end == End::close) {
      script.push_back({Kind::close, ""});
    }
    // Without "finished" over the WebSocket, the first poll brings it.
    expected.push_back(progress_text(c.ip, "finished", 100, 100));
    expected.push_back(progress_text(c.ip, "reconnecting", 100, 100));

    // A message time-out far longer than the bound: a monitor that stopped
    // reading cannot end in time.
    Schedule s = fast_schedule();
    s.ws_message_timeout = 60s;
    UpdateRig rig(s);
    rig.add_board("a1", c.ip);
    auto board = rig.serve(
        {.ip = c.ip,
         .ws = WsMode::corvanel,
         .ws_script = std::move(script),
         .system_state = [](std::size_t n) {
           // "finished", then down for its restart, then back.
           return n == 1 ? HttpReply{500, ""} : HttpReply{200, n == 0 ? kFinishedState : kBack};
         }});
    ASSERT_TRUE(board);
    run_monitor(rig, c.ip, 30s);

    EXPECT_EQ(rig.progress_texts(c.ip), expected);
    EXPECT_FALSE(rig.board_at(c.ip)->update_state);
    EXPECT_FALSE(rig.board_at(c.ip)->update_progress);
    EXPECT_EQ(board->sessions().size(), 1u);
    // After "finished" over the WebSocket, the first check still hears
    // "finished" (the board has not restarted yet), the second finds it down
    // and the third back; otherwise the first poll brings "finished" and the
    // two checks follow.
    EXPECT_EQ(board->requests_for("/system_state").size(), 3u);
    EXPECT_TRUE(test::wait_for(
        [&] { return board->pongs().size() == static_cast<std::size_t>(pings); }, 5s))
        << board->pongs().size() << " Pongs for " << pings << " Pings";
  }
}

// A sink whose receiver takes no push until told. Besides the pushes it
// holds it has a large backlog of other producers' pushes, which must never
// hold a monitor back.
class SlowPage : public test::RecordingSink {
 public:
  void push(Push p) override {
    if (p.tally) {
      std::lock_guard lock(mutex_);
      if (holding_) {
        p.tally->add();
        held_.push_back(p.tally);
      }
    }
    test::RecordingSink::push(std::move(p));
  }
  [[nodiscard]] std::size_t backlog() const override { return 1000; }
  void catch_up() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    for (const auto& tally : held_) {
      tally->taken();
    }
    held_.clear();
  }

 private:
  std::mutex mutex_;
  bool holding_ = true;
  std::vector<std::shared_ptr<PushTally>> held_;
};

TEST(Monitor, AFloodWaitsForThePageToTakeTheMonitorsOwnPushes) {
  enum class Page { catches_up, never_catches_up, busy_with_others_only };
  struct Case {
    const char* name;
    std::string ip;
    Page page;
  };
  const std::vector<Case> cases = {
      {"the page catches up", "127.0.42.40", Page::catches_up},
      {"the page never catches up", "127.0.42.41", Page::never_catches_up},
      {"only other pushes are outstanding", "127.0.42.42", Page::busy_with_others_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int reports = 40;
    std::string flood;
    std::vector<std::string> expected;
    for (int i = 0; i < reports; ++i) {
      flood +=
          test::ws_frame(R"({"ota":{"state":"updating","progress":)" + std::to_string(i) + "}}");
      expected.push_back(progress_text(c.ip, "updating", i, 100));
    }
    flood += test::ws_frame(R"({"ota":{"state":"finished","progress":100,"total":100}})");
    expected.push_back(progress_text(c.ip, "finished", 100, 100));
    expected.push_back(progress_text(c.ip, "reconnecting", 100, 100));

    // The whole flood is sent at once. Waiting for the page must not count as
    // silence: the message time-out is far shorter than the hold.
    Schedule s = fast_schedule();
    s.ws_message_timeout = 100ms;
    s.event_backlog_wait = c.page == Page::never_catches_up ? 20ms : 60s;
    UpdateRig rig(s);
    auto page = std::make_shared<SlowPage>();
    if (c.page == Page::busy_with_others_only) {
      page->catch_up();
    }
    rig.sink = page;
    rig.app.sink = page;
    rig.add_board("a1", c.ip);
    auto board = rig.serve({.ip = c.ip,
                            .ws = WsMode::corvanel,
                            .ws_script = {{Kind::raw, flood}},
                            .system_state = down_then_back});
    ASSERT_TRUE(board);
    auto done = start_monitor(rig, c.ip);
    if (c.page == Page::catches_up) {
      // The first reports, then nothing more while the page is behind: with
      // at most 8 of the monitor's pushes outstanding, never 8 reports more.
      ASSERT_TRUE(test::wait_for([&] { return !rig.progress_texts(c.ip).empty(); }));
      EXPECT_FALSE(test::wait_for([&] { return rig.progress_texts(c.ip).size() > 8; }, 300ms));
      page->catch_up();
    }
    test::finish(std::move(done), 20s);
    EXPECT_EQ(rig.progress_texts(c.ip), expected);
    EXPECT_FALSE(rig.board_at(c.ip)->update_state);
    // No fall-back to polling: the requests are the two checks.
    EXPECT_EQ(board->requests_for("/system_state").size(), 2u);
  }
}

}  // namespace
}  // namespace tolvo::update
