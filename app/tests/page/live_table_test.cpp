// The board table under a stream of pushes, in the real WebKitGTK engine: the
// table always equals a fresh render of the latest list, unchanged rows and
// cells keep their nodes (and with them focus, selection and a pressed
// button), and the page's own reloads never replace a newer list.
#include "page_harness.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tolvo::test {
namespace {

// A board of the list, named after its key.
json row(const std::string& id, const std::string& name, const std::string& ip,
         json overrides = json::object()) {
  return with(board({{"id", id}, {"hostname", name}, {"ip", ip}}), overrides);
}

const json kOffer = {{"update_available", true}, {"update_label", "Update to 2.5.0"}};

// What a render decides: the rows exactly as markup, and the toolbar's parts
// that follow from the list alone.
constexpr const char* kTable = R"JS(
  const body = document.getElementById("board-table-body");
  const all = document.getElementById("update-all-btn");
  return {
    rows: body.innerHTML,
    updateAll: all.hidden ? null : all.textContent,
    table: !document.getElementById("table-wrap").hidden,
    count: body.rows.length > 0 ? document.getElementById("board-count").textContent : null,
  };
)JS";

// Keeps every row and cell node and the nodes inside them, and counts DOM
// mutations from now on.
constexpr const char* kMarkNodes = R"JS(
  const body = document.getElementById("board-table-body");
  window.__marked = [...body.rows].map((tr) => ({ tr, cells: [...tr.cells], all: [...tr.querySelectorAll("*")] }));
  window.__mutations = 0;
  if (window.__observer) window.__observer.disconnect();
  window.__observer = new MutationObserver((records) => { window.__mutations += records.length; });
  window.__observer.observe(body, { childList: true, subtree: true, attributes: true, characterData: true });
  return window.__marked.length;
)JS";

// For each marked row: its position now (-1 when gone), and per cell whether
// it is still the same node.
constexpr const char* kMarkedNow = R"JS(
  const body = document.getElementById("board-table-body");
  const now = [...body.rows];
  window.__mutations += window.__observer.takeRecords().length;
  return {
    mutations: window.__mutations,
    rows: window.__marked.map((m) => {
      const at = now.indexOf(m.tr);
      return { at, cells: m.cells.map((td, i) => at >= 0 && m.tr.cells[i] === td) };
    }),
  };
)JS";

class LiveTableTest : public PageFixture {
 protected:
  void SetUp() override {
    PageFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    count_pushes();
  }

  // A fresh page, as after a start.
  void fresh() {
    page.reload();
    count_pushes();
  }

  // A listener after the page's own: it sees a push once the page has taken it.
  void count_pushes() {
    ASSERT_EQ(page.eval("window.__pushes = 0; await window.__TOLVO__.listen('boards-updated', "
                        "() => { window.__pushes++; }); return true;"),
              json(true));
  }

  // Pushes a list and waits until the page has taken it.
  void push(const json& boards) {
    const json before = page.eval("return window.__pushes;");
    page.emit("boards-updated", boards);
    ASSERT_TRUE(page.wait_js("window.__pushes > " + before.dump() + " && " + taken(boards)))
        << boards.dump();
  }

  // True once the table shows the list's rows, by name, in order: those in the
  // page (the rows in view and a margin) are the list's from their index on.
  static std::string taken(const json& boards) {
    json want = json::array();
    for (const auto& b : boards) {
      std::string n = b["hostname"].get<std::string>();
      if (n.empty()) {
        n = b["ip"].get<std::string>();
      }
      want.push_back(n.empty() ? "Unknown" : n);
    }
    return "(() => { const want = " + want.dump() +
           "; const rows = [...document.getElementById('board-table-body').rows]; "
           "const from = rows.length ? Number(rows[0].getAttribute('aria-rowindex')) - 2 : 0; "
           "const count = document.querySelector('.board-table').getAttribute('aria-rowcount'); "
           "return count === String(want.length + 1) && (rows.length > 0 || want.length === 0) && "
           "rows.every((r, i) => r.cells[1].textContent === want[from + i]); })()";
  }

  json table() { return page.eval(kTable); }
};

// Any sequence of lists ends in the table a fresh page shows for the last one.
TEST_F(LiveTableTest, AfterAnySequenceTheTableEqualsAFreshRenderOfTheLastList) {
  const json a = row("0000000000a1", "alpha", "10.0.0.1");
  const json b = row("0000000000b2", "bravo", "10.0.0.2");
  const json c = row("0000000000c3", "charlie", "10.0.0.3");
  const json d = row("0000000000d4", "delta", "10.0.0.4");
  const json e = row("0000000000e5", "echo", "10.0.0.5");
  auto progress = [](const char* state, json p) {
    return json{{"update_state", state}, {"update_progress", std::move(p)}};
  };
  const json pending = {{"enrichment_status", "pending"}, {"uptime", nullptr}};
  struct Case {
    const char* what;
    std::vector<json> lists;
  };
  const std::vector<Case> cases = {
      {"insert at the start, in the middle and at the end", {{b, d}, {a, b, c, d, e}}},
      {"remove from the start, the middle and the end", {{a, b, c, d, e}, {b, d}}},
      {"reorder", {{a, b, c, d, e}, {e, c, a, d, b}, {b, a, e, d, c}}},
      {"one field changed, then others",
       {{a, b, c},
        {a, with(b, {{"uptime", "6 hours"}}), c},
        {a, with(b, {{"uptime", "6 hours"}, {"frame_rate", 12.4}}), with(c, kOffer)},
        {with(a, {{"receiving_data", false}}), with(b, {{"enrichment_status", "failed"}}),
         with(c, {{"board_type", ""}, {"hostname", ""}})}}},
      {"duplicate id: two boards share one, swap places, then one goes",
       {{a, with(a, {{"ip", "10.0.0.9"}, {"hostname", "alpha-2"}})},
        {with(a, {{"ip", "10.0.0.9"}, {"hostname", "alpha-2"}}), with(a, kOffer)},
        {with(a, {{"ip", "10.0.0.7"}})}}},
      {"an address-only record gets its hardware id, an id changes address",
       {{row("mdns-10.0.0.3", "", "10.0.0.3", pending), a},
        {row("0000000000c3", "charlie", "10.0.0.3"), with(a, {{"ip", "10.0.0.8"}})}}},
      {"empty, a list, empty again", {json::array(), {a, b}, json::array()}},
      {"a board starts and ends an update while others stay",
       {{a, with(b, kOffer), c},
        {a, with(b, {{"update_state", "starting"}}), c},
        {a, with(b, progress("updating", {{"progress", 1}, {"total", 4}})), c},
        {a, with(b, progress("updating", {{"progress", 3}, {"total", 4}})), c},
        {a, with(b, progress("reconnecting", {{"progress", 0}, {"total", 0}})), c},
        {a, with(b, progress("updating", nullptr)), c},
        {a, with(b, {{"firmware_version", "2.5.0"}}), c}}},
      {"everything at once",
       {{a, b, c, d},
        {with(d, {{"update_state", "updating"}}), e, with(b, {{"uptime", "1 day"}}),
         row("mdns-10.0.0.1", "", "10.0.0.1", pending)},
        {c, with(d, {{"firmware_version", "factory"}}), a}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    fresh();
    for (const auto& list : k.lists) {
      push(list);
    }
    const json after_sequence = table();
    fresh();
    push(k.lists.back());
    EXPECT_EQ(after_sequence, table()) << k.what;
  }
}

// Only what changed is touched: nothing at all for a list equal to the one
// shown, else the changed cells; and the progress bar stays one node so that
// its width eases from one report to the next.
TEST_F(LiveTableTest, APushReplacesOnlyTheCellsThatChanged) {
  const json a = row("0000000000a1", "alpha", "10.0.0.1");
  const json b = row("0000000000b2", "bravo", "10.0.0.2");
  const json c = row("0000000000c3", "charlie", "10.0.0.3");
  auto at_progress = [&](int p) {
    return with(
        a, {{"update_state", "updating"}, {"update_progress", {{"progress", p}, {"total", 4}}}});
  };
  struct Case {
    const char* what;
    json before, after;
    // Per row before the push: where it is after it (-1: gone), and its cells
    // that are new nodes.
    std::vector<std::pair<int, std::vector<int>>> expect;
    bool untouched;  // no DOM mutation at all
  };
  const std::vector<Case> cases = {
      {"the same list again", {a, b, c}, {a, b, c}, {{0, {}}, {1, {}}, {2, {}}}, true},
      {"one up time",
       {a, b, c},
       {a, with(b, {{"uptime", "9 hours"}}), c},
       {{0, {}}, {1, {6}}, {2, {}}},
       false},
      {"the address names the board and changes",
       {with(a, {{"hostname", ""}}), b},
       {with(a, {{"hostname", ""}, {"ip", "10.0.0.9"}}), b},
       {{0, {1, 4}}, {1, {}}},
       false},
      {"an offer appears", {a, b}, {with(a, kOffer), b}, {{0, {3}}, {1, {}}}, false},
      {"a row goes", {a, b, c}, {a, c}, {{0, {}}, {-1, {}}, {1, {}}}, false},
      {"the last row moves to the top", {a, b, c}, {c, a, b}, {{1, {}}, {2, {}}, {0, {}}}, false},
      {"a progress report", {at_progress(1)}, {at_progress(3)}, {{0, {}}}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    push(json::array());
    push(k.before);
    ASSERT_EQ(page.eval(kMarkNodes), json(k.before.size()));
    push(k.after);
    const json now = page.eval(kMarkedNow);
    ASSERT_EQ(now["rows"].size(), k.expect.size());
    for (std::size_t r = 0; r < k.expect.size(); ++r) {
      const auto& [at, fresh] = k.expect[r];
      EXPECT_EQ(now["rows"][r]["at"], at) << "row " << r;
      for (int cell = 0; at >= 0 && cell < 7; ++cell) {
        const bool is_new = std::find(fresh.begin(), fresh.end(), cell) != fresh.end();
        EXPECT_EQ(now["rows"][r]["cells"][cell], !is_new) << "row " << r << " cell " << cell;
      }
    }
    if (k.untouched) {
      EXPECT_EQ(now["mutations"], 0) << "an unchanged list touches nothing";
    }
  }
  // The last case: the bar is the node it was, with the new width and label.
  EXPECT_EQ(page.eval("const bar = document.querySelector('.update-progress-bar'); "
                      "return [window.__marked[0].all.includes(bar), bar.style.width, "
                      "bar.parentNode.nextSibling.textContent];"),
            json({true, "75%", "Updating… 75%"}));
}

// Real pointer input through the window: a press on a row's control, a push,
// the release. The click happens whatever else the push changed, as long as
// the control's own cell stays.
class PointerTest : public LiveTableTest {
 protected:
  // The centre of the element, in the web view's window coordinates.
  std::pair<int, int> centre(const std::string& selector) {
    const json r = page.eval("const e = document.querySelector(" + json(selector).dump() +
                             "); const r = e.getBoundingClientRect(); return [r.x + r.width / "
                             "2, r.y + r.height / 2];");
    return {int(r[0].get<double>()), int(r[1].get<double>())};
  }
  // A button event of the first pointer, handed to GTK as if it came from
  // the X server: the web view passes it on to the page as real input.
  void button(std::pair<int, int> at, GdkEventType type) {
    GtkWidget* widget = GTK_WIDGET(page.view());
    GdkWindow* window = gtk_widget_get_window(widget);
    ASSERT_NE(window, nullptr);
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    int ox = 0;
    int oy = 0;
    gdk_window_get_origin(window, &ox, &oy);
    g_autoptr(GdkEvent) event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.send_event = FALSE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = at.first;
    event->button.y = at.second;
    event->button.x_root = ox + at.first;
    event->button.y_root = oy + at.second;
    event->button.button = 1;
    event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
  }
  void count_pointer() {
    page.eval(
        "window.__pointer = {down: 0, up: 0}; "
        "document.addEventListener('mousedown', () => window.__pointer.down++, true); "
        "document.addEventListener('mouseup', () => window.__pointer.up++, true); return null;");
  }
};

TEST_F(PointerTest, APressAndReleaseAroundAPushIsAClick) {
  const json a = row("0000000000a1", "alpha", "10.0.0.1", kOffer);
  const json b = row("0000000000b2", "bravo", "10.0.0.2");
  struct Case {
    const char* what;
    const char* pressed;   // where the press goes
    json during;           // the list pushed between press and release
    const char* released;  // where the control is after the push
    const char* command;   // the command the click runs; null: the dialog opens
  };
  const std::vector<Case> cases = {
      {"update button, the same list", "tr:nth-child(1) .btn-update-inline", json{a, b},
       "tr:nth-child(1) .btn-update-inline", nullptr},
      {"update button, other cells and rows changed", "tr:nth-child(1) .btn-update-inline",
       json{with(a, {{"uptime", "7 hours"}}), with(b, {{"frame_rate", 5.0}})},
       "tr:nth-child(1) .btn-update-inline", nullptr},
      {"update button, a row inserted above", "tr:nth-child(1) .btn-update-inline",
       json{row("000000000001", "aardvark", "10.0.0.3"), a, b},
       "tr:nth-child(2) .btn-update-inline", nullptr},
      {"copy button, the board's firmware changed", "tr:nth-child(2) .btn-copy",
       json{a, with(b, {{"firmware_version", "3.0.0"}})}, "tr:nth-child(2) .btn-copy",
       "copy_to_clipboard"},
      {"name link, the board's up time changed", "tr:nth-child(2) .board-link",
       json{a, with(b, {{"uptime", "1 minute"}})}, "tr:nth-child(2) .board-link", "open_board_url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    count_pointer();
    push(json{a, b});
    page.backend.clear_calls();
    button(centre(std::string("#board-table-body ") + c.pressed), GDK_BUTTON_PRESS);
    ASSERT_TRUE(page.wait_js("window.__pointer.down === 1")) << "the press did not reach the page";
    push(c.during);
    button(centre(std::string("#board-table-body ") + c.released), GDK_BUTTON_RELEASE);
    ASSERT_TRUE(page.wait_js("window.__pointer.up === 1"));
    if (c.command == nullptr) {
      EXPECT_TRUE(page.wait_js("!document.getElementById('update-modal').hidden", 3s))
          << "the click was lost";
      EXPECT_EQ(page.eval("return document.getElementById('update-modal-body').textContent;")
                    .get<std::string>()
                    .rfind("Update alpha (10.0.0.1)?", 0),
                0U);
      page.eval("document.getElementById('update-cancel-btn').click(); return null;");
    } else {
      EXPECT_TRUE(pump_until([&] { return page.backend.calls_of(c.command) == 1; }, 3s))
          << "the click was lost";
      if (page.backend.calls_of(c.command) == 1) {
        EXPECT_EQ(page.backend.args_of(c.command)[0].begin().value(), "10.0.0.2");
      }
    }
  }
}

// Keyboard focus and a text selection stay on their nodes while the pushes
// leave their cell alone; when what held the focus goes, it moves nearby.
TEST_F(LiveTableTest, FocusAndSelectionSurvivePushesAndFocusMovesWhenItsRowGoes) {
  const json a = row("0000000000a1", "alpha", "10.0.0.1", kOffer);
  const json b = row("0000000000b2", "bravo", "10.0.0.2", kOffer);
  const json c = row("0000000000c3", "charlie", "10.0.0.3");
  push(json{a, b, c});
  page.eval(
      "const button = document.querySelector('#board-table-body tr:nth-child(2) "
      ".btn-update-inline'); button.focus(); window.__focused = button; "
      "const text = document.querySelector('#board-table-body tr:nth-child(3) "
      "td:nth-child(3)').firstChild; window.__selected = text; "
      "document.getSelection().setBaseAndExtent(text, 1, text, 4); return null;");
  for (int i = 0; i < 10; ++i) {
    // Everything around the focused board changes: other rows, the order, new rows.
    json list = {with(a, {{"uptime", std::to_string(i + 2) + " minutes"}}), b,
                 with(c, {{"frame_rate", 10.0 + i}})};
    if (i % 2 == 1) {
      list = {b, list[0], row("0000000000f" + std::to_string(i), "new", "10.0.1.1"), list[2]};
    }
    push(list);
    EXPECT_EQ(page.eval("return document.activeElement === window.__focused && "
                        "window.__focused.isConnected;"),
              json(true))
        << "push " << i;
    EXPECT_EQ(page.eval("const s = document.getSelection(); return [s.anchorNode === "
                        "window.__selected, s.anchorOffset, s.focusOffset, s.toString()];"),
              json({true, 1, 4, "orl"}))
        << "push " << i;
  }

  // Where the focus goes when what held it goes away.
  const std::string focused =
      "const e = document.activeElement; const tr = e.closest('#board-table-body tr'); "
      "return [tr ? tr.cells[1].textContent : null, e.id || e.classList[0]];";
  struct Step {
    const char* what;
    json list;
    json focus;  // [row name, control]
  };
  const std::vector<Step> steps = {
      {"its row goes: the same control of the row now in its place", json{a, with(c, kOffer)},
       json({"alpha", "btn-update-inline"})},
      {"its control goes (the board starts updating): the row's name",
       json{with(a, {{"update_state", "starting"}}), with(c, kOffer)},
       json({"alpha", "board-link"})},
      {"its row goes again: the name of the row now in its place", json{c},
       json({"charlie", "board-link"})},
      {"no row left: Rescan", json::array(), json({nullptr, "rescan-btn"})},
  };
  for (const auto& s : steps) {
    push(s.list);
    EXPECT_EQ(page.eval(focused), s.focus) << s.what;
  }
}

// The page's own reloads: one "list_boards" at a time, every request made
// meanwhile answered by the next list shown, and an answer that a push
// overtook is not shown.
TEST_F(LiveTableTest, ReloadsCoalesceAndAnOlderAnswerNeverReplacesANewerPush) {
  const json old_list = {row("0000000000a1", "old", "10.0.0.1")};
  const json pushed = {row("0000000000b2", "pushed", "10.0.0.2")};
  const json answered = {row("0000000000c3", "answered", "10.0.0.3")};
  const json progress = {{"ip", "10.0.0.1"}, {"state", "updating"}, {"progress", 1}, {"total", 2}};
  struct Case {
    const char* what;
    bool push_while_held;  // a push arrives while the first call is held
    bool fail_first;       // the first call fails
    json shown;            // what the table shows in the end
    std::size_t calls;     // "list_boards" calls made for the seven requests
  };
  const std::vector<Case> cases = {
      {"a push overtakes the held answer: the push stays, nothing more is asked", true, false,
       pushed, 1},
      {"the held answer comes first: it is shown and answers the requests made meanwhile", false,
       false, old_list, 1},
      {"the held call fails: the requests made meanwhile ask once more", false, true, answered, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    fresh();
    push(json{row("0000000000d4", "before", "10.0.0.4")});
    page.backend.clear_calls();
    if (k.fail_first) {
      page.backend.fail("list_boards", "busy");
    } else {
      page.backend.answer_json("list_boards", old_list);
    }
    page.backend.defer("list_boards");
    page.emit("scan-state", {{"scanning", false}});
    ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("list_boards") == 1; }));
    for (int i = 0; i < 5; ++i) {
      page.emit("board-update-progress", progress);
    }
    page.emit("scan-state", {{"scanning", false}});
    if (k.push_while_held) {
      push(pushed);
    } else {
      page.eval("return null;");  // the events above have reached the page
    }
    pump_for(100ms);
    EXPECT_EQ(page.backend.calls_of("list_boards"), 1U) << "one call in flight at a time";
    page.backend.answer_json("list_boards", answered);
    page.backend.release(page.app());
    EXPECT_TRUE(page.wait_js(taken(k.shown))) << table().dump();
    pump_for(200ms);
    EXPECT_TRUE(page.wait_js(taken(k.shown))) << table().dump();
    EXPECT_EQ(page.backend.calls_of("list_boards"), k.calls);
    EXPECT_EQ(page.eval("return window.__consoleErrors.length;"), json(0));
  }
}

// The resident memory of this test's web process, in KiB (0 when not found).
long web_process_rss_kib() {
  long best = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream status(entry.path() / "status");
    std::string line;
    bool web = false;
    bool ours = false;
    long rss = 0;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) {
        web = line.find("WebKitWebProces") != std::string::npos;
      } else if (line.rfind("PPid:", 0) == 0) {
        ours = std::stol(line.substr(5)) == long(::getpid());
      } else if (line.rfind("VmRSS:", 0) == 0) {
        rss = std::stol(line.substr(6));
      }
    }
    if (web && ours) {
      best = std::max(best, rss);
    }
  }
  return best;
}

// The lists of a burst: 20 to 26 boards, every one changing, rows coming,
// going and swapping places. Built in the page as in the test.
constexpr const char* kBurstList = R"JS(
  const listOf = (k) => {
    const list = [];
    for (let i = 0; i < 20 + (k % 7); i++) {
      list.push({
        id: "00000000" + (1000 + i), hostname: "board-" + i, board_type: "Gorlen X2",
        ip: "10.0.2." + (10 + i), uptime: k + " seconds", firmware_version: "2.4.0",
        update_available: false, update_label: "", available_firmware: null, is_system_update: false,
        update_state: i === 3 ? "updating" : null, update_progress: { progress: k % 100, total: 100 },
        frame_rate: k % 30, receiving_data: true, enrichment_status: "ok",
      });
    }
    if (k % 3 === 0) [list[0], list[list.length - 1]] = [list[list.length - 1], list[0]];
    return list;
  };
)JS";

// Ten thousand pushes in a burst, handed over by the window's own event sink
// as fast as the test can: the page ends on the last list, equal to a fresh
// render of it, in bounded time.
TEST_F(LiveTableTest, TenThousandPushesInABurstEndOnTheLastList) {
  constexpr int kPushes = 10000;
  std::vector<std::string> texts;
  texts.reserve(kPushes);
  for (int k = 0; k < kPushes; ++k) {
    json list = json::array();
    for (int i = 0; i < 20 + k % 7; ++i) {
      list.push_back(row("00000000" + std::to_string(1000 + i), "board-" + std::to_string(i),
                         "10.0.2." + std::to_string(10 + i),
                         {{"uptime", std::to_string(k) + " seconds"},
                          {"frame_rate", k % 30},
                          {"update_state", i == 3 ? json("updating") : json(nullptr)},
                          {"update_progress", {{"progress", k % 100}, {"total", 100}}}}));
    }
    if (k % 3 == 0) {
      std::swap(list[0], list[list.size() - 1]);
    }
    texts.push_back(list.dump());
  }
  const json last = json::parse(texts.back());
  push(json::parse(texts[1]));
  const auto start = std::chrono::steady_clock::now();
  for (const auto& text : texts) {
    page.app().emit("boards-updated", text);
  }
  ASSERT_TRUE(page.wait_js(taken(last) +
                               " && document.querySelector('#board-table-body tr:nth-child(2) "
                               "td:nth-child(7)').textContent === '9999 seconds'",
                           120s))
      << "the page did not reach the last list";
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf(
      "%d pushes of 20 to 26 boards through the window's sink: the last list shown after "
      "%lld ms\n",
      kPushes,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 60s);
  const json shown = table();
  fresh();
  push(last);
  EXPECT_EQ(shown, table()) << "the burst ends equal to a fresh render of the last list";
}

// The page keeps nothing of the lists it replaced: after a first burst of
// ten thousand pushes dispatched inside the page (a thousand a script, so that
// each script answers in time on a loaded machine) has brought the web process
// to its working size, two more do not grow it. (A page that kept each list
// grows by some 700 MB here; the collector's slack between two settled looks
// stays under 100 MB.)
TEST_F(LiveTableTest, ThePageKeepsNothingOfTheListsItReplaced) {
  const std::string burst = R"JS(
    const t0 = performance.now();
    for (let k = from; k < from + 1000; k++) {
      const list = [];
      for (let i = 0; i < 20 + (k % 7); i++) {
        list.push({
          id: "00000000" + (1000 + i), hostname: "board-" + i, board_type: "Gorlen X2",
          ip: "10.0.2." + (10 + i), uptime: k + " seconds", firmware_version: "2.4.0",
          update_available: i === 5, update_label: i === 5 ? "Update to " + k : "",
          available_firmware: null, is_system_update: false,
          update_state: i === 3 ? "updating" : null, update_progress: { progress: k % 100, total: 100 },
          frame_rate: k % 30, receiving_data: true, enrichment_status: "ok",
        });
      }
      if (k % 3 === 0) [list[0], list[list.length - 1]] = [list[list.length - 1], list[0]];
      window.__TOLVO_EVENT__("boards-updated", JSON.stringify(list));
    }
    return performance.now() - t0;
  )JS";
  const std::string at_last =
      "document.querySelector('#board-table-body tr:nth-child(2) td:nth-child(7)').textContent "
      "=== '9999 seconds' && document.getElementById('board-table-body').rows.length === 23";
  auto run_burst = [&]() -> double {
    double total = 0;
    for (int from = 0; from < 10000; from += 1000) {
      const json took = page.eval("const from = " + std::to_string(from) + ";" + burst);
      EXPECT_TRUE(took.is_number()) << took.dump();
      total += took.is_number() ? took.get<double>() : 0.0;
    }
    EXPECT_TRUE(page.wait_js(at_last));
    return total;
  };
  // The web process gives back what the collector freed over a second or
  // two after a burst, in steps (longer on a loaded machine): the reading is
  // the lowest, taken once it has not fallen for two seconds.
  auto settled_rss = [&] {
    using Clock = std::chrono::steady_clock;
    long lowest = web_process_rss_kib();
    auto still_since = Clock::now();
    const auto give_up = still_since + 20s;
    while (Clock::now() - still_since < 2s && Clock::now() < give_up) {
      pump_for(250ms);
      const long rss = web_process_rss_kib();
      if (rss < lowest - 1024) {
        still_since = Clock::now();
      }
      lowest = std::min(lowest, rss);
    }
    return lowest;
  };
  const double first = run_burst();
  const long rss_first = settled_rss();
  const double second = run_burst();
  const double third = run_burst();
  const long rss_third = settled_rss();
  std::printf(
      "10000 pushes inside the page: %.0f ms, %.0f ms, %.0f ms; web process RSS after the "
      "first %ld KiB, after the third %ld KiB\n",
      first, second, third, rss_first, rss_third);
  EXPECT_LT(third, 30000.0);
  if (rss_first == 0) {
    GTEST_SKIP() << "the web process was not found in /proc";
  }
  EXPECT_LT(rss_third - rss_first, 200L * 1024) << "the page's memory grew with the pushes";
}

// 250 boards of every kind, as the user sees them at the top of the table and
// scrolled down: screenshots kept as artefacts, taken after the table was
// built by a push and brought up to date by another.
TEST_F(LiveTableTest, TwoHundredFiftyBoardsAtTheTopAndScrolled) {
  auto list_at = [](int uptime_hours) {
    json list = json::array();
    for (int i = 0; i < 250; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "board-%03d", i);
      json b = row("0000000a" + std::to_string(1000 + i), name,
                   "10.78." + std::to_string(i / 200) + "." + std::to_string(10 + i % 200),
                   {{"uptime", std::to_string(uptime_hours + i % 5) + " hours"}});
      switch (i % 10) {
        case 1:
          b = with(b, kOffer);
          break;
        case 3:
          b = with(b, {{"update_state", "updating"},
                       {"update_progress", {{"progress", i % 4}, {"total", 4}}}});
          break;
        case 5:
          b = with(b, {{"receiving_data", false}});
          break;
        case 7:
          b = with(b, {{"enrichment_status", "pending"}, {"uptime", nullptr}});
          break;
        case 9:
          b = with(b, {{"firmware_version", "factory"}});
          break;
        default:
          break;
      }
      list.push_back(b);
    }
    return list;
  };
  push(list_at(1));
  push(list_at(2));
  ASSERT_EQ(page.eval("return document.getElementById('table-wrap').scrollTop;"), json(0));
  EXPECT_FALSE(page.snapshot("page_250_top").empty());
  ASSERT_EQ(page.eval("const wrap = document.getElementById('table-wrap'); wrap.scrollTop = 4000; "
                      "return wrap.scrollTop > 0;"),
            json(true));
  pump_for(100ms);
  EXPECT_FALSE(page.snapshot("page_250_scrolled").empty());
}

}  // namespace
}  // namespace tolvo::test
