// How the page looks: the light and the dark palette with the contrast of
// every text against its ground, the head row that stays in view over a long
// table, the scrollbar, and screenshots of each kept as artefacts.
#include "page_harness.hpp"

#include <gtest/gtest.h>

namespace tolvo::test {
namespace {

// Every kind of text the page shows, with the ground it is drawn on: the
// first opaque background up the tree, translucent ones laid over it. The
// ratio is WCAG's relative-luminance contrast.
constexpr const char* kContrast = R"JS(
  const parse = (c) => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    const [r, g, b, a] = m[1].split(",").map((x) => parseFloat(x));
    return [r, g, b, a === undefined ? 1 : a];
  };
  const over = (top, under) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
  };
  const ground = (e) => {
    const layers = [];
    for (let n = e; n; n = n.parentElement) {
      const bg = parse(getComputedStyle(n).backgroundColor);
      if (bg[3] > 0) layers.push(bg);
      if (bg[3] >= 1) break;
    }
    let c = [255, 255, 255, 1];
    for (const layer of layers.reverse()) c = over(layer, c);
    return c;
  };
  const luminance = (c) => {
    const lin = c.slice(0, 3).map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
    });
    return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2];
  };
  const ratio = (a, b) => {
    const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  const texts = {
    "title": ".app-title",
    "count line": "#board-count",
    "update all": "#update-all-btn",
    "rescan": "#rescan-btn",
    "column header": ".board-table th",
    "board link": ".board-link",
    "cell text": ".type-cell",
    "data text": ".data-cell",
    "muted cell": ".uptime-muted",
    "awaiting badge": ".badge-awaiting",
    "update button": ".btn-update-inline",
    "updating row text": ".row-updating .type-cell",
    "progress label": ".update-progress-label",
    "pending up time": ".uptime-cell .scanning",
    "empty notice": ".empty-state p",
    "version": "#app-version",
    "discovery health": "#discovery-health",
    "web-site link": "#website-link",
    "new-version link": "#tolvo-update-link",
    "dialog title": ".modal-title",
    "dialog body": ".modal-body",
    "cancel": "#update-cancel-btn",
    "confirm": "#update-confirm-btn",
    "notice": "#toast",
    "selected row text": ".row-selected .type-cell",
    "update selected": "#update-selected-btn",
    "queued place": ".update-queued-place",
    "cancel in a row": ".btn-cancel-queued",
    "outcome, updated": ".outcome-ok",
    "outcome, failed": ".outcome-failed",
    "fleet summary": "#fleet-summary",
    "retry failed": "#retry-failed-btn",
    "sort head": ".sort-btn",
    "copy list": "#copy-list-btn",
    "add by ip": "#add-ip-btn",
    "no match": "#filter-empty",
    "session log title": "#session-log-title",
    "session log copy": "#session-log-copy",
    "session log toggle": "#session-log-toggle",
    "board gone": "#details-gone",
    "address label": ".add-ip-label",
    "address field": "#add-ip-field",
    "address refused": "#add-ip-error",
  };
  const out = {};
  for (const [what, selector] of Object.entries(texts)) {
    const e = document.querySelector(selector);
    if (!e) { out[what] = "missing"; continue; }
    const fg = over(parse(getComputedStyle(e).color), ground(e));
    out[what] = Math.round(ratio(fg, ground(e)) * 100) / 100;
  }
  return out;
)JS";

class AppearanceTest : public PageFixture {
 protected:
  std::vector<std::string> scripts() override { return {kConsoleTrap, kShortVersionCheck}; }
  void TearDown() override { set_dark(false); }

  void render(const json& boards) {
    page.emit("boards-updated", boards);
    ASSERT_TRUE(page.wait_js("document.getElementById('board-table-body').rows.length === " +
                             std::to_string(boards.size())));
  }
  // The desktop's preference for a dark look, as GTK reports it to the view.
  void set_dark(bool dark) {
    if (GtkSettings* settings = gtk_settings_get_default()) {
      g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    }
  }
  bool page_is_dark(bool dark) {
    return page.wait_js(std::string(dark ? "" : "!") +
                        "matchMedia('(prefers-color-scheme: dark)').matches");
  }
  // Waits for the page to paint what it has (transitions and the pulse aside).
  void settle() {
    page.eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
  }
};

TEST_F(AppearanceTest, EveryTextKeepsItsContrastInBothPalettes) {
  // Every kind of text on screen at once: the demo's boards, one updating, one
  // pending, the new-version link, and the dialog and notice (measured hidden).
  page.backend.answer_json("fetch_latest_release", {{"version", "0.4.0"}, {"release_page", ""}});
  json boards = demo_boards();
  boards.push_back(board({{"hostname", "zz-updating"},
                          {"update_state", "updating"},
                          {"update_progress", {{"progress", 9}, {"total", 20}}}}));
  boards.push_back(
      board({{"hostname", "zz-pending"}, {"uptime", nullptr}, {"enrichment_status", "pending"}}));
  // The fleet's texts: a board waiting in the queue, outcomes both ways.
  boards.push_back(board({{"id", "q1"},
                          {"hostname", "zz-queued"},
                          {"update_state", "queued"},
                          {"queue_position", 2}}));
  const json ended = {{"ended_at", 1000}};
  boards.push_back(board(
      {{"id", "o1"},
       {"hostname", "zz-updated"},
       {"update_outcome", with(ended, {{"kind", "updated"}, {"text", "Updated to 2.5.0"}})}}));
  boards.push_back(
      board({{"id", "o2"},
             {"hostname", "zz-lost"},
             {"update_outcome", with(ended, {{"kind", "lost"}, {"text", "Did not come back"}})}}));
  render(boards);
  // A row picked.
  ASSERT_EQ(page.eval("document.querySelector('#board-table-body .row-select[aria-label=\"Select "
                      "zz-updated\"]').click(); "
                      "return document.querySelectorAll('.row-selected').length;"),
            json(1));
  ASSERT_TRUE(page.wait_js("!document.getElementById('tolvo-update-link').hidden"));

  // The light palette is the one the page has always had; its gray (#868e96)
  // on the white, light and tinted grounds gives these figures, below 4.5:1.
  // They are held exactly, so that nothing drifts lower unnoticed.
  const std::map<std::string, double> light_gray = {
      {"muted cell", 3.32}, {"pending up time", 3.32}, {"empty notice", 3.14}, {"no match", 3.32},
      {"board gone", 3.32}, {"progress label", 3.09},  {"version", 2.91}};
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    set_dark(dark);
    ASSERT_TRUE(page_is_dark(dark)) << "the page did not follow the desktop's preference";
    const json got = page.eval(kContrast);
    ASSERT_TRUE(got.is_object()) << got.dump();
    SCOPED_TRACE("measured: " + got.dump());
    for (const auto& [what, value] : got.items()) {
      ASSERT_TRUE(value.is_number()) << what << ": " << value;
      const double ratio = value.get<double>();
      if (const auto it = light_gray.find(what); !dark && it != light_gray.end()) {
        EXPECT_NEAR(ratio, it->second, 0.02) << what;
        continue;
      }
      EXPECT_GE(ratio, 4.5) << what;
    }
  }
}

TEST_F(AppearanceTest, LightAndDarkLookWithTheDemoBoards) {
  render(demo_boards());
  // Only the palette changes between the two: the layout is the same.
  const char* layout = R"JS(
    const r = (s) => { const b = document.querySelector(s).getBoundingClientRect();
                       return [Math.round(b.x), Math.round(b.y), Math.round(b.width), Math.round(b.height)]; };
    return { body: [innerWidth, innerHeight], wrap: r("#table-wrap"), head: r(".board-table th"),
             header: getComputedStyle(document.querySelector(".app-header")).backgroundColor,
             ground: getComputedStyle(document.body).backgroundColor };
  )JS";
  settle();
  const json light = page.eval(layout);
  EXPECT_EQ(light["body"], json({820, 520}));
  EXPECT_EQ(light["header"], "rgb(89, 49, 150)");
  EXPECT_EQ(light["ground"], "rgb(249, 248, 252)");
  EXPECT_FALSE(page.snapshot("appearance_light_demo").empty());

  set_dark(true);
  ASSERT_TRUE(page_is_dark(true));
  settle();
  const json dark = page.eval(layout);
  EXPECT_EQ(dark["wrap"], light["wrap"]);
  EXPECT_EQ(dark["header"], "rgb(89, 49, 150)") << "the same purple identity";
  EXPECT_NE(dark["ground"], light["ground"]);
  EXPECT_FALSE(page.snapshot("appearance_dark_demo").empty());
}

TEST_F(AppearanceTest, TheHeadRowStaysInViewOverALongTable) {
  json boards = json::array();
  for (int i = 1; i <= 24; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    boards.push_back(board({{"hostname", "board-" + n}, {"ip", "10.0.1." + std::to_string(i)}}));
  }
  render(boards);
  const char* geometry = R"JS(
    const wrap = document.getElementById("table-wrap");
    const head = document.querySelector(".board-table th").getBoundingClientRect();
    const box = wrap.getBoundingClientRect();
    const last = document.querySelector("#board-table-body tr:last-child").getBoundingClientRect();
    const cs = getComputedStyle(wrap);
    const borders = parseFloat(cs.borderLeftWidth) + parseFloat(cs.borderRightWidth);
    return {
      scrolls: wrap.scrollHeight > wrap.clientHeight,
      scrolled: wrap.scrollTop,
      headAtTop: Math.abs(head.top - (box.top + parseFloat(cs.borderTopWidth))) < 1,
      lastInView: last.bottom <= box.bottom + 1 && last.top >= head.bottom - 1,
      scrollbar: wrap.offsetWidth - wrap.clientWidth - borders,
      pageFits: document.documentElement.scrollHeight <= innerHeight,
      sideways: wrap.scrollWidth > wrap.clientWidth,
    };
  )JS";
  json g = page.eval(geometry);
  EXPECT_EQ(g["scrolls"], true) << "24 rows do not fit 820 × 520";
  EXPECT_EQ(g["pageFits"], true) << "the table scrolls, not the page";
  EXPECT_EQ(g["headAtTop"], true);
  // A scrollbar that takes its own room is one that is always shown.
  EXPECT_GE(g["scrollbar"].get<double>(), 6.0);
  EXPECT_EQ(g["sideways"], false) << "the table fits the default width beside its scrollbar";

  page.eval("document.getElementById('table-wrap').scrollTop = 1e6;");
  settle();
  g = page.eval(geometry);
  EXPECT_GT(g["scrolled"].get<double>(), 0.0);
  EXPECT_EQ(g["headAtTop"], true) << "the column headers scrolled away with the rows";
  EXPECT_EQ(g["lastInView"], true);
  EXPECT_FALSE(page.snapshot("appearance_24_boards_scrolled").empty());

  set_dark(true);
  ASSERT_TRUE(page_is_dark(true));
  settle();
  EXPECT_FALSE(page.snapshot("appearance_24_boards_scrolled_dark").empty());

  // At the smallest window the table keeps its head row and a few rows in a
  // box of its own, which scrolls sideways to the other columns.
  gtk_window_resize(page.shell().window(), 640, 360);
  ASSERT_TRUE(page.wait_js("innerWidth === 640 && innerHeight === 360"));
  settle();
  g = page.eval(geometry);
  EXPECT_EQ(g["headAtTop"], true);
  EXPECT_GE(page.eval("return document.getElementById('table-wrap').clientHeight;").get<double>(),
            100.0);
  EXPECT_FALSE(page.snapshot("appearance_24_boards_smallest_window_dark").empty());
}

}  // namespace
}  // namespace tolvo::test
