// Thousands of boards: only the rows in view (and a margin) are in the page,
// yet every board is reachable by scrolling, by the keyboard and by the filter,
// and assistive technology still knows each row's place in the whole list.
#include "page_harness.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tolvo::test {
namespace {

// n boards named board-0000 … in list order, every tenth offering an update.
json many_boards(int n, const std::string& uptime = "3 hours") {
  json list = json::array();
  for (int i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "board-%04d", i);
    json b = board({{"id", "0000000b" + std::to_string(10000 + i)},
                    {"hostname", name},
                    {"ip", "10." + std::to_string(80 + i / 65536) + "." +
                               std::to_string(i / 256 % 256) + "." + std::to_string(i % 256)},
                    {"board_type", i % 2 ? "Gorlen X1" : "Gorlen X2"},
                    {"uptime", uptime}});
    if (i % 10 == 3) {
      b = with(b, {{"update_available", true}, {"update_label", "Update to 2.5.0"}});
    }
    list.push_back(b);
  }
  return list;
}

// The rows in the page: each one's name and its place in the whole list.
constexpr const char* kRows = R"JS(
  const rows = [...document.getElementById("board-table-body").rows];
  return {
    count: document.querySelector(".board-table").getAttribute("aria-rowcount"),
    rows: rows.map((r) => [r.cells[1].textContent, Number(r.getAttribute("aria-rowindex"))]),
  };
)JS";

class LongListTest : public FocusedPageFixture {
 protected:
  void push(const json& boards, const std::string& count_line) {
    page.emit("boards-updated", boards);
    ASSERT_TRUE(page.wait_js("document.getElementById('board-count').textContent === " +
                             json(count_line).dump()))
        << page.eval("return document.getElementById('board-count').textContent;");
    settle();
  }
  void settle() {
    page.eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
  }
  void scroll_to(const std::string& top) {
    page.eval("document.getElementById('table-wrap').scrollTop = " + top + ";");
    settle();
    settle();
  }
  // Every row in the page shows the board of its index, in order, without gaps.
  void expect_rows_follow_the_list(const json& got, std::size_t at_least) {
    ASSERT_TRUE(got["rows"].is_array());
    ASSERT_GE(got["rows"].size(), at_least) << got.dump();
    int index = got["rows"][0][1].get<int>();
    for (const auto& r : got["rows"]) {
      char name[32];
      std::snprintf(name, sizeof name, "board-%04d", index - 2);
      EXPECT_EQ(r, json({name, index}));
      ++index;
    }
  }
  void key(guint keyval, GdkModifierType mods = GdkModifierType(0)) {
    press_key(page.shell().window(), keyval, mods);
    page.eval("return 0;");
  }
  json focused_name() {
    return page.eval(
        "const e = document.activeElement; const tr = e && e.closest('#board-table-body tr');"
        "return tr ? [tr.cells[1].textContent, e.className] : (e ? e.id || e.tagName : null);");
  }
};

TEST_F(LongListTest, FiveThousandBoardsRenderOnlyWhatIsInViewAndScrollToEveryRow) {
  const json list = many_boards(5000);
  push(list, "5000 Boards found!");
  json got = page.eval(kRows);
  EXPECT_EQ(got["count"], "5001") << "the head row and every board";
  EXPECT_LE(got["rows"].size(), 120U) << "rows far out of view are in the page";
  EXPECT_EQ(got["rows"][0], json({"board-0000", 2}));
  expect_rows_follow_the_list(got, 10);

  // The middle: the row at the top of the view is the board of that place.
  const char* at_top = R"JS(
    const wrap = document.getElementById("table-wrap");
    const head = document.querySelector(".board-table thead").getBoundingClientRect().bottom;
    const tr = [...document.getElementById("board-table-body").rows].find(
        (r) => r.getBoundingClientRect().bottom > head + 1);
    return tr ? tr.cells[1].textContent : null;
  )JS";
  scroll_to("document.getElementById('table-wrap').scrollHeight / 2");
  got = page.eval(kRows);
  expect_rows_follow_the_list(got, 10);
  const json middle = page.eval(at_top);
  ASSERT_TRUE(middle.is_string());
  const int shown = std::stoi(middle.get<std::string>().substr(6));
  EXPECT_GT(shown, 2000);
  EXPECT_LT(shown, 3000);
  EXPECT_FALSE(page.snapshot("long_list_middle").empty());

  // The end: the last board, at the last place.
  scroll_to("1e9");
  got = page.eval(kRows);
  expect_rows_follow_the_list(got, 5);
  EXPECT_EQ(got["rows"].back(), json({"board-4999", 5001}));
  EXPECT_EQ(page.eval("const w = document.getElementById('table-wrap'); const last = "
                      "document.querySelector('#board-table-body tr:last-child')"
                      ".getBoundingClientRect(); return last.bottom <= "
                      "w.getBoundingClientRect().bottom + 1;"),
            json(true))
      << "the last row is not in view at the end of the scroll";
  EXPECT_FALSE(page.snapshot("long_list_end").empty());
}

TEST_F(LongListTest, TheKeyboardWalksPastTheRowsInThePageAndFocusSurvivesPushes) {
  push(many_boards(5000), "5000 Boards found!");
  page.eval("document.querySelector('#board-table-body .board-link').focus();");
  ASSERT_EQ(focused_name(), json({"board-0000", "board-link"}));
  // Box, name, details, address and copy button a row (and the update button
  // on every tenth): walking 150 rows goes through rows that were not in the
  // page.
  int expected = 0;
  for (int tabs = 0; tabs < 950 && expected < 150; ++tabs) {
    key(GDK_KEY_Tab);
    const json f = focused_name();
    ASSERT_TRUE(f.is_array()) << "the focus left the table at row " << expected << ": " << f;
    char name[32];
    std::snprintf(name, sizeof name, "board-%04d", expected);
    if (f[0] != name) {
      std::snprintf(name, sizeof name, "board-%04d", ++expected);
      ASSERT_EQ(f[0], name) << "a row was skipped";
    }
  }
  EXPECT_EQ(expected, 150);

  // A push keeps the focused control; scrolling it out of view does too.
  const json before = focused_name();
  push(many_boards(5000, "4 hours"), "5000 Boards found!");
  EXPECT_EQ(focused_name(), before);
  scroll_to("document.getElementById('table-wrap').scrollTop + 4000");
  push(many_boards(5000, "5 hours"), "5000 Boards found!");
  EXPECT_EQ(focused_name(), before);
  EXPECT_EQ(page.eval("return document.activeElement.isConnected;"), json(true));
}

TEST_F(LongListTest, TheFilterFindsBoardsAmongThousands) {
  const json list = many_boards(5000);
  push(list, "5000 Boards found!");
  // Ctrl+F and "/" go to the field.
  key(GDK_KEY_f, GDK_CONTROL_MASK);
  EXPECT_EQ(focused_name(), "board-filter");
  page.eval("document.getElementById('rescan-btn').focus();");
  key(GDK_KEY_slash);
  ASSERT_EQ(focused_name(), "board-filter");

  struct Case {
    const char* text;
    std::vector<std::string> first;
    int count;
  };
  const std::vector<Case> cases = {
      {"board-123", {"board-1230", "board-1231"}, 10},  // name
      {"BOARD-4999", {"board-4999"}, 1},                // any case
      {"10.80.2.5", {"board-0517", "board-0562"}, 11},  // address: .5 and .50 to .59
      {"no such board", {}, 0},
      {"x1", {"board-0001", "board-0003"}, 2500},  // type
      {"2.4", {"board-0000"}, 5000},               // firmware
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    page.eval("const f = document.getElementById('board-filter'); f.value = " +
              json(c.text).dump() + "; f.dispatchEvent(new Event('input'));");
    settle();
    const json got = page.eval(kRows);
    EXPECT_EQ(got["count"], std::to_string(c.count + 1));
    const std::string line =
        c.count == 5000 ? "5000 of 5000 boards" : std::to_string(c.count) + " of 5000 boards";
    EXPECT_EQ(page.eval("return document.getElementById('board-count').textContent;"), line);
    if (c.count > 0) {
      for (std::size_t i = 0; i < c.first.size(); ++i) {
        EXPECT_EQ(got["rows"][i][0], c.first[i]);
        EXPECT_EQ(got["rows"][i][1], int(i) + 2);
      }
    } else {
      EXPECT_EQ(got["rows"], json::array());
    }
  }
  // A push while filtering keeps the filter.
  page.eval(
      "const f = document.getElementById('board-filter'); f.value = 'board-000'; "
      "f.dispatchEvent(new Event('input'));");
  push(many_boards(5000, "4 hours"), "10 of 5000 boards");
  EXPECT_FALSE(page.snapshot("long_list_filtered").empty());
  // Escape in the field clears it.
  page.eval("document.getElementById('board-filter').focus();");
  key(GDK_KEY_Escape);
  ASSERT_TRUE(
      page.wait_js("document.getElementById('board-count').textContent === "
                   "'5000 Boards found!'"));
  EXPECT_EQ(page.eval("return document.getElementById('board-filter').value;"), "");
}

// An unchanged list costs a comparison of its text, not a parse: measured
// against the parse of the same text alone, interleaved, with a wide margin.
TEST_F(LongListTest, AnUnchangedPushCostsNoParse) {
  page.backend.boards = many_boards(5000);
  push(page.backend.boards, "5000 Boards found!");
  const json got = page.eval(R"JS(
    const text = JSON.stringify(await window.__TOLVO__.invoke("list_boards"));
    window.__TOLVO_EVENT__("boards-updated", text);
    const same = [], parse = [];
    for (let i = 0; i < 7; i++) {
      let t0 = performance.now();
      for (let j = 0; j < 10; j++) window.__TOLVO_EVENT__("boards-updated", text);
      same.push((performance.now() - t0) / 10);
      t0 = performance.now();
      for (let j = 0; j < 10; j++) JSON.parse(text);
      parse.push((performance.now() - t0) / 10);
    }
    same.sort((a, b) => a - b);
    parse.sort((a, b) => a - b);
    return { same: same[3], parse: parse[3] };
  )JS");
  ASSERT_TRUE(got.is_object()) << got.dump();
  std::printf("5000 boards: unchanged push %.3f ms, parse of its text %.3f ms\n",
              got["same"].get<double>(), got["parse"].get<double>());
  EXPECT_LT(got["same"].get<double>(), got["parse"].get<double>() / 4);
}

}  // namespace
}  // namespace tolvo::test
