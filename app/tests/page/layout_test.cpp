// The table's layout at the default and the smallest window: nothing wraps,
// the table keeps its width and scrolls sideways in its own box, columns stay
// where they are whatever the cells hold, no empty band under a short table,
// and the progress bar shows what its label says. Screenshots of each are kept.
#include "page_harness.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

namespace tolvo::test {
namespace {

// Where things are: the column heads' left edges, the table and its box, and
// any badge, update button or cell that takes more than one line.
constexpr const char* kGeometry = R"JS(
  const wrap = document.getElementById("table-wrap");
  const table = document.querySelector(".board-table");
  // A text on more than one line has its pieces at more than one height.
  const lines = (e) => {
    const range = document.createRange();
    range.selectNodeContents(e);
    return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.bottom))).size;
  };
  const wrapped = [...document.querySelectorAll(
      "#board-table-body .badge-awaiting, #board-table-body .btn-update-inline, " +
      "#board-table-body .firmware-version, #board-table-body .update-progress-label, " +
      "#board-table-body .board-link, #board-table-body td.type-cell, #board-table-body td.uptime-cell")]
    .filter((e) => lines(e) > 1)
    .map((e) => e.className + ": " + e.textContent);
  const box = wrap.getBoundingClientRect();
  return {
    heads: [...document.querySelectorAll(".board-table thead th")].map(
        (th) => Math.round(th.getBoundingClientRect().left - table.getBoundingClientRect().left)),
    tableWidth: table.offsetWidth,
    sideways: wrap.scrollWidth > wrap.clientWidth,
    pageSideways: document.documentElement.scrollWidth > innerWidth,
    band: Math.round(wrap.clientHeight - table.offsetHeight),
    scrollsDown: wrap.scrollHeight > wrap.clientHeight,
    inWindow: box.bottom <= innerHeight && box.right <= innerWidth,
    wrapped,
  };
)JS";

class LayoutTest : public PageFixture {
 protected:
  void render(const json& boards) {
    page.emit("boards-updated", boards);
    ASSERT_TRUE(
        page.wait_js("document.getElementById('board-table-body').rows.length > 0 && "
                     "document.getElementById('board-count').textContent === " +
                     json(std::to_string(boards.size()) + " Boards found!").dump()));
    settle();
  }
  void resize(int width, int height) {
    gtk_window_resize(page.shell().window(), width, height);
    ASSERT_TRUE(page.wait_js("innerWidth === " + std::to_string(width) +
                             " && innerHeight === " + std::to_string(height)));
    settle();
  }
  void settle() {
    page.eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
  }
  json geometry() { return page.eval(kGeometry); }
};

json fifty_boards() {
  json list = json::array();
  const json demo = demo_boards();
  for (int i = 0; i < 50; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "rack-%02d", i);
    json b =
        with(demo[i % demo.size()], {{"id", "00000000a" + std::to_string(100 + i)},
                                     {"hostname", name},
                                     {"ip", "10.77.1." + std::to_string(20 + i)},
                                     {"uptime", i % 3 == 0 ? "Less than a minute" : "3 hours"}});
    if (i % 9 == 4) {
      b = with(b, {{"firmware_version", "2.4.0"},
                   {"update_state", "updating"},
                   {"update_progress", {{"progress", i}, {"total", 100}}}});
    }
    list.push_back(b);
  }
  return list;
}

TEST_F(LayoutTest, NothingWrapsAndTheTableScrollsInItsOwnBoxAtBothSizes) {
  struct Case {
    const char* name;
    int width, height;
    json boards;
    bool fits;  // every row in the window's height
  };
  json demo_long = demo_boards();
  for (auto& b : demo_long) {
    b["uptime"] = "Less than a minute";
  }
  const std::vector<Case> cases = {
      {"demo_820x520", 820, 520, demo_long, true},
      {"demo_640x360", 640, 360, demo_long, false},
      {"fifty_820x520", 820, 520, fifty_boards(), false},
      // The sideways scrollbar is the box's own: a short table does not
      // scroll down by its height.
      {"two_640x360", 640, 360, json::array({demo_long[0], demo_long[1]}), true},
      {"fifty_640x360", 640, 360, fifty_boards(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows first, then the window's new size, as when the user resizes it.
    render(c.boards);
    resize(c.width, c.height);
    const json g = geometry();
    SCOPED_TRACE(g.dump());
    EXPECT_EQ(g["wrapped"], json::array());
    EXPECT_GE(g["tableWidth"].get<int>(), 780);
    EXPECT_EQ(g["sideways"], c.width < 820) << "the table scrolls sideways only when narrower";
    EXPECT_EQ(g["pageSideways"], false) << "the page itself never scrolls sideways";
    EXPECT_EQ(g["inWindow"], true);
    EXPECT_EQ(g["scrollsDown"], !c.fits);
    if (c.fits) {
      EXPECT_LE(std::abs(g["band"].get<int>()), 1) << "an empty band under the table";
    }
    EXPECT_FALSE(page.snapshot(std::string("layout_") + c.name).empty());
  }
}

TEST_F(LayoutTest, ColumnsKeepTheirPlacesWhateverTheCellsHold) {
  render(demo_boards());
  const json before = geometry()["heads"];
  // Long and unbroken texts in every column: they are cut, nothing moves.
  json odd = demo_boards();
  odd[0]["hostname"] = std::string(120, 'n');
  odd[1]["board_type"] = "Gorlen X1 with a very long type name indeed";
  odd[2]["firmware_version"] = std::string(256, '9');
  odd[3]["uptime"] = "Less than a minute";
  odd[4]["update_label"] = "Update to 2.5.0-beta.1+build.20260101.abcdef";
  odd[5]["frame_rate"] = 123456789.0;
  odd[5]["receiving_data"] = true;
  render(odd);
  const json after = geometry();
  EXPECT_EQ(after["heads"], before);
  EXPECT_EQ(after["wrapped"], json::array());
  EXPECT_EQ(after["sideways"], false);
  EXPECT_FALSE(page.snapshot("layout_long_texts").empty());
  // Only one board: the box ends with its row.
  render(json::array({demo_boards()[0], demo_boards()[1]}));
  EXPECT_EQ(geometry()["heads"], before);
  EXPECT_LE(std::abs(geometry()["band"].get<int>()), 1);
  EXPECT_FALSE(page.snapshot("layout_two_boards").empty());
}

// Every head shows its whole label at both sizes, also with its sort arrow,
// and no arrow moves a column: the arrow sits in its head, clear of the label.
TEST_F(LayoutTest, EveryHeadShowsItsWholeLabelAlsoWithItsSortArrow) {
  const char* cut = R"JS(
    const out = [];
    for (const btn of document.querySelectorAll(".board-table thead .sort-btn")) {
      const th = btn.closest("th").getBoundingClientRect();
      const label = btn.querySelector(".sort-label");
      const l = label.getBoundingClientRect();
      const name = label.textContent;
      if (label.scrollWidth > label.clientWidth || l.left < th.left || l.right > th.right) out.push(name + ": label cut");
      const a = btn.querySelector(".sort-arrow").getBoundingClientRect();
      if (a.width === 0) continue;
      if (a.left < th.left || a.right > th.right || a.top < th.top || a.bottom > th.bottom) out.push(name + ": arrow outside its head");
      if (a.left < l.right && a.right > l.left && a.top < l.bottom && a.bottom > l.top) out.push(name + ": arrow over the label");
    }
    return out;
  )JS";
  render(demo_boards());
  for (const auto& [width, height] : {std::pair{820, 520}, std::pair{640, 360}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    resize(width, height);
    const json before = geometry()["heads"];
    EXPECT_EQ(page.eval(cut), json::array()) << "no sort";
    const int heads = page.eval("return document.querySelectorAll('.sort-btn').length;");
    ASSERT_EQ(heads, 6);
    for (int i = 0; i < heads; ++i) {
      for (const char* direction : {"ascending", "descending"}) {
        page.eval("document.querySelectorAll('.sort-btn')[" + std::to_string(i) +
                  "].click(); return 0;");
        settle();
        SCOPED_TRACE(
            page.eval("return document.querySelector('th[aria-sort]').textContent + ' ' "
                      "+ document.querySelector('th[aria-sort]').getAttribute('aria-sort');")
                .dump());
        EXPECT_EQ(
            page.eval("return document.querySelector('th[aria-sort]').getAttribute('aria-sort');"),
            direction);
        EXPECT_EQ(page.eval(cut), json::array());
        EXPECT_EQ(geometry()["heads"], before);
      }
      // The third press: back to the backend's order, no arrow.
      page.eval("document.querySelectorAll('.sort-btn')[" + std::to_string(i) +
                "].click(); return 0;");
    }
  }
  page.eval("document.querySelectorAll('.sort-btn')[1].click(); return 0;");
  resize(820, 520);
  EXPECT_FALSE(page.snapshot("layout_head_sorted_820x520").empty());
}

// At the smallest window the count line shows whole and every toolbar
// control is inside the window, also with both update buttons shown.
TEST_F(LayoutTest, TheToolbarFitsTheSmallestWindow) {
  const char* fits = R"JS(
    const out = [];
    const count = document.getElementById("board-count");
    if (count.scrollWidth > count.clientWidth) out.push("count cut: " + count.textContent);
    for (const e of document.querySelectorAll(".toolbar > *, .toolbar-actions > *")) {
      if (e.hidden) continue;
      const r = e.getBoundingClientRect();
      if (r.left < 0 || r.right > innerWidth) out.push((e.id || e.className) + " outside the window");
    }
    return out;
  )JS";
  json demo = demo_boards();
  for (std::size_t i = 0; i < demo.size(); ++i) {
    demo[i]["id"] = "demo-" + std::to_string(i);  // each its own selection key
  }
  resize(640, 360);
  render(demo);
  ASSERT_EQ(page.eval("return document.getElementById('update-all-btn').hidden;"), false);
  EXPECT_EQ(page.eval(fits), json::array());
  EXPECT_FALSE(page.snapshot("layout_toolbar_640x360").empty());
  page.eval("document.getElementById('select-all').click(); return 0;");
  ASSERT_TRUE(page.wait_js("!document.getElementById('update-selected-btn').hidden"));
  settle();
  EXPECT_EQ(page.eval(fits), json::array());
  EXPECT_EQ(geometry()["inWindow"], true);
  EXPECT_FALSE(page.snapshot("layout_toolbar_selected_640x360").empty());
}

// The bar's width over its track, and the label, once the easing has run.
TEST_F(LayoutTest, TheProgressBarShowsWhatItsLabelSays) {
  auto at = [](json progress) {
    return json::array({board({{"hostname", "lab-2"},
                               {"update_state", "updating"},
                               {"update_progress", std::move(progress)}})});
  };
  const char* read = R"JS(
    const track = document.querySelector(".update-progress");
    const bar = document.querySelector(".update-progress-bar");
    return { share: Math.round(100 * bar.getBoundingClientRect().width / track.getBoundingClientRect().width),
             label: document.querySelector(".update-progress-label").textContent };
  )JS";
  page.emit("boards-updated", at(nullptr));
  ASSERT_TRUE(page.wait_js("document.querySelector('.update-progress-bar.indeterminate')"));
  pump_for(200ms);
  // From the sliding bar to 5 %: the width never starts from the slider's 40 %.
  page.emit("boards-updated", at({{"progress", 5}, {"total", 100}}));
  ASSERT_TRUE(page.wait_js("!document.querySelector('.update-progress-bar.indeterminate')"));
  json got = page.eval(read);
  EXPECT_EQ(got["label"], "Updating… 5%");
  EXPECT_LE(got["share"].get<int>(), 6) << "the bar started from elsewhere";
  for (const int pct : {20, 60, 100}) {
    page.emit("boards-updated", at({{"progress", pct}, {"total", 100}}));
    ASSERT_TRUE(
        page.wait_js("document.querySelector('.update-progress-label').textContent === "
                     "'Updating… " +
                     std::to_string(pct) + "%'"));
    // One easing step (0.3 s) and a wide margin for a loaded machine.
    ASSERT_TRUE(pump_until(
        [&] {
          const json g = page.eval(read);
          return std::abs(g["share"].get<int>() - pct) <= 1;
        },
        3s))
        << pct << ": " << page.eval(read).dump();
  }
  EXPECT_FALSE(page.snapshot("layout_progress_100").empty());
}

// What a technician looks at most keeps still and whole at the default
// window: Rescan does not grow as it scans, the name column has the room its
// row leaves, a row that starts updating adds no scrollbar, and the footer's
// command to copy is never broken over two lines.
TEST_F(LayoutTest, NamesShowWholeAndNothingMovesAsTheRowsChange) {
  resize(820, 520);
  json demo = demo_boards();
  demo[0]["hostname"] = "rack-board-7.local";
  render(demo);
  const char* toolbar = R"JS(
    const r = (id) => document.getElementById(id).getBoundingClientRect();
    const btn = document.getElementById("rescan-btn");
    const name = document.querySelector("#board-table-body .name-cell .board-link");
    const wrap = document.getElementById("table-wrap");
    return { rescan: Math.round(r("rescan-btn").width), filter: Math.round(r("board-filter").left),
             all: Math.round(r("update-all-btn").left), fits: btn.scrollWidth <= btn.clientWidth,
             name: name.textContent, nameWhole: name.scrollWidth <= name.clientWidth,
             scrollsDown: wrap.scrollHeight > wrap.clientHeight,
             mainScrolls: document.querySelector(".app-main").scrollHeight >
                          document.querySelector(".app-main").clientHeight };
  )JS";
  const json rest = page.eval(toolbar);
  EXPECT_EQ(rest["name"], "rack-board-7.local");
  EXPECT_EQ(rest["nameWhole"], true) << rest.dump();
  EXPECT_EQ(rest["scrollsDown"], false) << rest.dump();

  page.backend.defer("rescan_network");
  page.eval("document.getElementById('rescan-btn').click(); return 0;");
  ASSERT_TRUE(page.wait_js("document.getElementById('rescan-btn').textContent === 'Scanning…'"));
  json busy = page.eval(toolbar);
  EXPECT_EQ(busy["fits"], true) << "\"Scanning…\" fits in the button";
  for (const char* field : {"rescan", "filter", "all"}) {
    EXPECT_EQ(busy[field], rest[field]) << field << " moved";
  }
  page.backend.release(page.app());

  // The demo's boards updating (one reconnecting, one at its first report):
  // no scrollbar comes.
  demo[4] = with(demo[4], {{"update_state", "updating"},
                           {"update_progress", {{"progress", 3}, {"total", 10}}}});
  demo[5] = with(demo[5], {{"update_state", "reconnecting"}, {"live", false}});
  render(demo);
  busy = page.eval(toolbar);
  EXPECT_EQ(busy["scrollsDown"], false) << busy.dump();
  EXPECT_EQ(busy["mainScrolls"], false) << busy.dump();
  EXPECT_FALSE(page.snapshot("layout_demo_updating_820x520").empty());

  // The footer's command stays on one line at the smallest window.
  resize(640, 360);
  page.emit("discovery-health",
            {{"mdns", nullptr},
             {"lldp",
              "capture not permitted: only for the group corvanel-tolvo (join it with: sudo "
              "adduser $USER corvanel-tolvo, then log in again)"}});
  ASSERT_TRUE(page.wait_js("document.querySelector('#discovery-health .health-command')"));
  const json command = page.eval(R"JS(
    const c = document.querySelector("#discovery-health .health-command");
    const range = document.createRange();
    range.selectNodeContents(c);
    return [c.textContent, new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size];
  )JS");
  EXPECT_EQ(command, json({"sudo adduser $USER corvanel-tolvo", 1}));
  EXPECT_FALSE(page.snapshot("layout_footer_command_640x360").empty());
}

}  // namespace
}  // namespace tolvo::test
