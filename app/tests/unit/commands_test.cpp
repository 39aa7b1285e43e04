/*
 * Checks the UI commands by name: which names are accepted, how bad arguments are reported, and
 * what each command answers or causes. The fixture builds a command context from an empty
 * registry, a pair of loop channels with no loop running behind them, and fakes that record opened
 * URLs and copied texts. Most tests go through `call()`, which dispatches a command, runs the Asio
 * context until the answer has come and flattens the result to one string. They then look at the
 * fakes, the registry or the receiving ends of the channels for the side effects.
 */
#include "commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "board/json.hpp"
#include "discovery/gorlen_network/probe_queue.hpp"
#include "discovery/scan.hpp"
#include "discovery/signals.hpp"
#include "test_support.hpp"

namespace tolvo::commands {
namespace {

using nlohmann::json;

// Stands in for the system's URL launcher. A URL is recorded before `fail_with` is consulted, so a
// failed attempt shows up in `opened` too.
class FakeOpener : public UrlOpener {
 public:
  Status open(const std::string& url) override {
    std::lock_guard lock(mutex);
    opened.push_back(url);
    if (fail_with) {
      return Error{*fail_with};
    }
    return Ok{};
  }
  std::mutex mutex;
  std::vector<std::string> opened;
  std::optional<std::string> fail_with;
};

// Stands in for the system clipboard. Unlike `FakeOpener`, it checks `fail_with` first, so a
// failed copy leaves no entry in `texts`.
class FakeClipboard : public Clipboard {
 public:
  Status set_text(const std::string& text) override {
    if (fail_with) {
      return Error{*fail_with};
    }
    texts.push_back(text);
    return Ok{};
  }
  std::vector<std::string> texts;
  std::optional<std::string> fail_with;
};

// The answer of one call: "ok:<json>" or "err:<text>".
struct Reply {
  std::mutex mutex;
  // Counted rather than flagged, so that a command answering twice is noticed as well as one that
  // never answers.
  int answers = 0;
  std::string text;
};

// GoogleTest builds a new fixture for each test, so a `fail_with`, a stored board or a queued
// rescan never carries over into the next one.
class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    ctx_.app.executor = io_.get_executor();
    ctx_.app.schedule = std::make_shared<const Schedule>();
    ctx_.registry = registry_;
    // The context gets only the sending ends. The receiving ends stay in `loop_.sources`, where a
    // test can take out what a command sent.
    ctx_.loop = loop_.senders;
    ctx_.opener = opener_;
    ctx_.clipboard = clipboard_;
  }

  // Calls a command and runs the task runtime until it has answered.
  std::string call(std::string_view name, const json& args) {
    // Shared with the callback because a command that misses the time limit below may still hold
    // the callback after this function has returned; a reference to a local would then dangle.
    auto reply = std::make_shared<Reply>();
    const auto dispatch = handle_command(ctx_, name, args, [reply](Result<std::string> r) {
      std::lock_guard lock(reply->mutex);
      ++reply->answers;
      // The prefix keeps success and failure apart in a single comparable string: a result of `[]`
      // becomes `ok:[]`, an error `No URL` becomes `err:No URL`.
      reply->text = r.ok() ? "ok:" + *r : "err:" + r.error();
    });
    EXPECT_EQ(dispatch, Dispatch::handled) << name;
    // An `io_context` that has run out of work stays stopped, and a later run would return at
    // once. Restarting it lets one test make several calls.
    io_.restart();
    // Returns as soon as no work is left; the five seconds only bound a command that hangs.
    io_.run_for(std::chrono::seconds(5));
    std::lock_guard lock(reply->mutex);
    EXPECT_EQ(reply->answers, 1) << name;
    return reply->text;
  }

  // Declared first so that it is destroyed last, after `ctx_`, which holds its executor.
  boost::asio::io_context io_;
  registry::SharedRegistry registry_ =
      registry::new_registry(registry::registry_limits(Schedule{}));
  discovery::LoopIo loop_ = discovery::new_loop_io({});
  std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
  std::shared_ptr<FakeClipboard> clipboard_ = std::make_shared<FakeClipboard>();
  CommandContext ctx_;
};

TEST_F(CommandsTest, UnknownNamesAreNotHandled) {
  // Names must match exactly: a different case, a trailing space and the empty string are all
  // unknown.
  for (const char* name : {"List_boards", "list_boards ", "", "reboot"}) {
    bool answered = false;
    EXPECT_EQ(
        handle_command(ctx_, name, json::object(), [&](Result<std::string>) { answered = true; }),
        Dispatch::unknown_command)
        << name;
    // Runs the context briefly to catch an answer that was posted for later instead of given
    // during the call.
    io_.restart();
    io_.run_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(answered) << name;
  }
}

TEST_F(CommandsTest, ArgumentErrorsNameTheArgumentAndTheCommand) {
  // Null arguments as a whole count as a missing key, whereas a key whose value is null is a type
  // error. A bad list element is reported under the list's own name: the 7 in `ips` gives "number,
  // expected a string".
  const struct {
    const char* command;
    json args;
    const char* error;
  } cases[] = {
      {"start_update", json::object(),
       "err:invalid args `ip` for command `start_update`: missing required key"},
      {"open_board_url",
       {{"ip", 5}},
       "err:invalid args `ip` for command `open_board_url`: invalid type: number, expected a "
       "string"},
      {"open_external_url", json(nullptr),
       "err:invalid args `url` for command `open_external_url`: missing required key"},
      {"copy_to_clipboard",
       {{"text", nullptr}},
       "err:invalid args `text` for command `copy_to_clipboard`: invalid type: null, expected a "
       "string"},
      {"start_all_updates",
       {{"ips", "10.0.0.5"}},
       "err:invalid args `ips` for command `start_all_updates`: invalid type: string, expected a "
       "sequence"},
      {"start_all_updates",
       {{"ips", json::array({"10.0.0.5", 7})}},
       "err:invalid args `ips` for command `start_all_updates`: invalid type: number, expected a "
       "string"},
      {"cancel_queued", json::object(),
       "err:invalid args `ips` for command `cancel_queued`: missing required key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.args), c.error) << c.command;
  }
  // Refused arguments must not reach the system: neither fake was touched by any of the cases.
  EXPECT_TRUE(opener_->opened.empty());
  EXPECT_TRUE(clipboard_->texts.empty());
}

TEST_F(CommandsTest, ListBoards) {
  EXPECT_EQ(call("list_boards", json::object()), "ok:[]");
  board::Board b;
  b.id = "001a2b3c4d5e";
  b.hostname = "lab-1";
  b.ip = "10.0.0.5";
  (void)registry_->upsert(b);
  const auto reply = call("list_boards", json::object());
  ASSERT_TRUE(reply.starts_with("ok:"));
  // Skips the three characters of `ok:` to leave the bare JSON.
  const auto list = json::parse(reply.substr(3));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["hostname"], "lab-1");
  // Every key of the record, as the list text writes it.
  EXPECT_EQ(list[0].size(), json::parse(board::board_json_text(board::Board{})).size());
  EXPECT_TRUE(list[0].contains("live"));
}

// The queue's commands answer with a count, also when there is nothing to do.
TEST_F(CommandsTest, CancelQueuedAndRetryFailedAnswerWithACount) {
  EXPECT_EQ(call("cancel_queued", {{"ips", json::array({"10.0.0.5"})}}), "ok:0");
  EXPECT_EQ(call("retry_failed", json::object()), "ok:0");
}

TEST_F(CommandsTest, OpenBoardUrl) {
  // Blanks are trimmed before the check, so an address of spaces counts as none.
  EXPECT_EQ(call("open_board_url", {{"ip", "  "}}), "err:No IP address");
  EXPECT_TRUE(opener_->opened.empty());
  EXPECT_EQ(call("open_board_url", {{"ip", " 192.168.1.20 "}}), "ok:null");
  EXPECT_EQ(opener_->opened, std::vector<std::string>{"http://192.168.1.20/"});
  // From here the launcher refuses, and its text must come back unchanged as the command's error.
  opener_->fail_with = "no launcher for http";
  EXPECT_EQ(call("open_board_url", {{"ip", "192.168.1.20"}}), "err:no launcher for http");
}

TEST_F(CommandsTest, OpenBoardUrlOpensOnlyABoardAddress) {
  // What a hostile device may announce as its address: each would otherwise
  // pick the host, port, path or scheme of the page a click opens, or point
  // the browser at the user's own machine.
  const std::vector<std::string> hostile = {"evil.example/x",    "192.168.1.20/admin",
                                            "192.168.1.20:8080", "user@192.168.1.20",
                                            "192.168.1.20#x",    "192.168.1.20 evil",
                                            "192.168.1",         "256.1.1.1",
                                            "example.com",       "::1",
                                            "192.168.1.20%0a",   "javascript:alert(1)",
                                            "127.0.0.1",         "127.1.2.3",
                                            "0.0.0.0",           "224.0.0.251",
                                            "240.0.0.1",         "255.255.255.255",
                                            "localhost"};
  for (const auto& ip : hostile) {
    EXPECT_EQ(call("open_board_url", {{"ip", ip}}), "err:Not a board address: " + ip) << ip;
  }
  // The list is not cleared between addresses, so this one check after the loop covers them all.
  EXPECT_TRUE(opener_->opened.empty());
  // Boards without DHCP are opened at their link-local address.
  EXPECT_EQ(call("open_board_url", {{"ip", "169.254.10.20"}}), "ok:null");
  EXPECT_EQ(opener_->opened, std::vector<std::string>{"http://169.254.10.20/"});
}

TEST_F(CommandsTest, OpenExternalUrlOnlyOpensWebMailAndPhoneLinks) {
  EXPECT_EQ(call("open_external_url", {{"url", ""}}), "err:No URL");
  EXPECT_EQ(call("open_external_url", {{"url", " \t "}}), "err:No URL");
  const struct {
    const char* url;
    const char* opened;  // nullptr: refused
  } cases[] = {
      {" https://www.corvanel.com/fun-stuff/ ", "https://www.corvanel.com/fun-stuff/"},
      {"http://10.0.0.5/", "http://10.0.0.5/"},
      {"HTTPS://EXAMPLE.COM", "HTTPS://EXAMPLE.COM"},
      {"mailto:support@corvanel.com", "mailto:support@corvanel.com"},
      {"tel:+4930123456", "tel:+4930123456"},
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(1)", nullptr},
      {"ssh://10.0.0.5", nullptr},
      {"smb://server/share", nullptr},
      {"www.corvanel.com", nullptr},
      {"/usr/bin/xterm", nullptr},
      {"C:\\Windows", nullptr},
      {":http://x", nullptr},
      {"1http://x", nullptr},
      {"tolvo://localhost/index.html", nullptr},
      {"http+evil://x", nullptr},
      {"https-x:y", nullptr},
      {"https://www.corvanel.com/a b", nullptr},  // not a URI
  };
  for (const auto& c : cases) {
    // All cases share one opener; without clearing, an earlier URL would break the exact one-entry
    // comparison below.
    opener_->opened.clear();
    const auto reply = call("open_external_url", {{"url", c.url}});
    if (c.opened) {
      EXPECT_EQ(reply, "ok:null") << c.url;
      EXPECT_EQ(opener_->opened, std::vector<std::string>{c.opened}) << c.url;
    } else {
      // Only the start of the message is fixed here, so the rest may differ with the reason for
      // the refusal.
      EXPECT_TRUE(reply.starts_with("err:URL not opened")) << c.url << " -> " << reply;
      EXPECT_TRUE(opener_->opened.empty()) << c.url;
    }
  }
}

TEST_F(CommandsTest, CopyToClipboardKeepsTheTextExactly) {
  // The blanks around the text survive, unlike those around the addresses and URLs of the open
  // commands.
  EXPECT_EQ(call("copy_to_clipboard", {{"text", " 10.0.0.5 "}}), "ok:null");
  EXPECT_EQ(clipboard_->texts, std::vector<std::string>{" 10.0.0.5 "});
  clipboard_->fail_with = "clipboard unavailable";
  EXPECT_EQ(call("copy_to_clipboard", {{"text", "x"}}), "err:clipboard unavailable");
}

TEST_F(CommandsTest, RescanRequestsOneProbeAndOneWakeUp) {
  EXPECT_EQ(call("rescan_network", json::object()), "ok:null");
  // No loop takes the requests here, so they are still queued: the first receive gets the probe
  // and the second finds nothing.
  EXPECT_TRUE(loop_.sources.probes.try_receive());
  EXPECT_FALSE(loop_.sources.probes.try_receive());
  EXPECT_TRUE(loop_.sources.rescans.try_receive());
}

TEST_F(CommandsTest, RescanAfterTheLoopEndedReportsOnStderrAndSucceeds) {
  // The loop is gone once its end of the probe queue is.
  { gorlen_network::ProbeReceiver gone = std::move(loop_.sources.probes); }
  testing::internal::CaptureStderr();
  const auto reply = call("rescan_network", json::object());
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply, "ok:null");
  EXPECT_EQ(err, "Rescan probe request failed: discovery not running: channel closed\n");
  // The wake-up has a channel of its own and still arrives although the probe queue is closed.
  EXPECT_TRUE(loop_.sources.rescans.try_receive());
}

TEST_F(CommandsTest, DiscoveryHealthAnswersTheRecordedState) {
  // Compared as text, so the order of the keys counts as well; null means that no problem is
  // recorded for that source.
  EXPECT_EQ(call("get_discovery_health", json::object()),
            R"(ok:{"mdns":null,"lldp":null,"board_list":null})");
  ctx_.app.report_source(DiscoverySource::lldp, "no interface can be captured");
  EXPECT_EQ(call("get_discovery_health", json::object()),
            R"(ok:{"mdns":null,"lldp":"no interface can be captured","board_list":null})");
  // Clears the recorded problem, so `lldp` goes back to null.
  ctx_.app.health.reset();
  EXPECT_EQ(call("get_discovery_health", json::object()),
            R"(ok:{"mdns":null,"lldp":null,"board_list":null})");
}

TEST_F(CommandsTest, MainThreadCommandsAnswerBeforeReturning) {
  for (const char* name :
       {"list_boards", "rescan_network", "copy_to_clipboard", "get_discovery_health"}) {
    // A plain local captured by reference is enough, because these commands call back before
    // `handle_command` returns.
    int answers = 0;
    (void)handle_command(ctx_, name, {{"text", "t"}}, [&](Result<std::string>) { ++answers; });
    EXPECT_EQ(answers, 1) << name;  // without running the task runtime
  }
  // Task commands answer later, from the runtime, even for argument errors.
  int answers = 0;
  (void)handle_command(ctx_, "start_update", json::object(),
                       [&](Result<std::string>) { ++answers; });
  EXPECT_EQ(answers, 0);
  // No restart is needed, since this test has not run the context before.
  io_.run_for(std::chrono::seconds(5));
  EXPECT_EQ(answers, 1);
}

}  // namespace
}  // namespace tolvo::commands
