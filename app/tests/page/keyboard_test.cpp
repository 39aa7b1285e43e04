// The page run from the keyboard alone and as assistive technology reads it:
// the Tab order, the dialog's hold on the focus, the window's accelerators, and
// the roles, names and values of the live parts of the page.
#include "page_harness.hpp"

#include <gtest/gtest.h>

#include "tolvo/build_config.hpp"

namespace tolvo::test {
namespace {

// What has the focus, in words a test can compare.
constexpr const char* kFocused = R"JS(
  const e = document.activeElement;
  if (!e || e === document.body) return "body";
  const text = (e.getAttribute("aria-label") || e.textContent).trim();
  return e.tagName.toLowerCase() + ":" + text;
)JS";

const json kOffer = {{"update_available", true}, {"update_label", "Update to 2.5.0"}};

class KeyboardTest : public FocusedPageFixture {
 protected:
  void render(const json& boards) {
    page.emit("boards-updated", boards);
    ASSERT_TRUE(page.wait_js("document.getElementById('board-table-body').rows.length === " +
                             std::to_string(boards.size())));
  }
  json focused() { return page.eval(kFocused); }
  // Presses a key and lets the page handle it.
  void key(guint keyval, GdkModifierType mods = GdkModifierType(0)) {
    press_key(page.shell().window(), keyval, mods);
    page.eval("return 0;");  // a round trip: the page has taken the key
  }
  // Tabs forward until the focus is on what, at most limit times.
  bool tab_to(const std::string& what, int limit = 20) {
    for (int i = 0; i < limit; ++i) {
      key(GDK_KEY_Tab);
      if (focused() == json(what)) {
        return true;
      }
    }
    return false;
  }
  json dialog_open() {
    return page.eval("return !document.getElementById('update-modal').hidden;");
  }
};

TEST_F(KeyboardTest, TabWalksTheToolbarTheRowsAndTheFooterInOrder) {
  render(json::array({board({{"hostname", "alpha"}, {"ip", "10.0.0.1"}}),
                      with(board(kOffer), {{"hostname", "bravo"}, {"ip", "10.0.0.2"}})}));
  std::vector<json> order;
  for (int i = 0; i < 26; ++i) {
    key(GDK_KEY_Tab);
    order.push_back(focused());
  }
  // The focus follows the page's reading order: the toolbar (the filter, then
  // its buttons), the head row's box and the column heads (each sorts), each
  // row left to right (box, name, details, update offer, address, copy), then
  // the footer's link and the session log's toggle.
  const std::vector<json> expected = {"input:Filter boards by name, IP, type or firmware",
                                      "button:Copy List",
                                      "button:Add by IP",
                                      "button:Rescan",
                                      "input:Select all shown boards",
                                      "button:Board Name",
                                      "button:Board Type",
                                      "button:Firmware",
                                      "button:Board IP",
                                      "button:Data",
                                      "button:Up Time",
                                      "input:Select alpha",
                                      "a:alpha",
                                      "button:Details of alpha",
                                      "a:10.0.0.1",
                                      "button:Copy IP of alpha",
                                      "input:Select bravo",
                                      "a:bravo",
                                      "button:Details of bravo",
                                      "button:Update bravo to 2.5.0",
                                      "a:10.0.0.2",
                                      "button:Copy IP of bravo",
                                      "a:www.corvanel.com",
                                      "button:Session log"};
  ASSERT_GE(order.size(), expected.size());
  EXPECT_EQ(std::vector<json>(order.begin(), order.begin() + long(expected.size())), expected);

  // The ring shows where the keyboard is, in the page's primary colour.
  ASSERT_TRUE(tab_to("a:alpha"));
  EXPECT_EQ(page.eval(R"JS(
    const s = getComputedStyle(document.activeElement);
    return [document.activeElement.matches(":focus-visible"), s.outlineStyle, s.outlineColor];
  )JS"),
            json({true, "solid", "rgb(89, 49, 150)"}));
  EXPECT_FALSE(page.snapshot("keyboard_focus_ring").empty());

  // A push that changes the row keeps the keyboard where it was.
  render(json::array({board({{"hostname", "alpha"}, {"ip", "10.0.0.1"}, {"uptime", "6 hours"}}),
                      with(board(kOffer), {{"hostname", "bravo"}, {"ip", "10.0.0.2"}})}));
  ASSERT_TRUE(page.wait_js("document.querySelector('.uptime-cell').textContent === '6 hours'"));
  EXPECT_EQ(focused(), "a:alpha");
  EXPECT_EQ(page.eval("return document.activeElement.matches(':focus-visible');"), true);

  // Shift+Tab walks back.
  key(GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
  EXPECT_EQ(focused(), "input:Select alpha");
}

TEST_F(KeyboardTest, EnterAndSpaceActivateLinksAndButtons) {
  render(json::array({board({{"hostname", "alpha"}, {"ip", "10.0.0.1"}})}));
  ASSERT_TRUE(tab_to("a:alpha"));
  key(GDK_KEY_Return);
  key(GDK_KEY_space);
  ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("open_board_url") == 2; }));
  EXPECT_EQ(page.backend.args_of("open_board_url")[1], json({{"ip", "10.0.0.1"}}));
  EXPECT_EQ(page.eval("return window.scrollY;"), 0) << "Space on a link does not scroll";

  ASSERT_TRUE(tab_to("button:Copy IP of alpha"));
  key(GDK_KEY_space);
  ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("copy_to_clipboard") == 1; }));
  key(GDK_KEY_Return);
  ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("copy_to_clipboard") == 2; }));
  EXPECT_EQ(page.backend.args_of("copy_to_clipboard")[1], json({{"text", "10.0.0.1"}}));
}

TEST_F(KeyboardTest, TheDialogHoldsTheFocusAndGivesItBack) {
  render(json::array({board({{"hostname", "alpha"}}),
                      with(board(kOffer), {{"hostname", "bravo"}, {"ip", "10.0.0.2"}})}));
  ASSERT_TRUE(tab_to("button:Update bravo to 2.5.0"));
  key(GDK_KEY_Return);
  ASSERT_EQ(dialog_open(), true);
  EXPECT_EQ(focused(), "button:Cancel") << "the dialog opens on the safe button";
  EXPECT_FALSE(page.snapshot("keyboard_dialog_focus").empty());

  // Tab and Shift+Tab stay on the dialog's two buttons.
  std::vector<json> stops;
  for (int i = 0; i < 3; ++i) {
    key(GDK_KEY_Tab);
    stops.push_back(focused());
  }
  for (int i = 0; i < 3; ++i) {
    key(GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
    stops.push_back(focused());
  }
  EXPECT_EQ(stops, (std::vector<json>{"button:Update", "button:Cancel", "button:Update",
                                      "button:Cancel", "button:Update", "button:Cancel"}));

  // Escape cancels: nothing starts, the focus is back on the opener.
  key(GDK_KEY_Escape);
  EXPECT_EQ(dialog_open(), false);
  EXPECT_EQ(focused(), "button:Update bravo to 2.5.0");
  EXPECT_EQ(page.eval("return document.activeElement.closest('tr').sectionRowIndex;"), 1);

  // A push while the dialog is open does not take the focus out of it, and
  // Cancel by Enter gives the focus back too.
  key(GDK_KEY_Return);
  ASSERT_EQ(dialog_open(), true);
  render(json::array({board({{"hostname", "alpha"}}),
                      with(board(kOffer), {{"hostname", "bravo"}, {"ip", "10.0.0.2"}})}));
  EXPECT_EQ(focused(), "button:Cancel");
  key(GDK_KEY_Return);
  EXPECT_EQ(dialog_open(), false);
  EXPECT_EQ(page.eval("return document.activeElement.closest('tr')?.sectionRowIndex ?? null;"), 1);
  EXPECT_EQ(page.backend.calls_of("start_update"), 0U);

  // The toolbar's "Update All" dialog gives the focus back the same way.
  page.backend.boards = json::array(
      {with(board(kOffer), {{"hostname", "alpha"}}), with(board(kOffer), {{"hostname", "bravo"}})});
  render(page.backend.boards);
  ASSERT_TRUE(tab_to("button:Update All (2)"));
  key(GDK_KEY_space);
  ASSERT_TRUE(page.wait_js("!document.getElementById('update-modal').hidden"));
  EXPECT_EQ(focused(), "button:Cancel");
  key(GDK_KEY_Escape);
  EXPECT_EQ(focused(), "button:Update All (2)");
  EXPECT_EQ(page.backend.calls_of("start_all_updates"), 0U);
  render(json::array({board({{"hostname", "alpha"}}),
                      with(board(kOffer), {{"hostname", "bravo"}, {"ip", "10.0.0.2"}})}));

  // Again, confirmed this time: the start request goes out.
  ASSERT_TRUE(tab_to("button:Update bravo to 2.5.0"));
  key(GDK_KEY_Return);
  ASSERT_EQ(focused(), "button:Cancel");
  key(GDK_KEY_Tab);
  ASSERT_EQ(focused(), "button:Update");
  key(GDK_KEY_Return);
  ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("start_update") == 1; }));
  EXPECT_EQ(page.backend.args_of("start_update")[0], json({{"ip", "10.0.0.2"}}));
  EXPECT_EQ(dialog_open(), false);
}

TEST_F(KeyboardTest, F5AndCtrlRRescanThroughTheRescanButton) {
  page.backend.defer("rescan_network");
  key(GDK_KEY_F5);
  ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("rescan_network") == 1; }));
  EXPECT_EQ(page.eval("return document.getElementById('rescan-btn').textContent;"), "Scanning…");
  // While that rescan runs, the keys do what the disabled button does: nothing.
  key(GDK_KEY_r, GDK_CONTROL_MASK);
  key(GDK_KEY_F5);
  pump_for(200ms);
  EXPECT_EQ(page.backend.calls_of("rescan_network"), 1U);
  page.backend.release(page.app());
  ASSERT_TRUE(page.wait_js("document.getElementById('rescan-btn').textContent === 'Rescan'"));
  key(GDK_KEY_r, GDK_CONTROL_MASK);
  ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("rescan_network") == 2; }));
  // A plain R is the page's, not the window's.
  key(GDK_KEY_r);
  pump_for(200ms);
  EXPECT_EQ(page.backend.calls_of("rescan_network"), 2U);
}

TEST(KeyboardWindow, CtrlWAndCtrlQCloseTheWindow) {
  for (const guint keyval : {GDK_KEY_w, GDK_KEY_q}) {
    PageHarness page;
    if (const std::string why = page.start(); !why.empty()) {
      GTEST_SKIP() << "keyboard tests need a display: " << why;
    }
    GtkWindow* window = page.shell().window();
    ASSERT_NE(window, nullptr);
    focus_window(window);
    press_key(window, keyval);  // without Ctrl: nothing happens
    pump_for(100ms);
    ASSERT_NE(page.shell().window(), nullptr) << gdk_keyval_name(keyval);
    press_key(window, keyval, GDK_CONTROL_MASK);
    EXPECT_TRUE(pump_until([&] { return page.shell().window() == nullptr; }, 5s))
        << "Ctrl+" << gdk_keyval_name(keyval) << " did not close the window";
  }
}

// The parts of the page that change with its state, as the accessibility
// interface reads them.
constexpr const char* kAccessible = R"JS(
  const count = document.getElementById("board-count");
  const named = (e) => {
    const by = e.getAttribute("aria-labelledby");
    return by ? document.getElementById(by).textContent : e.getAttribute("aria-label");
  };
  const bar = document.querySelector(".update-progress");
  const label = document.querySelector(".update-progress-label");
  const version = document.getElementById("app-version");
  return {
    count: [count.getAttribute("role"), count.getAttribute("aria-live"), named(count)],
    version: [version.getAttribute("role"), named(version)],
    bar: bar ? {
      role: bar.getAttribute("role"),
      name: bar.getAttribute("aria-label"),
      min: bar.getAttribute("aria-valuemin"),
      max: bar.getAttribute("aria-valuemax"),
      now: bar.getAttribute("aria-valuenow"),
      text: bar.getAttribute("aria-valuetext"),
      labelHidden: label.getAttribute("aria-hidden"),
    } : null,
    dots: [...document.querySelectorAll(".status-dot")].map((d) => d.getAttribute("aria-hidden") === "true"
        ? "unread" : d.getAttribute("role") + ":" + d.getAttribute("aria-label")),
  };
)JS";

TEST_F(KeyboardTest, AccessibleRolesNamesAndValuesFollowThePageStates) {
  const json updating = {{"hostname", "bravo"}, {"update_state", "updating"}};
  const json status = {"status", "polite"};
  auto count = [&](const char* text) {
    json c = status;
    c.push_back(text);
    return c;
  };
  auto bar = [](json now, json text) {
    const bool known = !now.is_null();
    return json{{"role", "progressbar"},
                {"name", "Firmware update of bravo"},
                {"min", known ? json("0") : json()},
                {"max", known ? json("100") : json()},
                {"now", std::move(now)},
                {"text", std::move(text)},
                {"labelHidden", "true"}};
  };
  struct Case {
    const char* state;
    std::function<void()> enter;
    json expect;  // the fields of kAccessible that matter here
  };
  const std::vector<Case> cases = {
      {"scanning", [] {}, {{"count", count("Scanning for boards…")}, {"bar", nullptr}}},
      {"no boards",
       [&] {
         page.emit("scan-state", {{"scanning", false}});
         ASSERT_TRUE(page.wait_js("!document.getElementById('empty-state').hidden"));
       },
       {{"count", count("No boards found")}, {"bar", nullptr}}},
      {"listed",
       [&] {
         render(json::array({board(), board({{"receiving_data", false}})}));
       },
       {{"count", count("2 Boards found!")},
        {"bar", nullptr},
        {"dots", {"img:Receiving data", "unread"}}}},  // "Idle" beside "Idle" is read once
      {"starting",
       [&] {
         render(json::array({board(with(updating, {{"update_state", "starting"}}))}));
       },
       // Indeterminate: no value at all.
       {{"count", count("1 Board found!")}, {"bar", bar(nullptr, nullptr)}}},
      {"updating at 45 %",
       [&] {
         render(json::array(
             {board(with(updating, {{"update_progress", {{"progress", 9}, {"total", 20}}}}))}));
       },
       {{"bar", bar("45", "Updating… 45%")}}},
      {"updating past the total",
       [&] {
         render(json::array(
             {board(with(updating, {{"update_progress", {{"progress", 5}, {"total", 4}}}}))}));
       },
       {{"bar", bar("100", "Updating… 100%")}}},
      {"reconnecting",
       [&] {
         render(json::array(
             {board(with(updating, {{"update_state", "reconnecting"},
                                    {"update_progress", {{"progress", 20}, {"total", 20}}}}))}));
       },
       {{"bar", bar("100", "Reconnecting…")}}},
      {"scanning with boards known",
       [&] {
         page.emit("scan-state", {{"scanning", true}});
         ASSERT_TRUE(page.wait_js(
             "document.getElementById('board-count').textContent === 'Scanning for boards…'"));
       },
       {{"count", count("Scanning for boards…")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    c.enter();
    const json got = page.eval(kAccessible);
    EXPECT_EQ(got["version"], json({"note", "v" + std::string(config::kVersion)}));
    for (const auto& [field, want] : c.expect.items()) {
      EXPECT_EQ(got[field], want) << field;
    }
  }
}

}  // namespace
}  // namespace tolvo::test

namespace tolvo::test {
namespace {

// Each row's controls say which board they act on; the name is the row's
// header; the visible texts stay as they are.
TEST_F(KeyboardTest, RowControlsNameTheirBoard) {
  render(json::array({board({{"id", "a2"},
                             {"hostname", "lab-2"},
                             {"ip", "10.0.0.2"},
                             {"update_available", true},
                             {"update_label", "Update to 2.5.0"}}),
                      board({{"id", "a3"},
                             {"hostname", "lab-3"},
                             {"ip", "10.0.0.3"},
                             {"update_available", true},
                             {"update_label", "System update"}})}));
  const json got = page.eval(R"JS(
    const rows = [...document.getElementById("board-table-body").rows];
    return {
      heads: [...document.querySelectorAll(".board-table thead th")].map((th) => th.scope + ":" + th.textContent.trim()),
      rowcount: document.querySelector(".board-table").getAttribute("aria-rowcount"),
      rows: rows.map((tr) => {
        const button = tr.querySelector(".btn-update-inline");
        const copy = tr.querySelector(".btn-copy");
        return [tr.getAttribute("aria-rowindex"), tr.cells[1].tagName + ":" + tr.cells[1].scope,
                button.textContent, button.getAttribute("aria-label"), copy.title, copy.getAttribute("aria-label")];
      }),
    };
  )JS");
  EXPECT_EQ(got["heads"], json({"col:", "col:Board Name", "col:Board Type", "col:Firmware",
                                "col:Board IP", "col:Data", "col:Up Time"}));
  EXPECT_EQ(got["rowcount"], "3");
  EXPECT_EQ(got["rows"], json({{"2", "TH:row", "Update to 2.5.0", "Update lab-2 to 2.5.0",
                                "Copy IP", "Copy IP of lab-2"},
                               {"3", "TH:row", "System update", "System update for lab-3",
                                "Copy IP", "Copy IP of lab-3"}}));
}

// The end of each update is told once through the polite status, from what
// the list shows: back on its firmware, or not back at all; while its status
// is being read, nothing yet. Each message is a new node in the region (what
// an accessibility bridge tells), and the focused window's notice line shows
// it too.
TEST_F(KeyboardTest, TheEndOfEachUpdateIsAnnouncedOnce) {
  page.eval(R"JS(
    const s = document.getElementById("update-announcer");
    window.__told = [];
    window.__changedInPlace = 0;
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === "characterData") window.__changedInPlace++;
        for (const n of r.addedNodes) if (n.nodeType === Node.ELEMENT_NODE) window.__told.push(n.textContent);
          else window.__changedInPlace++;
      }
    }).observe(s, { childList: true, characterData: true, subtree: true });
    return [s.getAttribute("role"), s.getAttribute("aria-live")];
  )JS");
  EXPECT_EQ(page.eval("const s = document.getElementById('update-announcer');"
                      "return [s.getAttribute('role'), s.getAttribute('aria-live')];"),
            json({"status", "polite"}));
  auto lab = [](int n, json fields) {
    return board(with({{"id", "a" + std::to_string(n)},
                       {"hostname", "lab-" + std::to_string(n)},
                       {"ip", "10.0.0." + std::to_string(n)}},
                      fields));
  };
  const json updating = {{"update_state", "updating"},
                         {"update_progress", {{"progress", 5}, {"total", 10}}}};
  render(json::array({lab(2, updating), lab(3, updating), lab(4, updating)}));
  render(json::array(
      {lab(2, {{"update_state", "finished"}}), lab(3, {{"update_state", "reconnecting"}}),
       lab(4,
           {{"update_state", nullptr}, {"enrichment_status", "pending"}, {"uptime", nullptr}})}));
  EXPECT_EQ(page.eval("return window.__told;"), json::array());
  // lab-2 is back on its new firmware, lab-3 never came back, lab-4 is back.
  const json ended =
      json::array({lab(2, {{"firmware_version", "2.5.0"}, {"uptime", "Less than a minute"}}),
                   lab(3, {{"enrichment_status", "failed"}, {"uptime", nullptr}}),
                   lab(4, {{"firmware_version", "2.5.0"}})});
  render(ended);
  ASSERT_TRUE(page.wait_js("window.__told.length === 1"));
  EXPECT_EQ(page.eval("return window.__told;"),
            json({"lab-2 updated to 2.5.0. lab-3 did not come back. lab-4 updated to 2.5.0"}));
  EXPECT_EQ(page.eval("const t = document.getElementById('toast'); return t.hidden ? null : "
                      "t.textContent;"),
            "2 boards updated. lab-3 did not come back");
  // Later lists say nothing more.
  json later = ended;
  later[0]["uptime"] = "1 minute";
  render(later);
  page.emit("boards-updated", ended);
  pump_for(200ms);
  EXPECT_EQ(page.eval("return window.__told.length;"), json(1));

  // Where the backend records outcomes, a newer outcome is the end, told in
  // its words; those of the first list seen happened before.
  auto outcome = [](const char* kind, const char* text, double at) {
    return json{{"update_outcome", {{"kind", kind}, {"text", text}, {"ended_at", at}}}};
  };
  render(json::array(
      {lab(5, outcome("lost", "Did not come back", 1000)), lab(6, {{"update_outcome", nullptr}})}));
  render(json::array({lab(5, outcome("lost", "Did not come back", 1000)),
                      lab(6, outcome("updated", "Updated to 2.5.0", 2000))}));
  ASSERT_TRUE(page.wait_js("window.__told.length === 2"));
  EXPECT_EQ(page.eval("return window.__told[1];"), "lab-6 updated to 2.5.0");
  EXPECT_EQ(page.eval("return document.getElementById('toast').textContent;"),
            "lab-6 updated to 2.5.0");
  render(json::array({lab(5, outcome("unchanged", "Still on 2.4.0", 3000)),
                      lab(6, outcome("updated", "Updated to 2.5.0", 2000))}));
  ASSERT_TRUE(page.wait_js("window.__told.length === 3"));
  EXPECT_EQ(page.eval("return window.__told[2];"), "lab-5 still on 2.4.0");
  // Copied and a finished rescan are told the same way.
  page.eval("document.querySelector('#board-table-body .btn-copy').click(); return 0;");
  ASSERT_TRUE(page.wait_js("window.__told.length === 4"));
  EXPECT_EQ(page.eval("return window.__told[3];"), "Copied!");
  page.eval("document.getElementById('rescan-btn').click(); return 0;");
  ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("rescan_network") == 1; }));
  page.emit("scan-state", {{"scanning", false}});
  ASSERT_TRUE(page.wait_js("window.__told.length === 5"));
  EXPECT_EQ(page.eval("return window.__told[4];"), "Rescan done: 2 boards found");
  EXPECT_EQ(page.eval("return window.__changedInPlace;"), 0)
      << "a text changed in place is not heard";
}

}  // namespace
}  // namespace tolvo::test
