// The command and event bridge: calls from the page reach the real command
// handler and come back as results or rejection texts; events pushed from any
// thread reach the page's listeners as data.
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <optional>

#include "discovery/scan.hpp"
#include "discovery/signals.hpp"
#include "page_harness.hpp"
#include "registry/registry.hpp"
#include "tolvo/build_config.hpp"

namespace tolvo::test {
namespace {
using namespace tolvo::shell;

// Keeps each text in call order and always reports success, so a test can check both what reached
// the clipboard and that nothing did.
class RecordingClipboard : public commands::Clipboard {
 public:
  Status set_text(const std::string& text) override {
    texts.push_back(text);
    return Ok{};
  }
  std::vector<std::string> texts;
};

// Runs the decoder alone, without a page. name_or_error holds the command name in rows that decode
// and the exact error text in the others; args is compared only when decoding succeeds, so failing
// rows pass nullptr. Absent and null arguments both decode to an empty object, while an array is
// refused with the command named.
TEST(CommandMessage, DecodesNameAndArguments) {
  struct Case {
    const char* text;
    bool ok;
    const char* name_or_error;
    json args;
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"start_update","args":{"ip":"10.0.0.1"}})",
       true,
       "start_update",
       {{"ip", "10.0.0.1"}}},
      {R"({"cmd":"list_boards","args":null})", true, "list_boards", json::object()},
      {R"({"cmd":"list_boards"})", true, "list_boards", json::object()},
      {R"({"cmd":"list_boards","args":[1]})", false,
       "Invalid arguments for command list_boards: expected an object", nullptr},
      {R"({"args":{}})", false, "Malformed command call: no command name", nullptr},
      {R"({"cmd":7})", false, "Malformed command call: no command name", nullptr},
      {R"("list_boards")", false, "Malformed command call", nullptr},
      {R"({"cmd":)", false, "Malformed command call", nullptr},
  };
  for (const auto& c : cases) {
    const auto call = parse_command_message(c.text);
    // This has to stop the test on a mismatch: the branches below read either the value or the
    // error, and c.ok decides which one the result is expected to hold.
    ASSERT_EQ(call.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(call->name, c.name_or_error) << c.text;
      EXPECT_EQ(call->args, c.args) << c.text;
    } else {
      EXPECT_EQ(call.error(), c.name_or_error) << c.text;
    }
  }
}

// An answer is a two-element array: a success flag, then the value or the error text. reply_ok
// takes text that is already JSON, while reply_error takes plain text and has to escape it. Both
// sides are compared after parsing, so the choice of escapes does not matter.
TEST(CommandMessage, AnswersCarryJsonOrTextAsData) {
  EXPECT_EQ(json::parse(reply_ok(R"([{"a":1}])")), json::parse(R"([true,[{"a":1}]])"));
  EXPECT_EQ(json::parse(reply_ok("null")), json({true, nullptr}));
  EXPECT_EQ(json::parse(reply_ok("")), json({true, nullptr}));
  EXPECT_EQ(json::parse(reply_error("No \"IP\"\n</script>")),
            json({false, "No \"IP\"\n</script>"}));
  // Broken UTF-8 in an error text must not break the answer.
  EXPECT_TRUE(json::parse(reply_error("bad \xff byte"), nullptr, false).is_array());
}

// The page in the shell, with the real command table behind it.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto handler = [this](const AppHandle& app, std::string_view name, const json& args,
                          commands::Answer answer) {
      // The context is built anew for each call from the fixture's members, so what a command does
      // can be read back from page.opener and clipboard_.
      const commands::CommandContext ctx{app, registry_, loop_.senders, page.opener, clipboard_};
      return commands::handle_command(ctx, name, args, std::move(answer));
    };
    // start returns the reason it failed, or nothing on success. GTEST_SKIP also returns from
    // SetUp, so the wait below is not tried without a page.
    if (const std::string why = page.start({kConsoleTrap}, handler); !why.empty()) {
      GTEST_SKIP() << "bridge tests need a display: " << why;
    }
    ASSERT_TRUE(
        page.wait_js("document.getElementById('board-count').classList.contains('scanning')"))
        << "the page did not start";
  }

  // Calls the command from the page: {"ok": value} or {"rejected": reason, "type": typeof}.
  json invoke(const std::string& cmd, const std::string& args_js) {
    // The command name is quoted through json, but args_js is pasted in as JavaScript source. That
    // lets a test pass undefined or an object literal such as { ip: 5 }. The catch turns a
    // rejection into an ordinary value, so eval itself succeeds either way.
    return page.eval("try { return { ok: await window.__TOLVO__.invoke(" + json(cmd).dump() + ", " +
                     args_js + ") }; } catch (e) { return { rejected: e, type: typeof e }; }");
  }

  PageHarness page;
  // The page's handle runs on the compiled-in schedule (PageHarness).
  registry::SharedRegistry registry_ =
      registry::new_registry(registry::registry_limits(Schedule{}));
  discovery::LoopIo loop_ = discovery::new_loop_io({});
  // Shared with the command context, so the test can still read the texts after a command has
  // written them.
  std::shared_ptr<RecordingClipboard> clipboard_ = std::make_shared<RecordingClipboard>();
};

// Each row makes one call through the page. The rows cover missing, mistyped and blank arguments,
// and List_Boards shows that command names are case-sensitive.
TEST_F(BridgeTest, CallsResolveWithResultsOrRejectWithTheErrorText) {
  struct Case {
    const char* cmd;
    const char* args;
    json ok;                        // expected result, when it succeeds
    std::vector<std::string> says;  // words the rejection text must hold, when it fails
  };
  const std::vector<Case> cases = {
      {"list_boards", "undefined", json::array(), {}},
      {"list_boards", "{}", json::array(), {}},
      {"rescan_network", "{}", nullptr, {}},
      {"no_such_command", "{}", {}, {"Unknown command", "no_such_command"}},
      {"List_Boards", "{}", {}, {"List_Boards"}},
      {"start_update", "{}", {}, {"ip", "start_update"}},
      {"start_update", "{ ip: 5 }", {}, {"ip", "start_update"}},
      {"copy_to_clipboard", "{ text: ['x'] }", {}, {"text", "copy_to_clipboard"}},
      {"open_board_url", "{ ip: '  ' }", {}, {"No IP address"}},
      {"open_external_url", "{ url: '' }", {}, {"No URL"}},
      {"list_boards", "[1, 2]", {}, {"list_boards", "object"}},
  };
  for (const auto& c : cases) {
    const json r = invoke(c.cmd, c.args);
    const std::string what = std::string(c.cmd) + " " + c.args + " -> " + r.dump();
    // An empty says list marks a row that should succeed; the ok field of the other rows is never
    // read.
    if (c.says.empty()) {
      // Needed before the lookup below: r is const, and operator[] on a const json object must not
      // be given a key it lacks.
      ASSERT_TRUE(r.contains("ok")) << what;
      EXPECT_EQ(r["ok"], c.ok) << what;
      continue;
    }
    ASSERT_TRUE(r.contains("rejected")) << what;
    EXPECT_EQ(r["type"], "string") << "the page receives the error text itself: " << what;
    // Only the telling words are looked for, such as the argument and the command, so the rest of
    // the message may be reworded freely.
    for (const auto& word : c.says) {
      EXPECT_NE(r["rejected"].get<std::string>().find(word), std::string::npos) << what;
    }
  }
  // Both recorders live for the whole test, so these two checks cover every row above, the blank
  // addresses and the mistyped clipboard text included.
  EXPECT_TRUE(page.opener->urls().empty()) << "no failed call did any work";
  EXPECT_TRUE(clipboard_->texts.empty());
}

TEST_F(BridgeTest, ArgumentsArriveUnchanged) {
  EXPECT_EQ(invoke("copy_to_clipboard", "{ text: ' 10.0.0.5 ' }"), json({{"ok", nullptr}}));
  EXPECT_EQ(clipboard_->texts, std::vector<std::string>{" 10.0.0.5 "});
  // The spaces around the address are gone from the URL, though the clipboard text above kept its
  // own. The trimming therefore belongs to this command and not to the bridge.
  EXPECT_EQ(invoke("open_board_url", "{ ip: ' 192.168.1.20 ' }"), json({{"ok", nullptr}}));
  EXPECT_EQ(page.opener->urls(), std::vector<std::string>{"http://192.168.1.20/"});
}

TEST_F(BridgeTest, ShellFacilitiesAnswerTheVersionAndOpenOnlyAllowedAddresses) {
  // The version the build carries (the project's version).
  EXPECT_EQ(page.eval("return await window.__TOLVO__.getVersion();"),
            std::string(config::kVersion));
  EXPECT_EQ(page.eval("return await window.__TOLVO__.getName();"), "Corvanel Tolvo");
  // Each address has its own try, so a refusal is noted as its type and the loop goes on to the
  // next one.
  const char* open = R"JS(
    const out = [];
    for (const url of ["https://www.corvanel.com/", "file:///etc/passwd", "javascript:alert(1)"]) {
      try { await window.__TOLVO_OPENER__.openUrl(url); out.push("opened"); }
      catch (e) { out.push(typeof e); }
    }
    return out;
  )JS";
  EXPECT_EQ(page.eval(open), json({"opened", "string", "string"}));
  EXPECT_EQ(page.opener->urls(), std::vector<std::string>{"https://www.corvanel.com/"});
}

TEST_F(BridgeTest, EventsFromAnyThreadReachListenersAsData) {
  page.eval(R"JS(
    window.__got = [];
    window.__unlisten = await window.__TOLVO__.listen("test-event", (e) => window.__got.push(e));
  )JS");
  // The text mixes a closing script tag, markup, a U+2028 line separator, all three quote
  // characters, a backslash and a template placeholder. Pasted into a script as code, any of these
  // could end or change it.
  const json tricky = {{"text", "</script><img src=x onerror=alert(1)>\u2028'\"\\`${x}"},
                       {"n", 1.5},
                       {"list", {nullptr, true}}};
  // The push comes from a job on the app's executor instead of a direct call. The job copies both
  // the handle and the payload, so it does not depend on this function's locals.
  boost::asio::post(page.app().executor,
                    [app = page.app(), tricky] { app.emit("test-event", tricky.dump()); });
  ASSERT_TRUE(page.wait_js("window.__got.length === 1"));
  EXPECT_EQ(page.eval("return window.__got[0].payload;"), tricky);
  EXPECT_EQ(page.eval("return window.__got[0].event;"), "test-event");

  // An event nobody listens to is dropped; after unlisten nothing arrives.
  page.emit("other-event", {{"x", 1}});
  page.eval("window.__unlisten();");
  page.emit("test-event", {{"x", 2}});
  // The probe serves as a fence. It is sent after the two events that must not arrive, so once it
  // is seen they would have been seen too, and no fixed delay is needed.
  page.eval(
      "window.__probe = []; await window.__TOLVO__.listen('probe', () => window.__probe.push(1));");
  page.emit("probe", nullptr);
  ASSERT_TRUE(page.wait_js("window.__probe.length === 1"));  // events keep their order
  EXPECT_EQ(page.eval("return window.__got.length;"), 1);
  EXPECT_EQ(page.eval("return window.__alerts;"), 0);
}

TEST_F(BridgeTest, PushesCountInTheBacklogUntilThePageHasRunTheirListeners) {
  // Each call keeps the page busy for 20 ms and counts only at its end, so ten events take at
  // least 200 ms. A backlog that fell to zero on delivery would leave __slow below 10.
  page.eval(R"JS(
    window.__slow = 0;
    await window.__TOLVO__.listen("slow-event", () => {
      const end = performance.now() + 20;
      while (performance.now() < end) {}
      window.__slow += 1;
    });
  )JS");
  const EventSink& sink = *page.app().sink;
  // Pushes left from the page's start would add to the count checked below, so the test begins
  // from an empty backlog.
  ASSERT_TRUE(pump_until([&] { return sink.backlog() == 0; }));
  // The main loop has not run since: nothing can have been taken yet.
  for (int i = 0; i < 10; ++i) {
    page.emit("slow-event", i);
  }
  // Counted as well, though no listener runs for it: 10 slow events and this one make 11.
  page.emit("nobody-listens", nullptr);
  EXPECT_EQ(sink.backlog(), 11u);
  ASSERT_TRUE(pump_until([&] { return sink.backlog() == 0; }));
  EXPECT_EQ(page.eval("return window.__slow;"), 10);
}

// One attempt replaces the whole object and the other a single method. Errors from the assignments
// are swallowed because only the outcome matters: the object is still the same one, and
// list_boards gives the handler's empty array, not "fake".
TEST_F(BridgeTest, TheBridgeCannotBeReplacedByThePage) {
  const char* tamper = R"JS(
    const before = window.__TOLVO__;
    try { window.__TOLVO__ = { invoke: () => Promise.resolve("fake") }; } catch (e) {}
    try { window.__TOLVO__.invoke = () => Promise.resolve("fake"); } catch (e) {}
    return [window.__TOLVO__ === before, await window.__TOLVO__.invoke("list_boards")];
  )JS";
  EXPECT_EQ(page.eval(tamper), json({true, json::array()}));
  EXPECT_EQ(page.eval("try { await window.__TOLVO__.listen('x', 5); return 'listening'; } "
                      "catch (e) { return e; }"),
            "listen needs an event name and a callback");
}

}  // namespace
}  // namespace tolvo::test
