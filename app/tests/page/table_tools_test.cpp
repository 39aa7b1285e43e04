// The table as a working tool, in the real engine: sorting by a column, a
// board's details, Copy List, the session log, Add by IP and a filter that
// says when it hides every row. Screenshots of each are kept at 820x520 in
// both palettes and at 640x360.
#include "page_harness.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tolvo::test {
namespace {

// The names of the rows in the page, top to bottom.
constexpr const char* kNames = R"JS(
  return [...document.querySelectorAll("#board-table-body .name-cell .board-link")].map((a) => a.textContent);
)JS";

// Each head: its text, aria-sort and arrow.
constexpr const char* kHeads = R"JS(
  return [...document.querySelectorAll(".board-table thead th")].map((th) => [
    th.querySelector(".sort-label") ? th.querySelector(".sort-label").textContent : th.textContent,
    th.getAttribute("aria-sort"),
    th.querySelector(".sort-arrow") ? th.querySelector(".sort-arrow").textContent : null,
  ]);
)JS";

// The overrides are applied last, so a case can replace the default address 10.0.0.1. The id
// follows from the name, so two pushes that use the same name speak of the same board, which the
// tests of focus and of repeated pushes depend on.
json named(const std::string& name, const json& overrides) {
  return with(board({{"id", "id-" + name}, {"hostname", name}, {"ip", "10.0.0.1"}}), overrides);
}

// The helpers that use ASSERT_ macros return void, as googletest requires. A failed ASSERT_ leaves
// the helper alone, so the test that called it carries on with its next statement.
class TableToolsTest : public FocusedPageFixture {
 protected:
  // The GTK settings object is shared by the process and outlives the test. Without this reset, a
  // shots() that ended early in the dark palette would hand that palette to the next test.
  void TearDown() override { set_dark(false); }

  // The desktop's preference for a dark look, as GTK reports it to the view.
  void set_dark(bool dark) {
    // GTK gives null here when there is no default screen, and the palette then stays as it is.
    // The nullptr at the end of g_object_set closes its variable argument list and must stay.
    if (GtkSettings* settings = gtk_settings_get_default()) {
      g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    }
  }
  // What the window shows, kept as <name>_820x520, <name>_dark_820x520 and
  // <name>_640x360; again() brings back before each what goes by itself (a
  // notice). The window is left at 820x520 in the light palette.
  void shots(const std::string& name, const std::function<void()>& again = {}) {
    // The suffix goes into both the failure trace and the name of the kept picture, so it has to
    // differ for each entry.
    struct Shot {
      const char* suffix;
      int width, height;
      bool dark;
    };
    // The dark shot stands between two light ones of which the last also changes the size, so each
    // turn changes the palette or the size or both. That is why both are set and waited for in
    // each turn.
    for (const Shot& s : {Shot{"_820x520", 820, 520, false}, Shot{"_dark_820x520", 820, 520, true},
                          Shot{"_640x360", 640, 360, false}}) {
      SCOPED_TRACE(name + s.suffix);
      resize(s.width, s.height);
      set_dark(s.dark);
      // The palette reaches the page some time after the GTK setting changes, so the page's own
      // media query is awaited. For a light shot the expression gets a leading "!", which makes it
      // wait until the dark query stops matching.
      ASSERT_TRUE(page.wait_js(std::string(s.dark ? "" : "!") +
                               "matchMedia('(prefers-color-scheme: dark)').matches"));
      // This runs after the waits for size and palette, because a notice brought back earlier
      // could be gone again by the time the picture is taken.
      if (again) {
        again();
      }
      // The dialog's rectangle and the picture are both taken from a finished layout, so this has
      // to come after again() and before either of them.
      settle();
      // An open dialog is inside the window whatever its size; what does not
      // fit scrolls inside it.
      EXPECT_EQ(page.eval(R"JS(
        return [...document.querySelectorAll(".modal-overlay:not([hidden]) .modal-dialog")].filter((d) => {
          const r = d.getBoundingClientRect();
          return r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth;
        }).length;
      )JS"),
                0);
      // An empty result counts as a failed picture. EXPECT_ is used so that the remaining sizes
      // are still tried.
      EXPECT_FALSE(page.snapshot(name + s.suffix).empty());
    }
    // Later steps of a test go on in the same window, so the palette and size are put back here as
    // well as in TearDown().
    set_dark(false);
    resize(820, 520);
  }
  // This suits short lists with no filter hiding rows, since it waits until the table body holds
  // one row for each board. The long-list tests emit the push themselves and wait on aria-rowcount
  // instead. The count is also the one thing awaited here: the details test, which needs another
  // change to arrive, waits for that itself.
  void render(const json& boards) {
    page.emit("boards-updated", boards);
    ASSERT_TRUE(page.wait_js("document.getElementById('board-table-body').rows.length === " +
                             std::to_string(boards.size())));
  }
  // GTK carries out a resize later, not during the call. Waiting for the page's own inner size
  // makes sure that what follows is laid out at the new size, and it relies on the page filling
  // the whole window.
  void resize(int width, int height) {
    gtk_window_resize(page.shell().window(), width, height);
    ASSERT_TRUE(page.wait_js("innerWidth === " + std::to_string(width) +
                             " && innerHeight === " + std::to_string(height)));
  }
  // Clicks the sort button of the head with this text.
  void sort_by(const std::string& head) {
    // json(head).dump() turns the text into a quoted and escaped script string. A head that is not
    // found makes the script return false, which fails here with its name. One call is one press,
    // which moves that column a step along ascending, descending, backend's order.
    ASSERT_EQ(page.eval("const b = [...document.querySelectorAll('.sort-btn')].find((b) => "
                        "b.querySelector('.sort-label').textContent === " +
                        json(head).dump() + "); if (!b) return false; b.click(); return true;"),
              true)
        << head;
  }
  // These are the rows present in the page. In a long list that is the part around the view, not
  // the whole list.
  json names() { return page.eval(kNames); }
  // Setting a field's value from a script fires no event, so the input event that typing would
  // cause is sent by hand. Without it the page would not learn of the new text.
  void filter(const std::string& text) {
    page.eval("const f = document.getElementById('board-filter'); f.value = " + json(text).dump() +
              "; f.dispatchEvent(new Event('input')); return 0;");
  }
  // A first animation frame callback runs before that frame is painted. Asking for a second one
  // inside it means that a whole frame, layout included, has passed when the promise resolves.
  void settle() {
    page.eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
  }
  // The key goes through the GTK window as a real press would, not as a script event, so the
  // page's focus decides who gets it. The empty script afterwards is a round trip to the page
  // before the caller looks at the result.
  void key(guint keyval, GdkModifierType mods = GdkModifierType(0)) {
    press_key(page.shell().window(), keyval, mods);
    page.eval("return 0;");
  }
};

// Each case walks one column through the whole cycle of three presses. The third press also clears
// the sort, so the next case can start from the backend's order.
TEST_F(TableToolsTest, EachColumnSortsByItsOwnKeyBothWaysThenBackToTheBackendsOrder) {
  struct Case {
    const char* head;
    json boards;     // in the backend's order, named a, b, c, d
    json ascending;  // the names, sorted
    json descending;
  };
  // The values are picked so that a plain text comparison would give another order. As text,
  // "2.10.0" comes before "2.9.1" and "3 minutes" after "2 hours". For Board Type, "gorlen X1" has
  // to come before "Gorlen X2" whatever the case of its first letter. Missing values (an empty
  // address or type, a null up time, a pending board) come first when ascending and last when
  // descending.
  const std::vector<Case> cases = {
      {"Board Name",
       json::array(
           {named("delta", {}), named("Alpha", {}), named("charlie", {}), named("bravo", {})}),
       {"Alpha", "bravo", "charlie", "delta"},
       {"delta", "charlie", "bravo", "Alpha"}},
      // Numerically, not as text: 10.0.0.9 before 10.0.0.10; an empty address first.
      {"Board IP",
       json::array({named("a", {{"ip", "10.0.0.10"}}), named("b", {{"ip", "10.0.0.9"}}),
                    named("c", {{"ip", "9.255.0.1"}}), named("d", {{"ip", ""}})}),
       {"d", "c", "b", "a"},
       {"a", "b", "c", "d"}},
      // By numeric parts: 2.10.0 after 2.9.1; "factory" has none and comes first.
      {"Firmware",
       json::array({named("a", {{"firmware_version", "2.10.0"}}),
                    named("b", {{"firmware_version", "2.9.1"}}),
                    named("c", {{"firmware_version", "factory"}}),
                    named("d", {{"firmware_version", "2.9.1"}})}),
       {"c", "b", "d", "a"},
       {"a", "b", "d", "c"}},  // ties (b, d) keep the backend's order both ways
      // By seconds, not by the text: "2 hours" is less than "1 day".
      {"Up Time",
       json::array({named("a", {{"uptime", "1 day"}, {"uptime_seconds", 90000}}),
                    named("b", {{"uptime", "2 hours"}, {"uptime_seconds", 7200}}),
                    named("c", {{"uptime", nullptr}, {"uptime_seconds", nullptr}}),
                    named("d", {{"uptime", "3 minutes"}, {"uptime_seconds", 180}})}),
       {"c", "d", "b", "a"},
       {"a", "b", "d", "c"}},
      // Receiving before idle, then by frame rate.
      {"Data",
       json::array({named("a", {{"receiving_data", true}, {"frame_rate", 25}}),
                    named("b", {{"receiving_data", false}, {"frame_rate", 0}}),
                    named("c", {{"receiving_data", true}, {"frame_rate", 59.94}}),
                    named("d", {{"enrichment_status", "pending"}, {"receiving_data", nullptr}})}),
       {"d", "b", "a", "c"},
       {"c", "a", "b", "d"}},
      {"Board Type",
       json::array({named("a", {{"board_type", "Gorlen X2"}}), named("b", {{"board_type", ""}}),
                    named("c", {{"board_type", "gorlen X1"}}),
                    named("d", {{"board_type", "Gorlen X2"}})}),
       {"b", "c", "a", "d"},
       {"a", "d", "c", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    render(c.boards);
    // The expected backend order is read from the case's own list, so it needs no fourth list of
    // names to be kept in step with the boards.
    json backend = json::array();
    for (const auto& b : c.boards) {
      backend.push_back(b["hostname"]);
    }
    // This is the precondition of the case: if a sort were still set from the case before, the
    // first press below would not mean ascending.
    ASSERT_EQ(names(), backend);
    sort_by(c.head);
    EXPECT_EQ(names(), c.ascending);
    const json heads = page.eval(kHeads);
    for (const auto& h : heads) {
      // One head at a time carries the sort. The others must have no aria-sort attribute at all,
      // which the page script gives back as null, and not a value such as "none".
      if (h[0] == c.head) {
        EXPECT_EQ(h[1], "ascending");
        EXPECT_EQ(h[2], "▲");
      } else {
        EXPECT_EQ(h[1], nullptr) << h.dump();
      }
    }
    sort_by(c.head);
    EXPECT_EQ(names(), c.descending);
    // The selector takes the head that has aria-sort, and both facts are joined into one string:
    // "descending" and the arrow "▼" right after it.
    EXPECT_EQ(page.eval("return document.querySelector('th[aria-sort]').getAttribute('aria-sort') "
                        "+ document.querySelector('th[aria-sort] .sort-arrow').textContent;"),
              "descending▼");
    sort_by(c.head);
    EXPECT_EQ(names(), backend) << "the third press gives the backend's order back";
    // After the third press the attribute has to be gone from the heads, not just changed, so the
    // count is 0.
    EXPECT_EQ(page.eval("return document.querySelectorAll('th[aria-sort]').length;"), 0);
  }
}

TEST_F(TableToolsTest, TheSortHoldsAcrossPushesAndTheFilterAndKeepsTheFocusOnItsBoard) {
  // The addresses follow the names in alphabetical order while the list itself does not, so the
  // sorted order below cannot come from the push.
  render(
      json::array({named("delta", {{"ip", "10.0.0.4"}}), named("alpha", {{"ip", "10.0.0.1"}}),
                   named("charlie", {{"ip", "10.0.0.3"}}), named("bravo", {{"ip", "10.0.0.2"}})}));
  sort_by("Board Name");
  ASSERT_EQ(names(), json({"alpha", "bravo", "charlie", "delta"}));

  // The keyboard on charlie's link; a push in another order with a new board.
  page.eval(
      "[...document.querySelectorAll('.name-cell .board-link')].find((a) => a.textContent "
      "=== 'charlie').focus(); return 0;");
  // The push changes three things at once: the order, one new board, and charlie's own up time.
  // The focus therefore has to survive both the moving and the refreshing of its row.
  render(json::array({named("charlie", {{"ip", "10.0.0.3"}, {"uptime", "7 hours"}}),
                      named("echo", {{"ip", "10.0.0.5"}}), named("bravo", {{"ip", "10.0.0.2"}}),
                      named("alpha", {{"ip", "10.0.0.1"}}), named("delta", {{"ip", "10.0.0.4"}})}));
  EXPECT_EQ(names(), json({"alpha", "bravo", "charlie", "delta", "echo"}));
  EXPECT_EQ(page.eval("return document.activeElement.textContent;"), "charlie");

  // The filter keeps the order; clearing it too.
  filter("a");
  // "echo" is the one name without an "a", so it alone drops out and the other four keep their
  // sorted places.
  EXPECT_EQ(names(), json({"alpha", "bravo", "charlie", "delta"}));
  filter("");
  EXPECT_EQ(names(), json({"alpha", "bravo", "charlie", "delta", "echo"}));

  // Enter and Space on a focused head sort as a click does.
  page.eval("document.querySelectorAll('.sort-btn')[0].focus(); return 0;");
  // The first sort button belongs to Board Name, which is already ascending, so this press makes
  // it descending.
  key(GDK_KEY_Return);
  EXPECT_EQ(names(), json({"echo", "delta", "charlie", "bravo", "alpha"}));
  key(GDK_KEY_space);
  // This was the third press, so the rows are back in the order of the latest push, charlie first,
  // and not in that of the first push of the test.
  EXPECT_EQ(names(), json({"charlie", "echo", "bravo", "alpha", "delta"}));
  EXPECT_EQ(page.eval("return document.activeElement.getAttribute('class');"), "sort-btn");

  // The demo's boards by their type, the arrow on the head.
  sort_by("Board Type");
  // The sort is set before the new list arrives, so the picture shows a fresh push being put in
  // order by a sort that was already there.
  render(demo_boards());
  shots("tools_sorted_type");
}

// The test presses the head twice to get the longest up time on top, then checks that the top row
// is right although most boards have no row in the page.
TEST_F(TableToolsTest, ASortedLongListStillHoldsOnlyTheRowsInView) {
  json list = json::array();
  for (int i = 0; i < 3000; ++i) {
    // 7919 and 3000 share no factor, so i * 7919 % 3000 gives each value from 0 to 2999 exactly
    // once: there are no ties, and the order looks nothing like the backend's. The address parts
    // stay in range, as i / 250 reaches 11 at most and i % 250 + 1 lies between 1 and 250.
    list.push_back(with(
        board(), {{"id", "k" + std::to_string(i)},
                  {"hostname", "b-" + std::to_string(i)},
                  {"ip", "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)},
                  {"uptime_seconds", (i * 7919) % 3000}}));
  }
  // render() would wait here for 3000 rows in the page, which is just what must not happen.
  // aria-rowcount tells the size of the whole table instead, and it counts the head too, hence
  // 3001.
  page.emit("boards-updated", list);
  ASSERT_TRUE(page.wait_js(
      "document.querySelector('.board-table').getAttribute('aria-rowcount') === '3001'"));
  sort_by("Up Time");
  sort_by("Up Time");
  const json got = page.eval(R"JS(
    const rows = document.getElementById("board-table-body").rows;
    return { inPage: rows.length, first: rows[0].querySelector(".name-cell .board-link").textContent, index: rows[0].getAttribute("aria-rowindex") };
  )JS");
  // The bound is loose on purpose: it tells a window of rows from the whole list of 3000 without
  // fixing how many rows are kept around the view.
  EXPECT_LT(got["inPage"].get<int>(), 200) << got.dump();
  // The longest up time (2999 s) is board i with i * 7919 % 3000 == 2999.
  int longest = 0;
  // The loop finds i = 1321, since 1321 * 7919 is 10460999, which leaves 2999 when divided by
  // 3000. Searching keeps the expectation right if the formula above changes along with this one.
  for (int i = 0; i < 3000; ++i) {
    if ((i * 7919) % 3000 == 2999) {
      longest = i;
    }
  }
  EXPECT_EQ(got["first"], "b-" + std::to_string(longest));
  // aria-rowindex counts from 1 and the head is row 1, so the first board is row 2.
  EXPECT_EQ(got["index"], "2");
}

// The page keeps the last order while a new list's keys still follow it:
// each push must still end in the order of its own keys, ties in the
// backend's order of that push.
TEST_F(TableToolsTest, UnderASetSortEveryPushIsInTheOrderOfItsOwnUpTimes) {
  // The text and the number come from the same seconds, so the text read back from the page shows
  // whether a row has the values of the latest push.
  auto up = [](const std::string& name, int seconds) {
    return named(name, {{"uptime", std::to_string(seconds) + " s"}, {"uptime_seconds", seconds}});
  };
  // Reading the name together with the up time catches two different faults: rows in the wrong
  // order, and rows in the right order that still show the old times.
  const char* shown = R"JS(
    return [...document.querySelectorAll("#board-table-body tr")].map(
        (tr) => tr.querySelector(".board-link").textContent + " " + tr.querySelector(".uptime-cell").textContent);
  )JS";
  struct Step {
    const char* what;
    json list;
    bool reverse;  // press the head once more before looking
    json rows;
  };
  // The steps build on each other, because the sort stays set from one to the next. Reordering
  // them changes their meaning: when "a" falls from 45 to 1 it has to move from last place to
  // first, and the steps after the one with reverse set are all seen descending.
  const std::vector<Step> steps = {
      {"ascending",
       json::array({up("a", 40), up("b", 10), up("c", 30), up("d", 20)}),
       false,
       {"b 10 s", "d 20 s", "c 30 s", "a 40 s"}},
      {"every up time grew: the same order, the new times",
       json::array({up("a", 45), up("b", 15), up("c", 35), up("d", 25)}),
       false,
       {"b 15 s", "d 25 s", "c 35 s", "a 45 s"}},
      {"one board restarted",
       json::array({up("a", 1), up("b", 15), up("c", 35), up("d", 25)}),
       false,
       {"a 1 s", "b 15 s", "d 25 s", "c 35 s"}},
      {"a tie: the backend's order",
       json::array({up("a", 1), up("b", 15), up("c", 15), up("d", 12)}),
       false,
       {"a 1 s", "d 12 s", "b 15 s", "c 15 s"}},
      {"the same times in another backend order",
       json::array({up("c", 15), up("b", 15), up("a", 1), up("d", 12)}),
       false,
       {"a 1 s", "d 12 s", "c 15 s", "b 15 s"}},
      {"descending, the tie still in the backend's order",
       json::array({up("c", 15), up("b", 15), up("a", 1), up("d", 12)}),
       true,
       {"c 15 s", "b 15 s", "d 12 s", "a 1 s"}},
      {"descending, every up time grew",
       json::array({up("c", 16), up("b", 16), up("a", 2), up("d", 13)}),
       false,
       {"c 16 s", "b 16 s", "d 13 s", "a 2 s"}},
      {"descending, the tie broken",
       json::array({up("c", 16), up("b", 20), up("a", 2), up("d", 13)}),
       false,
       {"b 20 s", "c 16 s", "d 13 s", "a 2 s"}},
  };
  // The head is pressed once before the loop, so the loop's first step sends the same list again
  // under a sort that is already set.
  render(steps[0].list);
  sort_by("Up Time");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    render(step.list);
    // The press comes after the push, so it turns a list that is already in ascending order. c and
    // b, both at 15 s, have to stay in the backend's order and not be swapped along with the rest.
    if (step.reverse) {
      sort_by("Up Time");
    }
    EXPECT_EQ(page.eval(shown), step.rows);
  }
}

// Sorted, the rows above the view are stood for by a spacer as high as those
// rows are in the sorted order, not in the backend's.
TEST_F(TableToolsTest, ASortedListOfRowsOfTwoHeightsScrollsToTheRightRows) {
  // With 600 boards and every third one offering an update there are 200 tall rows and 400 short
  // ones. The numbers 200 and 601 further down depend on this value.
  constexpr int kBoards = 600;
  json list = json::array();
  for (int i = 0; i < kBoards; ++i) {
    // Every third board offers an update (a taller row) and has the shortest up times.
    const bool offer = i % 3 == 0;
    // An offering board gets its own index as up time, 597 at most, and the others get 10001 or
    // more. Ascending order therefore puts the 200 tall rows first and the short ones after them,
    // each group by rising index, while the backend's order mixes them.
    json b = with(board(),
                  {{"id", "k" + std::to_string(i)},
                   {"hostname", "b-" + std::to_string(i)},
                   {"ip", "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)},
                   {"uptime_seconds", offer ? i : 10000 + i}});
    if (offer) {
      b = with(b, {{"update_available", true}, {"update_label", "Update to 2.5.0"}});
    }
    list.push_back(b);
  }
  page.emit("boards-updated", list);
  ASSERT_TRUE(page.wait_js(
      "document.querySelector('.board-table').getAttribute('aria-rowcount') === '601'"));
  sort_by("Up Time");
  settle();
  // This is a printf format, so its one %s takes the word true or false, and any other percent
  // sign added to the script would have to be doubled.
  const char* row_height = R"JS(
    const tall = %s;
    const r = [...document.getElementById("board-table-body").rows].find(
        (r) => !!r.querySelector(".btn-update-inline") === tall);
    return r ? r.getBoundingClientRect().height : null;
  )JS";
  // The height comes from the first row of the wanted kind that is in the page now. If there is
  // none the result is null, which the callers check with is_number() before they calculate with
  // it.
  auto height_of = [&](bool tall) {
    char body[512];
    std::snprintf(body, sizeof body, row_height, tall ? "true" : "false");
    return page.eval(body);
  };
  // This has to be measured before scrolling, while the tall rows at the top are still in the
  // page.
  const json tall = height_of(true);
  ASSERT_TRUE(tall.is_number()) << "the first rows offer an update";
  // Past the 200 tall rows, into the short ones; twice, so that the short
  // rows' height is measured and the rows laid out by it.
  for (int i = 0; i < 2; ++i) {
    page.eval(
        "const w = document.getElementById('table-wrap'); w.scrollTop = w.scrollHeight * 0.6;");
    // Two calls allow several frames for the scroll to be noticed and for the rows to be replaced
    // and laid out.
    settle();
    settle();
  }
  const json short_row = height_of(false);
  ASSERT_TRUE(short_row.is_number());
  // aria-rowindex is 2 for the first board, so taking off 2 gives the zero-based place in the
  // sorted list, which is also the number of rows the spacer stands for. A hidden spacer counts as
  // height 0.
  const json got = page.eval(R"JS(
    const rows = document.getElementById("board-table-body").rows;
    const spacer = document.getElementById("rows-before");
    return {
      first: Number(rows[0].getAttribute("aria-rowindex")) - 2,
      name: rows[0].querySelector(".board-link").textContent,
      above: spacer.hidden ? 0 : parseFloat(spacer.rows[0].cells[0].style.height),
    };
  )JS");
  ASSERT_TRUE(got["first"].is_number() && got["above"].is_number()) << got.dump();
  const int first = got["first"].get<int>();
  // Being past place 220 means that the spacer stands for all 200 tall rows and more than 20 short
  // ones, so a height worked out from one kind of row alone would not fit.
  ASSERT_GT(first, 220) << got.dump();
  // The sorted order: the offering boards 0, 3, 6 …, then the others 1, 2, 4, 5 …
  const int other = first - 200;
  // The short rows run 1, 2, 4, 5, 7 and so on, two for each step of three. With first = 251,
  // other is 51, and 51 / 2 * 3 + 51 % 2 + 1 is 75 + 1 + 1 = 77, so the row has to be "b-77".
  EXPECT_EQ(got["name"], "b-" + std::to_string(other / 2 * 3 + other % 2 + 1)) << got.dump();
  const double above = 200 * tall.get<double>() + other * short_row.get<double>();
  // Row heights may be fractions of a pixel, so half a pixel of difference is allowed over the
  // whole sum. A single row counted with the wrong height would be expected to show.
  EXPECT_NEAR(got["above"].get<double>(), above, 0.5) << got.dump();
}

TEST_F(TableToolsTest, CopyListPutsTheShownRowsOnTheClipboardAsTabSeparatedTextNoSpreadsheetRuns) {
  struct Case {
    const char* name;
    const char* cell;  // how the name reads in the copied text
  };
  // A name that begins with =, +, - or @ gets an apostrophe in front, so that a spreadsheet takes
  // it as text and not as a formula. Tabs and line breaks would split a row into extra cells or
  // lines, so each becomes a space, and "\r\n" together becomes just one.
  const std::vector<Case> cases = {
      {"=HYPERLINK(\"http://x\")", "'=HYPERLINK(\"http://x\")"},
      {"+1+2", "'+1+2"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"tab\there", "tab here"},
      {"line\r\nbreak", "line break"},
      {"\t=after-tab", " =after-tab"},
      {"plain-name", "plain-name"},
  };
  json list = json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The id has to be 12 digits long, because the MAC expected below is the same digits in pairs.
    // The index adds one digit, so this works for at most ten cases.
    list.push_back(with(board(), {{"id", "00112233445" + std::to_string(i)},
                                  {"hostname", cases[i].name},
                                  {"ip", "10.0.0." + std::to_string(i + 1)},
                                  {"uptime_seconds", 100 + i}}));
  }
  render(list);
  page.eval("document.getElementById('copy-list-btn').click(); return 0;");
  // The click returns before the backend has been called, so the main loop is run until the call
  // shows up.
  ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("copy_to_clipboard") == 1; }));
  const std::string text = page.backend.args_of("copy_to_clipboard")[0]["text"];
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const auto nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  // One line for the head is added to the eight boards. This is an ASSERT because the loop below
  // reads lines[i + 1].
  ASSERT_EQ(lines.size(), cases.size() + 1) << text;
  EXPECT_EQ(lines[0],
            "Name\tType\tFirmware\tOffered update\tIP\tMAC\tData\tFPS\tUp time "
            "(s)\tStatus\tLast outcome");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Each row has to fill all eleven columns of the head. The two empty ones, the offered update
    // and the last outcome, keep their tabs, so the later values stay under their heads.
    EXPECT_EQ(lines[i + 1], std::string(cases[i].cell) + "\tGorlen X2\t2.4.0\t\t10.0.0." +
                                std::to_string(i + 1) + "\t00:11:22:33:44:5" + std::to_string(i) +
                                "\tReceiving\t29.97\t" + std::to_string(100 + i) + "\tOK\t");
  }
  ASSERT_TRUE(page.wait_js("document.getElementById('toast').textContent === 'Copied 8 boards'"));

  // With a filter and a sort: the shown rows, in the shown order, all of them.
  filter("a");
  sort_by("Board IP");
  sort_by("Board IP");
  page.eval("document.getElementById('copy-list-btn').click(); return 0;");
  // Calls are counted from the start of the test, so the second copy is call number 2 and its
  // arguments are at index 1.
  ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("copy_to_clipboard") == 2; }));
  const std::string shown = page.backend.args_of("copy_to_clipboard")[1]["text"];
  EXPECT_NE(shown.find("\nplain-name\t"), std::string::npos);
  EXPECT_LT(shown.find("plain-name"), shown.find("line break")) << shown;
  EXPECT_EQ(shown.find("+1+2"), std::string::npos) << "filtered out";
  ASSERT_TRUE(page.wait_js("document.getElementById('toast').textContent === 'Copied 5 boards'"));
  // The notice goes away by itself, so the button is pressed again before each picture. That makes
  // more clipboard calls, which is harmless here because nothing counts them afterwards.
  shots("tools_copy_list_sorted", [&] {
    page.eval("document.getElementById('copy-list-btn').click(); return 0;");
    ASSERT_TRUE(page.wait_js("!document.getElementById('toast').hidden"));
  });
}

// A board that presence, mDNS and LLDP all found, as "get_board_details" gives it.
json details_of(const json& b, int64_t at, const std::string& uptime_text) {
  json record = with(b, {{"uptime", uptime_text}});
  // Times are in milliseconds: mDNS saw the board a minute before "at" and LLDP five seconds
  // before it. With "at" at 12:00:00 the dialog has to show 11:59:00 and 11:59:55.
  return {{"key", b["id"]},
          {"board", record},
          {"mac", "00:1a:2b:3c:4d:5e"},
          {"last_seen", at},
          {"sources", json::array({{{"source", "presence"}, {"last_seen", at}},
                                   {{"source", "mdns"}, {"last_seen", at - 60000}},
                                   {{"source", "lldp"}, {"last_seen", at - 5000}}})},
          {"addresses",
           json::array({{{"ip", "10.0.0.21"}, {"interface", "Ethernet"}, {"connected", true}},
                        {{"ip", "10.0.9.21"}, {"interface", "Wi-Fi"}, {"connected", false}}})},
          {"system_differs", json::array({"boot-loader", "partition checksum"})},
          {"last_read", {{"ok", true}, {"at", at}}}};
}

TEST_F(TableToolsTest, TheDetailsDialogListsEveryFieldFollowsTheBoardAndHoldsTheKeyboard) {
  // The name carries markup and the right-to-left override U+202E, so the test can see that
  // neither takes effect. The up time adds up to 274329 seconds, which is shown as "3 d 4 h 12
  // min" with the last 9 seconds dropped.
  const json b = with(board(), {{"id", "001a2b3c4d5e"},
                                {"hostname", "<b>lab\u202e-1</b>"},
                                {"update_available", true},
                                {"is_system_update", true},
                                {"update_label", "System update"},
                                {"uptime_seconds", 3 * 86400 + 4 * 3600 + 12 * 60 + 9}});
  // The second board is listed, but the backend below refuses its id, which is how the end of the
  // test gets a board that is gone.
  render(json::array({b, with(board(), {{"id", "other"}, {"hostname", "other"}})}));
  // 2027-01-03 12:00:00 local time, whatever the zone.
  const int64_t at = page.eval("return new Date(2027, 0, 3, 12, 0, 0).getTime();").get<int64_t>();
  json current = details_of(b, at, "3 days");
  // "current" is captured by reference, so assigning to it later changes what the next request is
  // answered with. It has to live as long as requests can come.
  page.backend.respond("get_board_details", [&current](const json& args) -> Result<std::string> {
    if (args.value("id", "") != "001a2b3c4d5e") {
      return Error{"No such board"};
    }
    return current.dump();
  });
  page.eval("document.querySelector('.btn-details').focus(); return 0;");
  // The invisible control character is spelled out as ‹U+202E› in the label too, where a screen
  // reader would otherwise meet the raw one.
  EXPECT_EQ(page.eval("return document.activeElement.getAttribute('aria-label');"),
            "Details of <b>lab‹U+202E›-1</b>");
  key(GDK_KEY_Return);
  ASSERT_TRUE(
      page.wait_js("!document.getElementById('details-modal').hidden && "
                   "document.querySelectorAll('#details-list dt').length > 0"));
  EXPECT_EQ(page.backend.args_of("get_board_details")[0], json({{"id", "001a2b3c4d5e"}}));
  // A dt starts a new field and each dd after it adds a value, so a field such as the addresses
  // comes back as a list. The script also checks that each value starts with a bdi element, which
  // keeps the direction of one text from spilling over into its surroundings.
  const json shown = page.eval(R"JS(
    const dialog = document.querySelector("#details-modal [role=dialog]");
    const out = {};
    let label = null;
    for (const node of document.getElementById("details-list").children) {
      if (node.tagName === "DT") { label = node.textContent; out[label] = []; }
      else out[label].push(node.textContent);
    }
    return {
      name: document.getElementById(dialog.getAttribute("aria-labelledby")).textContent,
      modal: dialog.getAttribute("aria-modal"),
      markup: document.getElementById("details-list").querySelectorAll("b").length,
      isolated: [...document.querySelectorAll("#details-list dd")].every((dd) => dd.firstChild.tagName === "BDI"),
      focus: document.activeElement.textContent,
      fields: out,
    };
  )JS");
  EXPECT_EQ(shown["name"], "Details of <b>lab‹U+202E›-1</b>");
  EXPECT_EQ(shown["modal"], "true");
  // The name holds a b tag, so a b element found in the list would mean that the name had been
  // read as HTML.
  EXPECT_EQ(shown["markup"], 0) << "board texts are text only";
  EXPECT_EQ(shown["isolated"], true);
  EXPECT_EQ(shown["focus"], "Close");
  const json& f = shown["fields"];
  EXPECT_EQ(f["Name"], json({"<b>lab‹U+202E›-1</b>"}));
  EXPECT_EQ(f["Key"], json({"001a2b3c4d5e"}));
  EXPECT_EQ(f["MAC"], json({"00:1a:2b:3c:4d:5e"}));
  EXPECT_EQ(f["Board type"], json({"Gorlen X2"}));
  EXPECT_EQ(f["Firmware"], json({"2.4.0"}));
  // The kind of update comes from the board's record, while the parts in brackets come from
  // system_differs in the details.
  EXPECT_EQ(f["Update kind"], json({"System update (boot-loader, partition checksum differ)"}));
  EXPECT_EQ(f["Reported addresses"],
            json({"10.0.0.21 (Ethernet)", "10.0.9.21 (Wi-Fi, not connected)"}));
  EXPECT_EQ(f["Found by"], json({"Presence, last seen 12:00:00", "mDNS, last seen 11:59:00",
                                 "LLDP, last seen 11:59:55"}));
  EXPECT_EQ(f["Last seen"], json({"12:00:00"}));
  EXPECT_EQ(f["Last read"], json({"Answered at 12:00:00"}));
  EXPECT_EQ(f["Up time"], json({"3 d 4 h 12 min"}));
  EXPECT_EQ(f["Frame rate"], json({"29.97 fps"}));
  EXPECT_EQ(f["Last update outcome"], json({"—"}));
  shots("tools_details");

  // Live: the next push brings the board's new state into the open dialog.
  current = details_of(with(b, {{"frame_rate", 12.5}, {"uptime_seconds", 45}}), at + 1000, "45 s");
  // The first board is pushed unchanged, and just the other one has a new up time. The 12.5 fps is
  // found in the backend's details alone, so the open dialog has to ask for them again after the
  // push to show it.
  render(json::array(
      {b, with(board(), {{"id", "other"}, {"hostname", "other"}, {"uptime", "1 hour"}})}));
  ASSERT_TRUE(
      page.wait_js("[...document.querySelectorAll('#details-list dd')].some((dd) => "
                   "dd.textContent === '12.5 fps')"));

  // Tab stays inside; Escape closes and the focus goes back to the button.
  key(GDK_KEY_Tab);
  key(GDK_KEY_Tab);
  // Any element inside the dialog will do. Two presses are there to carry the focus past the Close
  // button, where it started.
  EXPECT_EQ(
      page.eval(
          "return document.getElementById('details-modal').contains(document.activeElement);"),
      true);
  key(GDK_KEY_Escape);
  EXPECT_EQ(page.eval("return document.getElementById('details-modal').hidden;"), true);
  // The list was pushed anew while the dialog was open, and the focus still has to find the button
  // of the same board.
  EXPECT_EQ(page.eval("return document.activeElement.getAttribute('aria-label');"),
            "Details of <b>lab‹U+202E›-1</b>");

  // A board no longer listed says so.
  page.eval("document.querySelectorAll('.btn-details')[1].click(); return 0;");
  // The second button belongs to "other". The backend answers its id with an error, and the dialog
  // has to stay open and say so.
  ASSERT_TRUE(page.wait_js("!document.getElementById('details-gone').hidden"));
  key(GDK_KEY_Escape);
}

TEST_F(TableToolsTest, AFilterThatHidesEveryRowSaysSoAndUpdateAllCountsOnlyTheShownBoards) {
  // This works on a copy, so the extra offer given to the first board stays within this test.
  json demo = demo_boards();
  demo[0] = with(demo[0], {{"update_available", true}, {"update_label", "Update to 2.6.0"}});
  page.backend.boards = demo;  // what Update All lists afresh
  render(demo);
  // Three offers: camera-feed, studio-left, studio-right.
  EXPECT_EQ(page.eval("return document.getElementById('update-all-btn').textContent;"),
            "Update All (3)");
  // The filter hides camera-feed, one of the three offers, so the button, the counter and the
  // question asked below all have to leave it out.
  filter("studio");
  EXPECT_EQ(page.eval("return document.getElementById('update-all-btn').textContent;"),
            "Update All (2)");
  EXPECT_EQ(page.eval("return document.getElementById('board-count').textContent;"),
            "2 of 7 boards");
  page.eval("document.getElementById('update-all-btn').click(); return 0;");
  ASSERT_TRUE(page.wait_js("!document.getElementById('update-modal').hidden"));
  const std::string body =
      page.eval("return document.getElementById('update-modal-body').textContent;");
  // rfind with position 0 looks at the very start of the text, so this is a test that the body
  // begins with the question. The boards are listed afresh from the backend, where camera-feed
  // still has its offer, hence the check that it is not named.
  EXPECT_EQ(body.rfind("Update 2 boards?", 0), 0U) << body;
  EXPECT_EQ(body.find("camera-feed"), std::string::npos) << body;
  page.eval("document.getElementById('update-cancel-btn').click(); return 0;");

  // The filter text is repeated in the message, so it carries markup to show that it is put there
  // as text.
  filter("<i>nothing</i>");
  const json empty = page.eval(R"JS(
    const p = document.getElementById("filter-empty");
    return { shown: !p.hidden, text: p.textContent, markup: p.querySelectorAll("i").length,
             count: document.getElementById("board-count").textContent,
             head: !document.getElementById("table-wrap").hidden };
  )JS");
  EXPECT_EQ(empty["shown"], true);
  EXPECT_EQ(empty["text"], "No board matches “<i>nothing</i>”");
  EXPECT_EQ(empty["markup"], 0);
  EXPECT_EQ(empty["count"], "0 of 7 boards");
  // The table's wrapper stays visible with no rows in it, so the heads do not vanish while someone
  // is still typing a filter.
  EXPECT_EQ(empty["head"], true);
  EXPECT_EQ(page.eval("return document.getElementById('update-all-btn').hidden;"), true);
  shots("tools_filter_empty");
  filter("");
  EXPECT_EQ(page.eval("return document.getElementById('filter-empty').hidden;"), true);
}

TEST_F(TableToolsTest, TheSessionLogIsClosedAtStartListsEntriesWithTimesAndCopies) {
  // Loaded again with a log to answer.
  const int64_t at = page.eval("return new Date(2027, 0, 3, 9, 30, 5).getTime();").get<int64_t>();
  // The answer has to be in place before the reload, because the page asks for the log while it
  // loads.
  page.backend.answer_json(
      "get_session_log",
      json::array({{{"at", at}, {"text", "Found lab-1 (10.0.0.21) by presence"}},
                   {{"at", at + 1000}, {"text", "mDNS off: <b>no daemon</b>"}}}));
  page.reload();
  ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("get_session_log") == 1; }));
  render(demo_boards());
  // The list must not lie inside a live region, or a screen reader would read out each new entry
  // as it came in.
  const json closed = page.eval(R"JS(
    const log = document.getElementById("session-log");
    const list = document.getElementById("session-log-list");
    return { open: !log.hidden, expanded: document.getElementById("session-log-toggle").getAttribute("aria-expanded"),
             live: list.closest("[aria-live]") !== null, role: list.getAttribute("role") };
  )JS");
  EXPECT_EQ(closed,
            json({{"open", false}, {"expanded", "false"}, {"live", false}, {"role", nullptr}}));
  // The panel is still closed when this entry arrives. It has to be kept and shown after the two
  // loaded ones once the panel opens, which makes three.
  page.emit("session-log", json::array({{{"at", at + 2000}, {"text", "Rescan"}}}));
  page.eval("document.getElementById('session-log-toggle').click(); return 0;");
  ASSERT_TRUE(page.wait_js("document.querySelectorAll('#session-log-list li').length === 3"));
  EXPECT_EQ(page.eval("return [...document.querySelectorAll('#session-log-list li')].map((li) => "
                      "li.textContent);"),
            json({"09:30:05 Found lab-1 (10.0.0.21) by presence",
                  "09:30:06 mDNS off: <b>no daemon</b>", "09:30:07 Rescan"}));
  EXPECT_EQ(page.eval("return document.querySelectorAll('#session-log-list b').length;"), 0);
  // An entry that comes while the panel is open is added at the end.
  page.emit("session-log", json::array({{{"at", at + 3000}, {"text", "LLDP on"}}}));
  ASSERT_TRUE(page.wait_js("document.querySelectorAll('#session-log-list li').length === 4"));
  page.eval("document.getElementById('session-log-copy').click(); return 0;");
  ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("copy_to_clipboard") == 1; }));
  // On screen a space parts the time from the text, but the copied text has a tab there, and each
  // entry ends with a line break, the last one too.
  EXPECT_EQ(page.backend.args_of("copy_to_clipboard")[0]["text"],
            "09:30:05\tFound lab-1 (10.0.0.21) by presence\n09:30:06\tmDNS off: <b>no daemon</b>\n"
            "09:30:07\tRescan\n09:30:08\tLLDP on\n");
  shots("tools_session_log");
}

TEST_F(TableToolsTest, AddByIpSaysWhenNoBoardAnswersAndClosesWhenOneDoes) {
  render(demo_boards());
  // One address is refused and any other is accepted. A good answer is the new board's id as a
  // JSON string, so dump() supplies the quotes.
  page.backend.respond("add_board_by_ip", [](const json& args) -> Result<std::string> {
    if (args.value("ip", "") == "10.1.2.3") {
      return Error{"No Corvanel board answers at 10.1.2.3"};
    }
    return json("mdns-" + args.value("ip", "")).dump();
  });
  // The button gets the focus first and is pressed by key, so that the end of the test can check
  // that the focus comes back to it.
  page.eval("document.getElementById('add-ip-btn').focus(); return 0;");
  key(GDK_KEY_Return);
  ASSERT_TRUE(
      page.wait_js("!document.getElementById('add-ip-modal').hidden && "
                   "document.activeElement.id === 'add-ip-field'"));
  EXPECT_EQ(
      page.eval(
          "const f = document.getElementById('add-ip-field'); return f.labels[0].textContent;"),
      "IPv4 address of the board");
  // Not an address: said at once, nothing asked.
  page.eval("document.getElementById('add-ip-field').value = 'lab-1'; return 0;");
  key(GDK_KEY_Return);
  EXPECT_EQ(page.eval("return document.getElementById('add-ip-error').textContent;"),
            "Enter an IPv4 address such as 10.1.2.3");
  // The text is checked in the page, so a wrong one must not reach the backend.
  EXPECT_EQ(page.backend.calls_of("add_board_by_ip"), 0U);

  page.eval("document.getElementById('add-ip-field').value = ' 10.1.2.3 '; return 0;");
  key(GDK_KEY_Return);
  ASSERT_TRUE(
      page.wait_js("document.getElementById('add-ip-error').textContent === "
                   "'No Corvanel board answers at 10.1.2.3'"));
  // The field held spaces around the address. The backend has to get it trimmed.
  EXPECT_EQ(page.backend.args_of("add_board_by_ip")[0], json({{"ip", "10.1.2.3"}}));
  EXPECT_EQ(page.eval("return document.getElementById('add-ip-error').getAttribute('role');"),
            "alert");
  shots("tools_add_by_ip");

  // The dialog stayed open after the refusal, so a second address can be tried in it without
  // opening it again.
  page.eval("document.getElementById('add-ip-field').value = '10.1.2.4'; return 0;");
  key(GDK_KEY_Return);
  ASSERT_TRUE(page.wait_js("document.getElementById('add-ip-modal').hidden"));
  EXPECT_EQ(page.eval("return document.activeElement.id;"), "add-ip-btn");
  ASSERT_TRUE(page.wait_js(
      "document.getElementById('toast').textContent === 'Added the board at 10.1.2.4'"));
}

}  // namespace
}  // namespace tolvo::test
