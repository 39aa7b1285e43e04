// The board table page, its dialogs, notices and version check, driven in the
// real WebKitGTK engine inside the real shell window with a scripted backend.
#include "page_harness.hpp"

#include <gtest/gtest.h>

namespace tolvo::test {
namespace {

// The toolbar, the empty notice and the table, as the user sees them.
constexpr const char* kToolbarState = R"JS(
  const count = document.getElementById("board-count");
  const all = document.getElementById("update-all-btn");
  return {
    count: count.textContent,
    pulsing: count.classList.contains("scanning"),
    empty: !document.getElementById("empty-state").hidden,
    emptyText: document.getElementById("empty-state").textContent.trim(),
    table: !document.getElementById("table-wrap").hidden,
    rows: document.getElementById("board-table-body").rows.length,
    updateAll: all.hidden ? null : all.textContent,
  };
)JS";

// Every cell of every row, reduced to what carries meaning.
constexpr const char* kCells = R"JS(
  const rows = [...document.getElementById("board-table-body").rows];
  return rows.map((tr) => {
    const [, name, type, firmware, ip, data, uptime] = tr.cells;
    const bar = firmware.querySelector(".update-progress-bar");
    const label = firmware.querySelector(".update-progress-label");
    const button = firmware.querySelector(".btn-update-inline");
    const dot = data.querySelector(".status-dot");
    const up = uptime.firstElementChild;
    return {
      updating: tr.classList.contains("row-updating"),
      name: name.querySelector(".board-link").textContent,
      type: type.textContent,
      firmware: firmware.textContent,
      badge: !!firmware.querySelector(".badge-awaiting"),
      version: firmware.querySelector(".firmware-version")?.textContent ?? null,
      bar: bar ? (bar.classList.contains("indeterminate") ? "indeterminate" : bar.style.width) : null,
      label: label ? label.textContent : null,
      button: button ? button.textContent : null,
      ip: ip.querySelector(".board-link").textContent,
      copy: ip.querySelector(".btn-copy")?.title ?? null,
      data: data.textContent,
      dataMuted: !!data.querySelector(".uptime-muted"),
      dot: dot ? dot.className.replace("status-dot", "").trim() + ":" +
                 (dot.getAttribute("aria-hidden") === "true" ? "unread" : dot.getAttribute("aria-label")) : null,
      uptime: uptime.textContent,
      uptimeClass: up ? up.className : null,
    };
  });
)JS";

// The texts are read whether or not the dialog is open, so a test that looks at title or body also
// has to know that open is true. textContent keeps the line breaks of the body, which is why the
// expected texts below spell out each \n.
constexpr const char* kDialog = R"JS(
  const modal = document.getElementById("update-modal");
  return {
    open: !modal.hidden,
    title: document.getElementById("update-modal-title").textContent,
    body: document.getElementById("update-modal-body").textContent,
    confirm: document.getElementById("update-confirm-btn").textContent,
  };
)JS";

// A hidden notice reads as null whatever text it still holds, so comparing with nullptr means that
// no notice is on screen. Tests that wait for a notice's text look at textContent themselves.
constexpr const char* kToast = R"JS(
  const t = document.getElementById("toast");
  return t.hidden ? null : t.textContent;
)JS";

// The helpers take a fresh reading of the page on each call, so a test has to call them again
// after each step instead of keeping an earlier result. Those that return JSON do not wait: the
// caller first waits for the change it expects, with render(), wait_js() or pump_until().
class PageTest : public PageFixture {
 protected:
  json toolbar() { return page.eval(kToolbarState); }
  json cells() { return page.eval(kCells); }
  json dialog() { return page.eval(kDialog); }
  // The errors come back in the order they were logged. Tests compare the whole array, so one
  // unexpected error fails them just as a missing one does.
  json console_errors() { return page.eval("return window.__consoleErrors;"); }
  // The selector goes through json().dump() to become a quoted and escaped script string.
  // e.click() sends the event straight to the first match without looking at visibility or at what
  // lies on top, so a hidden button can be clicked too. A selector without a match fails here; the
  // ASSERT leaves just this helper, and the calling test runs on.
  void click(const std::string& selector) {
    ASSERT_EQ(page.eval("const e = document.querySelector(" + json(selector).dump() +
                        "); if (!e) return false; e.click(); return true;"),
              json(true))
        << selector;
  }
  // Going through a vector makes the payload an array for one board as well, where a bare braced
  // json value could be taken for the object itself.
  void render(std::initializer_list<json> boards) { render(json(std::vector<json>(boards))); }
  // Pushes a list and waits for the table to hold it (its rows in view, at least).
  void render(const json& boards) {
    // aria-rowcount includes the header row, so 3 boards give 4. Up to 20 boards the body must
    // hold exactly that many rows; above that, 10 are enough because the table may keep just the
    // rows in view. For 50 boards the wait asks for a row count of 51 and at least 10 rows.
    page.emit("boards-updated", boards);
    ASSERT_TRUE(page.wait_js(
        "document.querySelector('.board-table').getAttribute('aria-rowcount') "
        "=== '" +
        std::to_string(boards.size() + 1) +
        "' && document.getElementById('board-table-body').rows.length " +
        (boards.size() <= 20 ? "=== " + std::to_string(boards.size()) : std::string(">= 10"))));
  }
};

// The first scan starts with the window and may end before the page listens
// for its state: the page that missed it gets it with the next event it is
// handed, or on its own when none follows (on an empty network the list does
// not change, so none does), and says that no board was found instead of
// scanning for good.
TEST(PageStart, AScanStateThePageMissedComesAfterAll) {
  // The harness is built inside the loop, without the fixture, because the callback that ends the
  // scan has to be handed to start(). Each round thereby gets a page of its own that has not yet
  // heard of any scan state.
  for (const bool event_follows : {true, false}) {
    SCOPED_TRACE(event_follows ? "an event follows" : "nothing follows");
    PageHarness page;
    // Sent on the app itself and not through the harness, since the page is still starting when
    // this runs.
    const auto scan_ends_early = [](const AppHandle& app) {
      app.emit("scan-state", R"({"scanning":false})");
    };
    // start() returns the reason it failed, or an empty text on success. GTEST_SKIP returns from
    // the test, so a missing display in the first round also ends the second.
    if (const std::string why = page.start({kConsoleTrap}, nullptr, scan_ends_early);
        !why.empty()) {
      GTEST_SKIP() << "the page needs a display: " << why;
    }
    // The list event says nothing about scanning. If the count line changes after it, the page has
    // learned of the ended scan along with this event.
    if (event_follows) {
      page.emit("boards-updated", json::array());
    }
    // Both conditions are in one wait because the text and the notice together make up the
    // finished state; a notice beside a count line that still says scanning would not pass.
    EXPECT_TRUE(
        page.wait_js("document.getElementById('board-count').textContent === 'No boards found' && "
                     "!document.getElementById('empty-state').hidden"))
        << page.eval(kToolbarState).dump();
  }
}

// The steps build on each other: each one starts from the list and the scan state that the step
// before left, so they cannot be reordered or dropped singly. Comparing the whole object first
// fixes the starting point, including that "Update All" is hidden.
TEST_F(PageTest, ToolbarMovesThroughItsFourStates) {
  // Loaded, first list empty: scanning with nothing known.
  EXPECT_EQ(toolbar(), json({{"count", "Scanning for boards…"},
                             {"pulsing", true},
                             {"empty", false},
                             {"emptyText", "No Corvanel boards found on your network."},
                             {"table", false},
                             {"rows", 0},
                             {"updateAll", nullptr}}));

  const json three = {board({{"hostname", "alpha"}}), board({{"hostname", "bravo"}}),
                      board({{"hostname", "charlie"}})};
  render(three);
  // The test has sent no scan-state here: a list with boards in it is enough to end the scanning
  // look of the count line.
  json s = toolbar();
  EXPECT_EQ(s["count"], "3 Boards found!");
  EXPECT_EQ(s["pulsing"], false);
  EXPECT_EQ(s["table"], true);
  EXPECT_EQ(s["empty"], false);
  EXPECT_FALSE(page.snapshot("page_listed").empty());

  // A rescan with boards known keeps the rows visible.
  page.emit("scan-state", {{"scanning", true}});
  // The rows do not change when a rescan begins, so the class on the count line is what shows that
  // the event has arrived. Reading the toolbar before that could still give the old count.
  ASSERT_TRUE(
      page.wait_js("document.getElementById('board-count').classList.contains('scanning')"));
  s = toolbar();
  EXPECT_EQ(s["count"], "Scanning for boards…");
  EXPECT_EQ(s["table"], true);
  EXPECT_EQ(s["rows"], 3);

  // A pushed list replaces the count line although this rescan has not been reported as ended. One
  // board also checks the singular, "1 Board found!" against "3 Boards found!" above.
  render(json::array({board()}));
  s = toolbar();
  EXPECT_EQ(s["count"], "1 Board found!");
  EXPECT_EQ(s["pulsing"], false);

  // The scan ends with nothing left: the page reloads the list itself.
  page.backend.boards = json::array();
  page.emit("scan-state", {{"scanning", false}});
  ASSERT_TRUE(
      page.wait_js("document.getElementById('board-count').textContent === 'No boards found'"));
  s = toolbar();
  EXPECT_EQ(s["empty"], true);
  EXPECT_EQ(s["table"], false);
  EXPECT_EQ(s["pulsing"], false);
  // One call belongs to loading the page and one to the end of the scan. The check is a lower
  // bound, so further reloads of the list do not break it.
  EXPECT_GE(page.backend.calls_of("list_boards"), 2U);

  // Scanning again with no rows hides the empty notice and the table.
  page.emit("scan-state", {{"scanning", true}});
  ASSERT_TRUE(page.wait_js("document.getElementById('empty-state').hidden"));
  s = toolbar();
  EXPECT_EQ(s["count"], "Scanning for boards…");
  EXPECT_EQ(s["table"], false);
}

TEST_F(PageTest, CellsFollowTheRenderingRules) {
  const json updating = {{"update_state", "updating"}};
  struct Case {
    const char* what;
    json board;
    json expect;  // the cell fields that matter for this case
  };
  // Three things decide the bar: the state, the total and the rounding. With total 0 the updating
  // state gives an indeterminate bar, while reconnecting gives a real bar of width 0%. Otherwise
  // the share is rounded to a whole percent with halves going up, so 1 of 8 is 12.5 and shows 13%,
  // and it is capped, so 5 of 4 shows 100% and not 125%.
  const std::vector<Case> cases = {
      {"factory firmware shows only the badge, even while updating with an update offered",
       board({{"firmware_version", "factory"},
              {"update_state", "updating"},
              {"update_available", true},
              {"update_label", "Update to 2.5.0"},
              {"update_progress", {{"progress", 1}, {"total", 2}}}}),
       {{"firmware", "Awaiting setup"},
        {"badge", true},
        {"bar", nullptr},
        {"button", nullptr},
        {"updating", true}}},
      {"total 0 while updating: indeterminate bar",
       board({{"update_state", "updating"}, {"update_progress", {{"progress", 0}, {"total", 0}}}}),
       {{"bar", "indeterminate"}, {"label", "Updating…"}, {"updating", true}}},
      {"no progress record while starting: indeterminate bar",
       board({{"update_state", "starting"}}),
       {{"bar", "indeterminate"}, {"label", "Updating…"}}},
      {"reconnecting at 0 %: empty bar",
       board({{"update_state", "reconnecting"},
              {"update_progress", {{"progress", 0}, {"total", 0}}}}),
       {{"bar", "0%"}, {"label", "Reconnecting…"}}},
      {"1 of 3 rounds to 33",
       with(board(updating), {{"update_progress", {{"progress", 1}, {"total", 3}}}}),
       {{"bar", "33%"}, {"label", "Updating… 33%"}}},
      {"1 of 8 is an exact half and goes up",
       board({{"update_state", "started"}, {"update_progress", {{"progress", 1}, {"total", 8}}}}),
       {{"bar", "13%"}, {"label", "Updating… 13%"}}},
      {"progress above total shows at most 100 %",
       board({{"update_state", "updating"}, {"update_progress", {{"progress", 5}, {"total", 4}}}}),
       {{"bar", "100%"}, {"label", "Updating… 100%"}}},
      {"finished, before the wait for the restart: still the update's row, never an offer",
       board({{"update_state", "finished"},
              {"update_available", true},
              {"update_label", "Update to 2.5.0"},
              {"update_progress", {{"progress", 100}, {"total", 100}}}}),
       {{"bar", "100%"}, {"label", "Updating… 100%"}, {"button", nullptr}, {"updating", true}}},
      {"an offered update shows its button under the version",
       board({{"update_available", true}, {"update_label", "Update to 2.5.0"}}),
       {{"version", "2.4.0"},
        {"button", "Update to 2.5.0"},
        {"bar", nullptr},
        {"updating", false}}},
      {"an offer without a label shows no button",
       board({{"update_available", true}, {"update_label", ""}}),
       {{"button", nullptr}}},
      {"frame rate rounds to whole fps",
       board({{"frame_rate", 29.5}}),
       {{"data", "30 fps"}, {"dot", "receiving:Receiving data"}}},
      {"receiving without a frame rate is Active",
       board({{"frame_rate", nullptr}}),
       {{"data", "Active"}, {"dot", "receiving:Receiving data"}}},
      {"not receiving is Idle",
       board({{"receiving_data", false}}),
       {{"data", "Idle"}, {"dot", "idle:unread"}}},  // "Idle" is read once
      {"unknown data activity is a muted dash",
       board({{"receiving_data", nullptr}}),
       {{"data", "—"}, {"dataMuted", true}, {"dot", nullptr}}},
      {"pending: dash for data, Scanning for up time",
       board({{"enrichment_status", "pending"}, {"uptime", nullptr}}),
       {{"data", "—"}, {"dataMuted", true}, {"uptime", "Scanning…"}, {"uptimeClass", "scanning"}}},
      {"pending with an up time shows it unchanged",
       board({{"enrichment_status", "pending"}, {"uptime", "3 days"}}),
       {{"uptime", "3 days"}, {"uptimeClass", nullptr}}},
      {"failed without up time is Unreachable",
       board({{"enrichment_status", "failed"}, {"uptime", nullptr}, {"receiving_data", nullptr}}),
       {{"uptime", "Unreachable"}, {"uptimeClass", "uptime-muted"}}},
      {"ok without up time is a muted dash",
       board({{"uptime", nullptr}}),
       {{"uptime", "—"}, {"uptimeClass", "uptime-muted"}}},
      {"no host name, no ip, no type, no firmware",
       board({{"hostname", ""}, {"ip", ""}, {"board_type", ""}, {"firmware_version", ""}}),
       {{"name", "Unknown"}, {"ip", "—"}, {"type", "—"}, {"version", "—"}, {"copy", "Copy IP"}}},
      {"no host name: the ip names the board",
       board({{"hostname", ""}, {"ip", "10.0.0.9"}}),
       {{"name", "10.0.0.9"}, {"ip", "10.0.0.9"}}},
  };
  // The boards go into one list and one rendering, and row i is then matched to case i, so the
  // page has to keep the order of the list. There are 20 cases, the largest number for which
  // render() insists on every row being in the document; with more, it could return while some
  // rows are still left out.
  json list = json::array();
  for (const auto& c : cases) {
    list.push_back(c.board);
  }
  render(list);
  EXPECT_FALSE(page.snapshot("page_cells").empty());
  const json rows = cells();
  ASSERT_EQ(rows.size(), cases.size());
  // Fields that a case does not name stay unchecked. A key in expect must be one that kCells
  // returns, because operator[] on a const json must not be given a missing key.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (const auto& [key, want] : cases[i].expect.items()) {
      EXPECT_EQ(rows[i][key], want) << cases[i].what << " — field " << key << "\n"
                                    << rows[i].dump();
    }
  }
}

// The check works from both ends: the texts must come back character for character, and no element
// that their tags would have created may exist. Either alone could miss something, such as markup
// that is dropped silently.
TEST_F(PageTest, BoardTextIsShownLiterallyNeverAsMarkup) {
  const std::string hostile = "<img src=x onerror=alert(1)>";
  render(json::array({board({{"hostname", hostile},
                             {"board_type", "<b>bold</b>"},
                             {"firmware_version", "<script>alert(2)</script>"},
                             {"update_available", true},
                             {"update_label", "<i>x</i>"},
                             {"uptime", "<u>1 day</u>"}})}));
  const json row = cells()[0];
  EXPECT_EQ(row["name"], hostile);
  EXPECT_EQ(row["type"], "<b>bold</b>");
  EXPECT_EQ(row["version"], "<script>alert(2)</script>");
  EXPECT_EQ(row["button"], "<i>x</i>");
  EXPECT_EQ(row["uptime"], "<u>1 day</u>");
  // The tags counted are the ones used in the texts above. The bdi element that the page puts
  // around a name is not caught by the selector for b, since a type selector matches the full tag
  // name.
  EXPECT_EQ(page.eval("return document.querySelectorAll('#board-table-body img, "
                      "#board-table-body b, #board-table-body script, #board-table-body i, "
                      "#board-table-body u').length;"),
            0);
  // The dialog shows the name as text too.
  click(".btn-update-inline");
  EXPECT_EQ(page.eval("return document.querySelectorAll('#update-modal img').length;"), 0);
  // rfind with position 0 tests for a prefix: it yields 0 if the body starts with this text and
  // npos otherwise, without searching further along.
  EXPECT_EQ(dialog()["body"].get<std::string>().rfind("Update " + hostile + " (10.0.0.21)?", 0),
            0U);
  // An image that fails to load reports its error later, not while the page is being built. The
  // wait gives such a handler time to run before the count of alerts is read.
  pump_for(200ms);
  EXPECT_EQ(page.eval("return window.__alerts;"), 0);
}

// Texts that would make one board pass for another: invisible characters,
// bidi controls and control bytes are shown as their code points, and every
// name is isolated from the texts around it.
TEST_F(PageTest, TextsThatCouldImpersonateAreShownForWhatTheyAre) {
  struct Case {
    const char* what;
    std::string name;
    std::string shown;
  };
  // Each such character is replaced by its code point in at least four hex digits between ‹ and ›,
  // and what follows it stays as it was: ESC in front of "[31m" gives ‹U+001B›[31m. The NUL case
  // is put together from parts because a std::string made from a plain literal would end at the
  // NUL. The plain name shows that ordinary text is left alone.
  const std::vector<Case> cases = {
      {"zero-width space", "board-real\u200b", "board-real\u2039U+200B\u203a"},
      {"right-to-left override", "lab-\u202egnp.exe", "lab-\u2039U+202E\u203agnp.exe"},
      {"escape sequence", "lab\x1b[31m", "lab\u2039U+001B\u203a[31m"},
      {"NUL", std::string("lab", 3) + '\0' + "x", "lab\u2039U+0000\u203ax"},
      {"byte order mark", "\ufeffboard", "\u2039U+FEFF\u203aboard"},
      {"plain", "board-real", "board-real"},
  };
  json list = json::array();
  // One text goes into the name, the type and the firmware version, so a single row checks three
  // cells. Ids and addresses differ, which keeps the boards apart even where their names look
  // alike.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    list.push_back(board({{"id", "c" + std::to_string(i)},
                          {"hostname", cases[i].name},
                          {"ip", "10.0.0." + std::to_string(i + 1)},
                          {"board_type", cases[i].name},
                          {"firmware_version", cases[i].name}}));
  }
  render(list);
  // A row counts as isolated when its name sits in a bdi element directly inside the link and the
  // computed style of each of its cells isolates too. The second part looks at the applied style
  // sheet and not just at the markup, so losing the CSS rule fails the test as well.
  const json got = page.eval(R"JS(
    return [...document.getElementById("board-table-body").rows].map((tr) => ({
      name: tr.cells[1].textContent, type: tr.cells[2].textContent,
      version: tr.querySelector(".firmware-version").textContent,
      isolated: !!tr.cells[1].querySelector(".board-link > bdi") &&
                [...tr.cells].every((c) => getComputedStyle(c).unicodeBidi === "isolate"),
    }));
  )JS");
  ASSERT_EQ(got.size(), cases.size()) << got.dump();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(got[i]["name"], cases[i].shown);
    EXPECT_EQ(got[i]["type"], cases[i].shown);
    EXPECT_EQ(got[i]["version"], cases[i].shown);
    EXPECT_EQ(got[i]["isolated"], true);
  }
  EXPECT_FALSE(page.snapshot("page_impersonating_names").empty());
}

// A board counts when it is offered an update, has a label for it and is not being updated. The
// third case has five boards of which three count: one is reconnecting and one has an empty label.
// Null stands for a hidden button.
TEST_F(PageTest, UpdateAllAppearsFromTwoUpdatableBoards) {
  const json offer = {{"update_available", true}, {"update_label", "Update to 2.5.0"}};
  auto updatable = [&](const char* name) { return with(board(offer), {{"hostname", name}}); };
  struct Case {
    const char* what;
    json boards;
    json expect;
  };
  const std::vector<Case> cases = {
      {"one updatable board", {updatable("a"), board()}, nullptr},
      {"two updatable boards", {updatable("a"), updatable("b")}, "Update All (2)"},
      {"updating boards and empty labels do not count",
       {updatable("a"), updatable("b"), updatable("c"),
        with(board(offer), {{"update_state", "reconnecting"}}),
        board({{"update_available", true}, {"update_label", ""}})},
       "Update All (3)"},
      {"back to one", {updatable("a")}, nullptr},
  };
  // The cases run on the same page one after the other. That gives the last one its meaning: the
  // button was visible with "Update All (3)" and has to go away again.
  for (const auto& c : cases) {
    render(c.boards);
    EXPECT_EQ(toolbar()["updateAll"], c.expect) << c.what;
  }
}

// The table sits close to the borders of the rule: 199 of 200 is 99.5 and becomes 100%, 1 of 200
// is 0.5 and becomes 1%, while 1 of 201 is just under a half and becomes 0%. The rows with
// 4294967295, the largest unsigned 32-bit value, check that multiplying by 100 does not overflow
// and that the cap holds.
TEST_F(PageTest, PercentagesRoundHalfUpAndStopAtOneHundred) {
  struct Case {
    std::uint64_t progress;
    std::uint64_t total;
    const char* shown;
  };
  // Floating point makes 23 / 40 × 100 = 57.49999…; the rule gives 57.5 → 58.
  const std::vector<Case> cases = {
      {23, 40, "58%"},         {29, 200, "15%"},      {1, 8, "13%"},
      {1, 3, "33%"},           {2, 3, "67%"},         {199, 200, "100%"},
      {1, 200, "1%"},          {1, 201, "0%"},        {4294967295, 4294967295, "100%"},
      {4294967295, 1, "100%"}, {7, 4294967295, "0%"},
  };
  json list = json::array();
  for (const auto& c : cases) {
    list.push_back(board({{"update_state", "reconnecting"},
                          {"update_progress", {{"progress", c.progress}, {"total", c.total}}}}));
  }
  render(list);
  const json rows = cells();
  ASSERT_EQ(rows.size(), cases.size());
  // bar is the style width of the element as text, so this compares the whole percentage that was
  // set and not a measured pixel width.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(rows[i]["bar"], cases[i].shown) << cases[i].progress << " of " << cases[i].total;
  }
}

TEST_F(PageTest, NamesWithLineBreaksStayOnOneLineInTheDialogs) {
  const json offer = {{"update_available", true}, {"update_label", "Update to 2.5\n\n\n1"}};
  const json sly = with(board(offer), {{"hostname", "lab\n\n-1\r\nx\u2028y"}});
  render({sly});
  click(".btn-update-inline");
  EXPECT_EQ(dialog()["body"],
            "Update lab -1 x y (10.0.0.21)?\n\nUpdate to 2.5 1. The board will be offline for "
            "approximately 30 seconds.");
  click("#update-cancel-btn");

  // The second board is given to the backend alone, as "Update All" asks for a fresh list. With
  // one updatable board on screen the button is still hidden, but click() sends its event all the
  // same.
  page.backend.boards = {sly, with(board(offer), {{"hostname", "b\nc"}, {"ip", "10.0.0.2"}})};
  click("#update-all-btn");
  ASSERT_TRUE(page.wait_js("!document.getElementById('update-modal').hidden"));
  EXPECT_EQ(dialog()["body"],
            "Update 2 boards?\n\n"
            "• lab -1 x y (10.0.0.21) — Update to 2.5 1\n"
            "• b c (10.0.0.2) — Update to 2.5 1\n\n"
            "Each board will be offline for approximately 30 seconds. Updates run in parallel.");
}

// Between the confirming click and the command's answer the backend's lists still describe the
// boards as updatable. The page has to remember by itself which ones it has asked for, or a second
// "Update All" would start them again.
TEST_F(PageTest, BoardsWithAStartInFlightAreNotOfferedAgain) {
  const json offer = {{"update_available", true}, {"update_label", "Update to 2.5.0"}};
  const json a = with(board(offer), {{"hostname", "a"}, {"ip", "10.0.0.1"}});
  const json b = with(board(offer), {{"hostname", "b"}, {"ip", "10.0.0.2"}});
  const json c = with(board(offer), {{"hostname", "c"}, {"ip", "10.0.0.3"}});
  const json d = with(board(offer), {{"hostname", "d"}, {"ip", "10.0.0.4"}});
  page.backend.boards = {a, b};
  render({a, b});
  // The command is recorded when it arrives, but its answer is held back until release(). That
  // keeps the page in the gap this test is about for as long as the checks need.
  page.backend.defer("start_all_updates");
  click("#update-all-btn");
  ASSERT_TRUE(page.wait_js("!document.getElementById('update-modal').hidden"));
  click("#update-confirm-btn");
  ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("start_all_updates") == 1; }));

  // The backend has not marked them yet and two more boards came: the first
  // two read as starting, offer nothing, and stay out of the next "Update All".
  page.backend.boards = {a, b, c, d};
  render({a, b, c, d});
  const json rows = cells();
  // Rows 0 and 1 are a and b, the confirmed ones. Their data in the list is just as updatable as
  // that of c and d, so the difference can come only from what the page remembers.
  for (std::size_t i = 0; i < 4; ++i) {
    const bool starting = i < 2;
    EXPECT_EQ(rows[i]["button"], starting ? json(nullptr) : json("Update to 2.5.0")) << i;
    EXPECT_EQ(rows[i]["label"], starting ? json("Updating…") : json(nullptr)) << i;
    EXPECT_EQ(rows[i]["updating"], starting) << i;
  }
  EXPECT_EQ(toolbar()["updateAll"], "Update All (2)");
  click("#update-all-btn");
  ASSERT_TRUE(page.wait_js("!document.getElementById('update-modal').hidden"));
  EXPECT_EQ(dialog()["body"],
            "Update 2 boards?\n\n• c (10.0.0.3) — Update to 2.5.0\n• d (10.0.0.4) — Update to "
            "2.5.0\n\nEach board will be offline for approximately 30 seconds. Updates run in "
            "parallel.");
  click("#update-cancel-btn");

  // Once the command has answered, the list the backend sends decides again.
  page.backend.answer_json("start_all_updates", 2);
  page.backend.release(page.app());
  ASSERT_TRUE(page.wait_js("document.querySelectorAll('.btn-update-inline').length === 4"));
}

// The confirmed rows read as starting from the click on, before the command
// or any list has come back.
TEST_F(PageTest, ConfirmedRowsReadAsStartingAtOnce) {
  const json offer = {{"update_available", true}, {"update_label", "Update to 2.5.0"}};
  const json a = with(board(offer), {{"hostname", "a"}, {"ip", "10.0.0.1"}});
  const json b = with(board(offer), {{"hostname", "b"}, {"ip", "10.0.0.2"}});
  page.backend.boards = {a, b};
  render({a, b});
  click("#update-all-btn");
  ASSERT_TRUE(page.wait_js("!document.getElementById('update-modal').hidden"));
  // The calls are deferred after the dialog has opened because opening it needs an answer from
  // list_boards; held back earlier, the dialog would not appear. From here on neither a command
  // nor a list can change the rows.
  page.backend.defer("start_all_updates");
  page.backend.defer("list_boards");
  click("#update-confirm-btn");
  // There is deliberately no wait between the click and this reading. A wait would also pass if
  // the rows changed some time later, and the point is that they change with the click.
  const json rows = cells();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(rows[i]["button"], json(nullptr)) << i;
    EXPECT_EQ(rows[i]["label"], json("Updating…")) << i;
  }
  // Lets the held calls finish, so that none is still open when the test ends.
  page.backend.answer_json("start_all_updates", 2);
  page.backend.release(page.app());
}

TEST_F(PageTest, TheUpdateAllDialogFitsTheSmallestWindow) {
  GtkWindow* window = page.shell().window();
  // A resize is carried out by the window system some time later, so the loop runs until the page
  // itself reports the new size. The layout checks below mean nothing at any other size.
  gtk_window_resize(window, 640, 360);
  ASSERT_TRUE(pump_until([&] {
    return page.eval("return innerWidth === 640 && innerHeight === 360;") == json(true);
  }));
  const json offer = {{"update_available", true}, {"update_label", "Update to 2.5.0"}};
  const std::string long_name(64, 'w');
  // Two extremes in one list: 50 boards make the dialog's text much taller than the window, and
  // the first board's name of 64 wide letters strains the width.
  json list = json::array();
  for (int i = 0; i < 50; ++i) {
    list.push_back(
        with(board(offer), {{"hostname", i == 0 ? long_name : "lab-" + std::to_string(i)},
                            {"ip", "10.0.1." + std::to_string(i + 1)}}));
  }
  page.backend.boards = list;
  render(list);

  // The long name is cut in its cell, whole in the title, and the table stays narrow.
  const json cell = page.eval(R"JS(
    const link = document.querySelector("#board-table-body .name-cell .board-link");
    return {cut: link.scrollWidth > link.clientWidth, title: link.title,
            table: document.querySelector(".board-table").getBoundingClientRect().width};
  )JS");
  EXPECT_EQ(cell["cut"], true);
  EXPECT_EQ(cell["title"], long_name);
  EXPECT_LE(cell["table"].get<double>(), 900.0) << "a 64-character name once made it 1 292 px";

  click("#update-all-btn");
  ASSERT_TRUE(page.wait_js("!document.getElementById('update-modal').hidden"));
  // elementFromPoint at the middle of the button must return the button itself. That proves more
  // than its position: nothing lies over it, and a real pointer would reach it. The body has to
  // scroll downwards but not sideways, so long lines wrap instead of running out of the box.
  const json fit = page.eval(R"JS(
    const btn = document.getElementById("update-confirm-btn");
    const r = btn.getBoundingClientRect();
    const body = document.getElementById("update-modal-body");
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return {inside: r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth,
            hit: hit === btn, scrolls: body.scrollHeight > body.clientHeight,
            wraps: body.scrollWidth <= body.clientWidth};
  )JS");
  EXPECT_EQ(fit, json({{"inside", true}, {"hit", true}, {"scrolls", true}, {"wraps", true}}));
  EXPECT_FALSE(page.snapshot("update_all_dialog_640x360_50_boards").empty());
  click("#update-confirm-btn");
  ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("start_all_updates") == 1; }));
  // The addresses come from the list and not from the rows in the document, which may be fewer
  // than the boards: 50 boards have to give 50 addresses.
  EXPECT_EQ(page.backend.args_of("start_all_updates")[0]["ips"].size(), 50U);
}

// Follows one dialog through its ways out: the cancel button, the overlay and the confirm button.
// Cancelling and closing must leave no start behind, which the single start_update call counted at
// the end confirms.
TEST_F(PageTest, SingleBoardDialogConfirmsOrCancels) {
  const json offer = {{"update_available", true}, {"update_label", "Update to 2.5.0"}};
  render(json::array({board(offer), with(board(offer), {{"hostname", ""},
                                                        {"ip", "10.0.0.5"},
                                                        {"update_label", "Update to 2.5.0"}})}));

  click("#board-table-body tr:nth-child(1) .btn-update-inline");
  EXPECT_EQ(dialog(), json({{"open", true},
                            {"title", "Confirm Update"},
                            {"body",
                             "Update lab-1 (10.0.0.21)?\n\nUpdate to 2.5.0. The board will be "
                             "offline for approximately 30 seconds."},
                            {"confirm", "Update"}}));
  EXPECT_FALSE(page.snapshot("page_update_dialog").empty());
  click("#update-cancel-btn");
  EXPECT_EQ(dialog()["open"], false);

  // A click on the overlay outside the box closes it; a click inside does not.
  click("#board-table-body tr:nth-child(1) .btn-update-inline");
  // The click inside the box bubbles up to the overlay as well, so the page has to look at where
  // the click began. Closing on any click that reaches the overlay would fail here.
  click(".modal-dialog");
  EXPECT_EQ(dialog()["open"], true);
  click("#update-modal");
  EXPECT_EQ(dialog()["open"], false);

  // Without a host name the ip names the board.
  click("#board-table-body tr:nth-child(2) .btn-update-inline");
  EXPECT_EQ(dialog()["body"],
            "Update 10.0.0.5 (10.0.0.5)?\n\nUpdate to 2.5.0. The board will be offline for "
            "approximately 30 seconds.");
  click("#update-confirm-btn");
  EXPECT_EQ(dialog()["open"], false);
  ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("start_update") == 1; }));
  EXPECT_EQ(page.backend.args_of("start_update")[0], json({{"ip", "10.0.0.5"}}));
  // The absence of a notice can be checked only after giving it time to appear, hence the short
  // wait once the command has arrived.
  pump_for(100ms);
  EXPECT_EQ(page.eval(kToast), nullptr) << "a started update shows no notice";
}

// Covers the two starts that do not succeed: one that is not sent because there is no address, and
// one that the backend refuses. The user sees a short notice for the second, while the backend's
// reason goes to the console.
TEST_F(PageTest, SingleBoardDialogEdgeCases) {
  // A board without an address cannot be confirmed.
  render(json::array({board({{"update_available", true}, {"update_label", "Go"}, {"ip", ""}})}));
  click(".btn-update-inline");
  EXPECT_EQ(dialog()["body"],
            "Update lab-1 ()?\n\nGo. The board will be offline for approximately 30 seconds.");
  click("#update-confirm-btn");
  pump_for(100ms);
  EXPECT_EQ(dialog()["open"], true) << "nothing to update: the dialog stays open";
  EXPECT_EQ(page.backend.calls_of("start_update"), 0U);
  click("#update-cancel-btn");

  page.backend.fail("start_update", "Board not found");
  render(json::array({board({{"update_available", true}, {"update_label", "Update to 3.0"}})}));
  click(".btn-update-inline");
  click("#update-confirm-btn");
  ASSERT_TRUE(page.wait_js("!document.getElementById('toast').hidden"));
  EXPECT_EQ(page.eval(kToast), "Update failed");
  EXPECT_EQ(console_errors(), json::array({"Failed to start update: Board not found"}));
}

// The dialog must describe what will really be started, so it is built from a list fetched on the
// click and not from the rows on screen. Boards a and b are on screen but appear nowhere in the
// dialog, which shows that the old list was not used.
TEST_F(PageTest, UpdateAllDialogListsTheFreshListAndStartsThoseWithAnAddress) {
  const json offer = {{"update_available", true}, {"update_label", "Update to 2.5.0"}};
  const json on_screen = {with(board(offer), {{"hostname", "a"}}),
                          with(board(offer), {{"hostname", "b"}})};
  render(on_screen);
  // By the time the button is clicked the backend knows three updatable boards,
  // one of them without an address.
  page.backend.boards = {
      with(board(offer), {{"hostname", "alpha"}, {"ip", "10.0.0.1"}}),
      with(board(offer), {{"hostname", ""}, {"ip", "10.0.0.2"}, {"update_label", "Update to 2.6"}}),
      with(board(offer), {{"hostname", ""}, {"ip", ""}}), board({{"hostname", "idle"}})};
  // The command's answer is the number of updates started, and the notice takes its count from it.
  page.backend.answer_json("start_all_updates", 2);
  click("#update-all-btn");
  ASSERT_TRUE(page.wait_js("!document.getElementById('update-modal').hidden"));
  EXPECT_EQ(dialog(), json({{"open", true},
                            {"title", "Confirm Update All"},
                            {"body",
                             "Update 3 boards?\n\n"
                             "• alpha (10.0.0.1) — Update to 2.5.0\n"
                             "• 10.0.0.2 (10.0.0.2) — Update to 2.6\n"
                             "• Unknown () — Update to 2.5.0\n\n"
                             "Each board will be offline for approximately 30 seconds. Updates "
                             "run in parallel."},
                            {"confirm", "Update All"}}));
  EXPECT_FALSE(page.snapshot("page_update_all_dialog").empty());
  click("#update-confirm-btn");
  EXPECT_EQ(dialog()["open"], false);
  ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("start_all_updates") == 1; }));
  // The dialog counts three boards, but the one without an address cannot be started, so two
  // addresses are sent. The idle board has no update on offer and is in neither.
  EXPECT_EQ(page.backend.args_of("start_all_updates")[0],
            json({{"ips", {"10.0.0.1", "10.0.0.2"}}}));
  ASSERT_TRUE(
      page.wait_js("document.getElementById('toast').textContent === 'Updating 2 boards…'"));

  // One started is singular; a failure is a short notice.
  page.backend.answer_json("start_all_updates", 1);
  click("#update-all-btn");
  ASSERT_TRUE(page.wait_js("!document.getElementById('update-modal').hidden"));
  click("#update-confirm-btn");
  ASSERT_TRUE(page.wait_js("document.getElementById('toast').textContent === 'Updating 1 board…'"));

  page.backend.fail("start_all_updates", "No updates started");
  click("#update-all-btn");
  ASSERT_TRUE(page.wait_js("!document.getElementById('update-modal').hidden"));
  click("#update-confirm-btn");
  ASSERT_TRUE(page.wait_js("document.getElementById('toast').textContent === 'Update failed'"));
  EXPECT_EQ(console_errors(), json::array({"Failed to start updates: No updates started"}));
}

// The button was right when it was drawn, but the fresh list may have shrunk since. Here the
// second board is already starting, which leaves one, and a dialog for updating all makes sense
// from two on.
TEST_F(PageTest, UpdateAllOpensNothingWhenTheFreshListHasOneUpdatableBoard) {
  const json offer = {{"update_available", true}, {"update_label", "Update to 2.5.0"}};
  render({board(offer), board(offer)});
  page.backend.boards = {board(offer), with(board(offer), {{"update_state", "starting"}})};
  // Loading the page has already called list_boards, so the calls are counted from this base
  // instead of from zero.
  const auto before = page.backend.calls_of("list_boards");
  click("#update-all-btn");
  ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("list_boards") == before + 1; }));
  // The recorded call shows just that the question arrived. The wait lets the page handle the
  // answer, so that a dialog opened by mistake would be seen.
  pump_for(100ms);
  EXPECT_EQ(dialog()["open"], false);

  page.backend.fail("list_boards", "registry gone");
  click("#update-all-btn");
  ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("list_boards") == before + 2; }));
  ASSERT_TRUE(page.wait_js("window.__consoleErrors.length === 1"));
  EXPECT_EQ(console_errors(), json::array({"Failed to list boards: registry gone"}));
  EXPECT_EQ(dialog()["open"], false);
}

// Each link is a request to the backend by command. The test counts those commands, checks that
// the page's address has not changed and that the window's own link handling was not used. The
// second board has no address, so its clicks must lead to no command at all.
TEST_F(PageTest, LinksAndCopyGoThroughCommandsAndNeverNavigate) {
  render({board({{"ip", "10.0.0.21"}}), board({{"hostname", ""}, {"ip", ""}})});
  click("#board-table-body tr:nth-child(1) .name-cell .board-link");
  click("#board-table-body tr:nth-child(1) td:nth-child(5) .board-link");
  click("#website-link");
  // The board without an address: nothing happens for either link or copy.
  click("#board-table-body tr:nth-child(2) .name-cell .board-link");
  click("#board-table-body tr:nth-child(2) td:nth-child(5) .board-link");
  click("#board-table-body tr:nth-child(2) .btn-copy");
  // The website click came after the two good board links and before the three clicks that must do
  // nothing. The wait after it gives any stray command from those three time to arrive before the
  // calls are compared.
  ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("open_external_url") == 1; }));
  pump_for(100ms);
  // Both entries are for the first board, one from its name and one from its address: the two
  // links do the same thing. An entry with an empty address would show that the second board's
  // click was passed on.
  EXPECT_EQ(page.backend.args_of("open_board_url"),
            std::vector<json>({{{"ip", "10.0.0.21"}}, {{"ip", "10.0.0.21"}}}));
  EXPECT_EQ(page.backend.args_of("open_external_url"),
            std::vector<json>({{{"url", "https://www.corvanel.com/"}}}));
  EXPECT_EQ(page.backend.calls_of("copy_to_clipboard"), 0U);
  EXPECT_EQ(page.eval(kToast), nullptr);
  EXPECT_EQ(page.eval("return location.href;"), "tolvo://localhost/index.html");
  EXPECT_TRUE(page.opener->urls().empty()) << "page links never use the link handling";

  click("#board-table-body tr:nth-child(1) .btn-copy");
  ASSERT_TRUE(
      page.wait_js("document.getElementById('toast').textContent === 'Copied!' && "
                   "!document.getElementById('toast').hidden"));
  EXPECT_EQ(page.backend.args_of("copy_to_clipboard"),
            std::vector<json>({{{"text", "10.0.0.21"}}}));
  // Still the two calls from before. The copy button shares its cell with the address link, and
  // its click must not open the board as well.
  EXPECT_EQ(page.backend.calls_of("open_board_url"), 2U) << "the copy click goes no further";
}

// None of these failures raises a notice. The console is where they can be found, each with a
// prefix that tells which action it was.
TEST_F(PageTest, FailedActionsAreLoggedNotShown) {
  render({board()});
  page.backend.fail("open_board_url", "No IP address");
  page.backend.fail("open_external_url", "no browser");
  page.backend.fail("copy_to_clipboard", "no clipboard");
  click(".board-link");
  click("#website-link");
  click(".btn-copy");
  ASSERT_TRUE(page.wait_js("window.__consoleErrors.length === 3"));
  const json errors = console_errors();
  // The three commands are independent, so their errors may be logged in any order. Sorting makes
  // the comparison depend on the texts alone.
  std::vector<std::string> got(errors.begin(), errors.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"Failed to copy IP: no clipboard",
                                           "Failed to open board URL: No IP address",
                                           "Failed to open website: no browser"}));
  EXPECT_EQ(page.eval(kToast), nullptr);
}

// The button and the count line show different things: the button follows the command, the count
// line the scan. Success ends the button's busy look but leaves the count pulsing, while a failed
// command ends both, as no scan has begun that could report its end.
TEST_F(PageTest, RescanShowsItsBusyStateUntilAnswered) {
  render({board()});
  page.backend.defer("rescan_network");
  click("#rescan-btn");
  ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("rescan_network") == 1; }));
  // Kept in a variable because text, disabled state and spinner are compared together at three
  // points and have to change as a set.
  const char* button = R"JS(
    const b = document.getElementById("rescan-btn");
    return [b.textContent, b.disabled, b.classList.contains("spinning")];
  )JS";
  EXPECT_EQ(page.eval(button), json({"Scanning…", true, true}));
  EXPECT_EQ(toolbar()["count"], "Scanning for boards…");
  EXPECT_EQ(toolbar()["rows"], 1);
  page.backend.release(page.app());
  // Enabled once answered; the busy look stays for the probe burst.
  ASSERT_TRUE(page.wait_js("!document.getElementById('rescan-btn').disabled"));
  // The button can be used again before its text changes back, so this second wait is needed
  // before the three values are compared.
  ASSERT_TRUE(page.wait_js("document.getElementById('rescan-btn').textContent === 'Rescan'"));
  EXPECT_EQ(page.eval(button), json({"Rescan", false, false}));
  EXPECT_EQ(toolbar()["pulsing"], true) << "the scan itself is followed through scan-state";

  page.backend.fail("rescan_network", "loop gone");
  click("#rescan-btn");
  ASSERT_TRUE(page.wait_js("document.getElementById('toast').textContent === 'Rescan failed'"));
  EXPECT_EQ(page.eval(button), json({"Rescan", false, false}));
  EXPECT_EQ(toolbar()["pulsing"], false);
  EXPECT_EQ(console_errors(), json::array({"Failed to rescan: loop gone"}));
}

// A rescan is always seen: the command answers at once and a list follows
// at once, yet the busy button and the scanning count line stay for the
// probe burst (half a second at least; a slow machine only makes it longer).
TEST_F(PageTest, ARescanIsSeenEvenWhenEverythingAnswersAtOnce) {
  render({board()});
  // Each change of either text is noted with the page's own clock and both texts at that moment.
  // Polling from the test could miss a short state or measure its own delay; the observer does
  // neither.
  page.eval(R"JS(
    window.__seen = [];
    const note = () => window.__seen.push([performance.now(),
        document.getElementById("rescan-btn").textContent,
        document.getElementById("board-count").textContent]);
    const o = new MutationObserver(note);
    for (const id of ["rescan-btn", "board-count"])
      o.observe(document.getElementById(id), { childList: true, characterData: true, subtree: true });
  )JS");
  click("#rescan-btn");
  // Without a minimum time, this list would replace the scanning text at once, as a list with
  // boards ends that look in the toolbar test.
  page.emit("boards-updated", json::array({board()}));
  ASSERT_TRUE(
      page.wait_js("document.getElementById('rescan-btn').textContent === 'Rescan' && "
                   "document.getElementById('board-count').textContent === '1 Board found!'"));
  // A span runs from the first entry with the busy text to the first one after it without that
  // text. Entries at 1000 and 1600 ms, for example, give 600. If the busy text never appeared or
  // never went away, the result is null and the is_number checks fail instead of comparing
  // nonsense.
  const json spans = page.eval(R"JS(
    const s = window.__seen;
    const span = (i, busy) => {
      const from = s.find((e) => e[i] === busy);
      const to = from && s.find((e) => e[0] >= from[0] && e[i] !== busy);
      return from && to ? to[0] - from[0] : null;
    };
    return { button: span(1, "Scanning…"), count: span(2, "Scanning for boards…") };
  )JS");
  ASSERT_TRUE(spans["button"].is_number()) << spans;
  ASSERT_TRUE(spans["count"].is_number()) << spans;
  EXPECT_GE(spans["button"].get<double>(), 500.0);
  EXPECT_GE(spans["count"].get<double>(), 500.0);
  EXPECT_EQ(toolbar()["pulsing"], false);
}

// Copying brings up the first notice and a refused rescan the second, so the two have different
// texts and can be told apart in the log.
TEST_F(PageTest, ANewNoticeReplacesTheOldOneAndGetsItsFullTime) {
  render({board()});
  page.backend.fail("rescan_network", "loop gone");
  // Record when each notice text appears and when the notice is hidden.
  page.eval(R"JS(
    window.__toastLog = [];
    const t = document.getElementById("toast");
    new MutationObserver(() => {
      window.__toastLog.push([performance.now(), t.hidden ? null : t.textContent]);
    }).observe(t, { attributes: true, childList: true, characterData: true, subtree: true });
  )JS");
  click(".btn-copy");
  ASSERT_TRUE(page.wait_js("document.getElementById('toast').textContent === 'Copied!'"));
  // Lets part of the first notice's time pass. If its timer were left running, it would end during
  // the second notice's time and hide that one about 300 ms too soon.
  pump_for(300ms);
  click("#rescan-btn");
  ASSERT_TRUE(page.wait_js("document.getElementById('toast').textContent === 'Rescan failed'"));
  ASSERT_TRUE(page.wait_js("document.getElementById('toast').hidden", 5s));
  const json log = page.eval("return window.__toastLog;");
  // -1 means not seen yet. The times in the log come from performance.now() and are not negative,
  // so the checks for at least 0 tell whether a notice appeared.
  double rescan_shown = -1;
  double copied_shown = -1;
  double hidden_at = -1;
  int hides = 0;
  // The observer may log the same notice more than once, for a text change and an attribute
  // change, so the first entry for each text counts as its start. Hidden entries are counted as
  // well: a second one would mean that the notice was hidden twice.
  for (const auto& entry : log) {
    if (entry[1] == "Copied!" && copied_shown < 0)
      copied_shown = entry[0];
    if (entry[1] == "Rescan failed" && rescan_shown < 0)
      rescan_shown = entry[0];
    if (entry[1].is_null()) {
      hidden_at = entry[0];
      ++hides;
    }
  }
  ASSERT_GE(copied_shown, 0) << log.dump();
  ASSERT_GE(rescan_shown, 0) << log.dump();
  EXPECT_EQ(hides, 1) << "the first notice's timer must not hide the second " << log.dump();
  EXPECT_GE(hidden_at - rescan_shown, 1490.0) << log.dump();
}

// The version check, with the page's 20-second delay shortened by the test's
// own script.
class VersionCheckTest : public PageTest {
 protected:
  // This list replaces the fixture's instead of adding to it, so kConsoleTrap has to be named
  // again beside the script for the delay.
  std::vector<std::string> scripts() override { return {kConsoleTrap, kShortVersionCheck}; }
  // The link's text and the footer's class are read together, so a visible link without the
  // footer's highlight fails the comparison too.
  json link() {
    return page.eval(R"JS(
      const a = document.getElementById("tolvo-update-link");
      return a.hidden ? null : [a.textContent,
          document.querySelector(".app-footer").classList.contains("has-update")];
    )JS");
  }
};

TEST_F(VersionCheckTest, ShowsTheLinkOnlyForANewerVersion) {
  EXPECT_EQ(page.eval("return document.getElementById('app-version').textContent;"), "v0.3.11");
  struct Case {
    json release;
    json expect;  // link text, or null for no link
  };
  // The link puts a v in front unless the text already starts with one: "v0.4" stays as it is,
  // while " V1.0.0 " starts with a space and gets another.
  const std::vector<Case> cases = {
      {{{"version", "0.3.12"}, {"release_page", "https://www.corvanel.com/r"}},
       "v0.3.12 available — Download"},
      {{{"version", "0.3.9"}, {"release_page", ""}}, nullptr},  // 9 < 11: numbers, not text
      {{{"version", "v0.4"}, {"release_page", ""}}, "v0.4 available — Download"},
      {{{"version", "0.3.11.0"}, {"release_page", ""}}, nullptr},
      {{{"version", "0.3.11"}, {"release_page", ""}}, nullptr},
      {{{"version", "0.3.11-beta"}, {"release_page", ""}}, nullptr},  // "11-beta" counts as 11
      // Only the comparison trims; the link text keeps what the record says.
      {{{"version", " V1.0.0 "}, {"release_page", ""}}, "v V1.0.0  available — Download"},
      {{{"version", ""}, {"release_page", ""}}, nullptr},
  };
  // The answer is set before the reload because the page asks once after loading. Every round
  // waits for a count of exactly 1, so this relies on reload() clearing the calls recorded before.
  for (const auto& c : cases) {
    page.backend.answer_json("fetch_latest_release", c.release);
    page.reload();
    ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("fetch_latest_release") == 1; }))
        << c.release.dump();
    // When no link is expected there is nothing to wait for, so the page gets a fixed time in
    // which a wrong link would appear. In the other cases the wait ends as soon as the link is
    // there.
    if (c.expect.is_null()) {
      pump_for(300ms);
    } else {
      ASSERT_TRUE(page.wait_js("!document.getElementById('tolvo-update-link').hidden"))
          << c.release.dump();
    }
    const json l = link();
    if (c.expect.is_null()) {
      EXPECT_EQ(l, nullptr) << c.release.dump();
    } else {
      EXPECT_EQ(l, json({c.expect, true})) << c.release.dump();
    }
    // The delays the page asked for are recorded, so the real one can be checked although the test
    // does not sit through it.
    EXPECT_EQ(page.eval("return window.__timeouts.includes(20000);"), true)
        << "the page asks for its 20-second delay";
  }
}

// A record without a release page leads to the general download page, and one with it leads to
// that page. In both cases the address goes out by command, and the page itself stays where it is.
TEST_F(VersionCheckTest, TheLinkOpensTheReleasePageOrTheDownloadPage) {
  page.backend.answer_json("fetch_latest_release", {{"version", "9.0.0"}});
  page.reload();
  ASSERT_TRUE(page.wait_js("!document.getElementById('tolvo-update-link').hidden"));
  click("#tolvo-update-link");
  ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("open_external_url") == 1; }));
  EXPECT_EQ(page.backend.args_of("open_external_url")[0],
            json({{"url", "https://www.corvanel.com/en/fun-stuff/corvanel-tolvo"}}));

  page.backend.answer_json("fetch_latest_release",
                           {{"version", "9.0.0"}, {"release_page", "https://www.corvanel.com/r9"}});
  page.reload();
  ASSERT_TRUE(page.wait_js("!document.getElementById('tolvo-update-link').hidden"));
  click("#tolvo-update-link");
  ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("open_external_url") == 1; }));
  EXPECT_EQ(page.backend.args_of("open_external_url")[0],
            json({{"url", "https://www.corvanel.com/r9"}}));
  EXPECT_EQ(page.eval("return location.href;"), "tolvo://localhost/index.html");

  page.backend.fail("open_external_url", "no browser");
  click("#tolvo-update-link");
  ASSERT_TRUE(page.wait_js("window.__consoleErrors.length === 1"));
  EXPECT_EQ(console_errors(), json::array({"Failed to open Tolvo download page: no browser"}));
}

TEST_F(VersionCheckTest, AFailedCheckShowsNothing) {
  page.backend.fail("fetch_latest_release", "Version check failed: HTTP 404");
  page.reload();
  ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("fetch_latest_release") == 1; }));
  ASSERT_TRUE(page.wait_js("window.__consoleErrors.length === 1"));
  // The prefix appears twice because the page puts its own in front of the backend's message,
  // which begins with the same words.
  EXPECT_EQ(console_errors(),
            json::array({"Version check failed: Version check failed: HTTP 404"}));
  EXPECT_EQ(link(), nullptr);
  // Long enough for a repeated check to show up, given that the delay is shortened in this
  // fixture.
  pump_for(400ms);
  EXPECT_EQ(page.backend.calls_of("fetch_latest_release"), 1U) << "there is no second check";
}

// The footer's muted line: which discovery source is off, in the backend's
// words, and whether the board list is full; gone while all is well.
class DiscoveryHealthTest : public PageTest {
 protected:
  // The number of child elements tells plain text from markup: 0 means text alone, and 1 means
  // that the command to copy has an element of its own. Null stands for a hidden line.
  json line() {
    return page.eval(R"JS(
      const p = document.getElementById("discovery-health");
      return p.hidden ? null : [p.textContent, p.children.length];
    )JS");
  }
  // Polls until the line matches or 5 seconds have passed. A line that already matches passes at
  // once, so expecting null says something just when a line was visible before.
  bool shows(const json& expect) {
    return pump_until([&] { return line() == expect; }, 5s);
  }
};

// The payloads are sent one after the other to the same page, and each must replace the line
// completely. Both cases that expect no line follow one that shows a line, so they prove that it
// is taken away. Keep that order when adding cases.
TEST_F(DiscoveryHealthTest, TheLineFollowsEveryReport) {
  EXPECT_EQ(line(), nullptr) << "nothing is off at start";
  const std::string mdns = "no Avahi daemon answers";
  const std::string lldp =
      "capture not permitted (grant it with: sudo setcap cap_net_raw+ep "
      "/usr/libexec/corvanel-tolvo/corvanel-tolvo-capture)";
  const std::string full = "Board list full at 10000 boards: 37 sightings of other boards ignored";
  struct Case {
    const char* snapshot;  // empty: none taken
    json payload;
    json expect;  // [text, child elements], or null for no line
  };
  // The parts come in a fixed order, mDNS, LLDP and then the board list, joined by a dot between
  // spaces. A source gets a prefix before the backend's reason, while the board list text stands
  // as it is. The fifth case has both trimming and markup: "  <b>x</b> " is shown as the
  // characters <b>x</b> with no child element.
  const std::vector<Case> cases = {
      {"health_mdns_off", {{"mdns", mdns}, {"lldp", nullptr}}, {"mDNS off: " + mdns, 0}},
      {"health_mdns_lldp_off",
       {{"mdns", mdns}, {"lldp", lldp}},
       {"mDNS off: " + mdns + " · LLDP off: " + lldp, 1}},
      // The command to copy is the one element: it keeps to one line.
      {"health_lldp_off", {{"mdns", nullptr}, {"lldp", lldp}}, {"LLDP off: " + lldp, 1}},
      {"health_lldp_no_interface",
       {{"mdns", nullptr}, {"lldp", "no interface can be captured"}},
       {"LLDP off: no interface can be captured", 0}},
      // Texts are shown as text, trimmed; an empty or missing one counts as working.
      {"", {{"mdns", "  <b>x</b> "}, {"lldp", ""}}, {"mDNS off: <b>x</b>", 0}},
      {"", {{"lldp", "   "}}, nullptr},
      {"", {{"mdns", mdns}}, {"mDNS off: " + mdns, 0}},
      // A full board list: the backend's whole line, after the sources'.
      {"health_board_list_full",
       {{"mdns", mdns}, {"lldp", nullptr}, {"board_list", full}},
       {"mDNS off: " + mdns + " · " + full, 0}},
      {"", {{"mdns", nullptr}, {"lldp", nullptr}, {"board_list", full}}, {full, 0}},
      {"health_all_on", {{"mdns", nullptr}, {"lldp", nullptr}, {"board_list", nullptr}}, nullptr},
  };
  for (const auto& c : cases) {
    page.emit("discovery-health", c.payload);
    ASSERT_TRUE(shows(c.expect)) << c.payload.dump() << " shows " << line().dump();
    if (*c.snapshot != '\0') {
      EXPECT_FALSE(page.snapshot(c.snapshot).empty()) << c.snapshot;
    }
  }
  // Missing keys, nulls and blank texts were among the payloads, and none of them may have raised
  // a script error on the way.
  EXPECT_EQ(console_errors(), json::array());
}

// The same line in the dark palette (its contrast is measured with the
// page's other texts); the desktop's preference is restored afterwards.
TEST_F(DiscoveryHealthTest, TheLineInTheDarkPalette) {
  // The setting belongs to the whole process, so leaving it on would give later tests a dark page.
  // Clearing it in the destructor works also when an ASSERT leaves the test early.
  struct PreferDark {
    PreferDark() { set(TRUE); }
    ~PreferDark() { set(FALSE); }
    static void set(gboolean dark) {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
    }
  } dark;
  // The setting reaches the page with a delay. Without this wait the colour below could still be
  // read from the light palette.
  ASSERT_TRUE(page.wait_js("matchMedia('(prefers-color-scheme: dark)').matches"));
  page.emit("discovery-health",
            {{"mdns", "no Avahi daemon answers"}, {"lldp", "no interface can be captured"}});
  ASSERT_TRUE(
      shows(json{"mDNS off: no Avahi daemon answers · LLDP off: no interface can be captured", 0}));
  // getComputedStyle returns the colour in rgb() form however the style sheet writes it, so the
  // expected value has to be in that form too.
  EXPECT_EQ(
      page.eval("return getComputedStyle(document.getElementById('discovery-health')).color;"),
      "rgb(179, 171, 194)");
  EXPECT_FALSE(page.snapshot("health_dark_mdns_lldp_off").empty());
}

// The page learns the state in two ways, by asking once when it loads and by events after that.
// The three parts check the answer alone, an answer overtaken by an event, and a request that
// fails.
TEST_F(DiscoveryHealthTest, TheStateIsAskedForAtLoadAndANewerEventWins) {
  page.backend.answer_json("get_discovery_health",
                           {{"mdns", "no Avahi daemon answers"}, {"lldp", nullptr}});
  page.reload();
  EXPECT_TRUE(shows(json{"mDNS off: no Avahi daemon answers", 0}));
  EXPECT_EQ(page.backend.calls_of("get_discovery_health"), 1U);

  // The answer is still on its way when an event says mDNS works again: the
  // event is newer, the answer is dropped.
  page.backend.defer("get_discovery_health");
  page.reload();
  // The event must come after the page has asked and before it is answered. Sent any earlier, it
  // would not test which of the two wins.
  ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("get_discovery_health") == 1; }));
  page.emit("discovery-health", {{"mdns", nullptr}, {"lldp", nullptr}});
  // The first wait lets the page take in the event before the answer is let go; the second gives
  // the late answer time to bring the line back if the page were to use it.
  pump_for(200ms);
  page.backend.release(page.app());
  pump_for(300ms);
  EXPECT_EQ(line(), nullptr);

  // With no answer the page has nothing to report, so the line stays hidden and the reason goes to
  // the console.
  page.backend.fail("get_discovery_health", "no such thing");
  page.reload();
  ASSERT_TRUE(page.wait_js("window.__consoleErrors.length === 1"));
  EXPECT_EQ(console_errors(), json::array({"Failed to get discovery health: no such thing"}));
  EXPECT_EQ(line(), nullptr);
}

}  // namespace
}  // namespace tolvo::test
