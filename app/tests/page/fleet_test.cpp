// Updates over many boards, as the page shows them: the rows the user picks
// (by box, range, keys) and keeps across pushes and the filter; "Update
// Selected" and its dialog; the backend's queue and each update's outcome in
// the rows and the toolbar, with Cancel and Retry. Screenshots of each are
// kept.
#include "page_harness.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvo::test {
namespace {

// The fields that make a board count as one with an update to offer; tests merge them into the
// boards that need it.
const json kOffer = {{"update_available", true},
                     {"update_label", "Update to 2.5.0"},
                     {"available_firmware", "2.5.0"}};

// The number gives the board its identity: lab(3) has id a3, name lab-3 and address 10.0.0.3. The
// extra fields are laid over these, so a test can replace even the id.
json lab(int n, const json& fields = json::object()) {
  return board(with({{"id", "a" + std::to_string(n)},
                     {"hostname", "lab-" + std::to_string(n)},
                     {"ip", "10.0.0." + std::to_string(n)}},
                    fields));
}

// What the selection looks like: the rows whose box is checked (by name), the
// head box, the count line and "Update Selected".
constexpr const char* kSelection = R"JS(
  const rows = [...document.getElementById("board-table-body").rows];
  const head = document.getElementById("select-all");
  const btn = document.getElementById("update-selected-btn");
  return {
    picked: rows.filter((tr) => tr.querySelector(".row-select").checked)
                .map((tr) => tr.querySelector(".name-cell .board-link").textContent),
    marked: rows.filter((tr) => tr.classList.contains("row-selected")).length,
    head: head.indeterminate ? "mixed" : head.checked,
    count: document.getElementById("board-count").textContent,
    button: btn.hidden ? null : btn.textContent,
  };
)JS";

// Helpers that act on the page as a user would and read back what it shows. Some of them hold
// ASSERT checks, which leave only the helper when they fail: the test is marked as failed but runs
// on.
class FleetTest : public FocusedPageFixture {
 protected:
  // Pushes the whole list, as the page takes no single-board changes here, then waits until the
  // table has one row for each board sent.
  void render(const json& boards) {
    page.emit("boards-updated", boards);
    ASSERT_TRUE(page.wait_js("document.getElementById('board-table-body').rows.length === " +
                             std::to_string(boards.size())))
        << boards.dump();
  }
  void key(guint keyval, GdkModifierType mods = GdkModifierType(0)) {
    // The key goes to the window, and the page's focus decides what receives it. Tests therefore
    // call blur() or focus an element before they send one.
    press_key(page.shell().window(), keyval, mods);
    page.eval("return 0;");  // a round trip: the page has taken the key
  }
  // Clicks the box of the named board's row, with Shift if asked.
  void click_box(const std::string& name, bool shift = false) {
    // The event is built by hand because element.click() cannot carry the Shift key. The script
    // returns false when no row has the name, so a misspelt name fails here and does not pass as a
    // click without effect.
    ASSERT_EQ(page.eval("for (const tr of document.getElementById('board-table-body').rows) {"
                        "  if (tr.querySelector('.name-cell .board-link').textContent !== " +
                        json(name).dump() +
                        ") continue;"
                        "  tr.querySelector('.row-select').dispatchEvent(new MouseEvent('click', "
                        "{ bubbles: true, cancelable: true, shiftKey: " +
                        (shift ? "true" : "false") + " })); return true; } return false;"),
              json(true))
        << name;
  }
  void click(const std::string& selector) {
    // A selector that matches nothing fails the check here, so a missing button is not mistaken
    // for one that did nothing.
    ASSERT_EQ(page.eval("const e = document.querySelector(" + json(selector).dump() +
                        "); if (!e) return false; e.click(); return true;"),
              json(true))
        << selector;
  }
  void filter(const std::string& text) {
    // Setting value from a script fires no input event, so the event is sent by hand for the page
    // to notice the new text.
    page.eval("const f = document.getElementById('board-filter'); f.value = " + json(text).dump() +
              "; f.dispatchEvent(new Event('input')); return 0;");
  }
  // Takes the focus off any field or button, so that the next key is handled by the page as a
  // whole.
  void blur() { page.eval("document.activeElement?.blur(); return 0;"); }
  json selection() { return page.eval(kSelection); }
  void resize(int width, int height) {
    // GTK only takes this as a request and the page learns its new size later, hence the wait for
    // both dimensions before anything is measured or drawn.
    gtk_window_resize(page.shell().window(), width, height);
    ASSERT_TRUE(page.wait_js("innerWidth === " + std::to_string(width) +
                             " && innerHeight === " + std::to_string(height)));
    settle();
  }
  void settle() {
    // The inner callback runs one frame after the outer one, so by then the page has had a whole
    // frame to lay out and draw its latest changes.
    page.eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
  }
  // Gives null while the dialog is hidden, so its old texts cannot be taken for those of an open
  // one.
  json dialog() {
    return page.eval(R"JS(
      const modal = document.getElementById("update-modal");
      return modal.hidden ? null : {
        title: document.getElementById("update-modal-title").textContent,
        body: document.getElementById("update-modal-body").textContent,
        confirm: document.getElementById("update-confirm-btn").textContent,
      };
    )JS");
  }
};

TEST_F(FleetTest, TheSelectionFollowsBoxesKeysAndTheList) {
  resize(820, 520);
  // Only lab-2 and lab-4 offer an update, which keeps the number of selected boards apart from the
  // number on the button.
  const json list = json::array({lab(1), lab(2, kOffer), lab(3), lab(4, kOffer), lab(5)});
  render(list);
  EXPECT_EQ(page.eval("return [document.getElementById('select-all').getAttribute('aria-label'), "
                      "...[...document.querySelectorAll('#board-table-body .row-select')]"
                      ".map((b) => b.getAttribute('aria-label'))];"),
            json({"Select all shown boards", "Select lab-1", "Select lab-2", "Select lab-3",
                  "Select lab-4", "Select lab-5"}));
  EXPECT_EQ(selection(), json({{"picked", json::array()},
                               {"marked", 0},
                               {"head", false},
                               {"count", "5 Boards found!"},
                               {"button", nullptr}}));

  // A click picks one; Shift+click the range from it.
  click_box("lab-2");
  EXPECT_EQ(selection(), json({{"picked", {"lab-2"}},
                               {"marked", 1},
                               {"head", "mixed"},
                               {"count", "5 Boards found!, 1 selected"},
                               {"button", "Update Selected (1)"}}));
  // The range starts at the box clicked last: from lab-2 to lab-4 it takes in lab-3 as well. Three
  // boards are selected, but the button counts the two with an offer.
  click_box("lab-4", true);
  EXPECT_EQ(selection()["picked"], json({"lab-2", "lab-3", "lab-4"}));
  EXPECT_EQ(selection()["button"], "Update Selected (2)") << "lab-3 offers no update";
  EXPECT_FALSE(page.snapshot("fleet_selection_820x520").empty());

  // Kept by key when the list comes in another order.
  render(json::array({list[4], list[3], list[2], list[1], list[0]}));
  // The names are read in row order, so the same three boards now appear reversed.
  EXPECT_EQ(selection()["picked"], json({"lab-4", "lab-3", "lab-2"}));

  // Ctrl+A picks the shown rows only; a board that leaves the list leaves
  // the selection.
  filter("lab-1");
  blur();
  key(GDK_KEY_a, GDK_CONTROL_MASK);
  EXPECT_EQ(selection()["head"], true);
  // Ctrl+A adds to the selection and does not replace it: lab-2, lab-3 and lab-4 stay picked
  // behind the filter, and lab-1 makes four.
  EXPECT_EQ(selection()["count"], "1 of 5 boards, 4 selected");
  filter("");
  // list[2], which is lab-3, is left out. It was selected, so the count falls from four to three.
  render(json::array({list[0], list[1], list[3], list[4]}));
  EXPECT_EQ(selection()["picked"], json({"lab-1", "lab-2", "lab-4"}));
  EXPECT_EQ(selection()["count"], "4 Boards found!, 3 selected");

  // Escape clears it, but not from the filter field, which it clears instead.
  page.eval("document.getElementById('board-filter').focus(); return 0;");
  // Every name contains "lab", so this text hides no row and the selection can still be read in
  // full.
  filter("lab");
  key(GDK_KEY_Escape);
  EXPECT_EQ(page.eval("return document.getElementById('board-filter').value;"), "");
  EXPECT_EQ(selection()["picked"].size(), 3U);
  key(GDK_KEY_a, GDK_CONTROL_MASK);  // the field's own: its text
  EXPECT_EQ(selection()["picked"].size(), 3U);
  // Without this the field would take Escape again and the selection would stay.
  blur();
  key(GDK_KEY_Escape);
  EXPECT_EQ(selection(), json({{"picked", json::array()},
                               {"marked", 0},
                               {"head", false},
                               {"count", "4 Boards found!"},
                               {"button", nullptr}}));

  // Space toggles the focused box; the head box picks and clears all shown.
  page.eval("document.querySelectorAll('#board-table-body .row-select')[3].focus(); return 0;");
  key(GDK_KEY_space);
  // The box at index 3 is lab-5, since lab-3 has left the list and the rows are lab-1, lab-2,
  // lab-4 and lab-5.
  EXPECT_EQ(selection()["picked"], json({"lab-5"}));
  key(GDK_KEY_space);
  EXPECT_EQ(selection()["picked"], json::array());
  // From an empty selection the head box picks all four rows; clicked again when all are picked,
  // it clears them.
  click("#select-all");
  EXPECT_EQ(selection()["picked"].size(), 4U);
  click("#select-all");
  EXPECT_EQ(selection()["picked"], json::array());

  // Two rows that answer for one MAC are picked one by one.
  render(json::array({lab(1, {{"id", "same"}, {"mac_clash", "10.0.0.2"}}),
                      lab(2, {{"id", "same"}, {"mac_clash", "10.0.0.1"}})}));
  // Both rows carry the id "same", so a selection kept by id alone would check the two together.
  // Only the clicked row may be picked.
  click_box("lab-2");
  EXPECT_EQ(selection()["picked"], json({"lab-2"}));
}

TEST_F(FleetTest, UpdateSelectedConfirmsTheSelectedBoardsInTheSameDialog) {
  json list = json::array();
  // Ten boards with an offer are two more than the eight that run at once, and lab-11 without one
  // shows that such boards are left out of the counts.
  for (int n = 1; n <= 10; ++n) {
    list.push_back(lab(n, kOffer));
  }
  list.push_back(lab(11));
  page.backend.boards = list;
  // The number the backend answers with is the one the toast reports: 1 gives "Updating 1 board…".
  page.backend.answer_json("start_all_updates", 1);
  render(list);

  // Both boards are selected, but only lab-3 has an offer, so the dialog and the call that follows
  // name that one alone.
  click_box("lab-3");
  click_box("lab-11");
  click("#update-selected-btn");
  ASSERT_TRUE(page.wait_js("!document.getElementById('update-modal').hidden"));
  EXPECT_EQ(dialog(),
            json({{"title", "Confirm Update Selected"},
                  {"body",
                   "Update 1 board?\n\n• lab-3 (10.0.0.3) — Update to 2.5.0\n\nEach board "
                   "will be offline for approximately 30 seconds. Updates run in parallel."},
                  {"confirm", "Update Selected"}}));
  click("#update-confirm-btn");
  // Runs the main loop until the call has come through; without that the page's message could not
  // reach the backend. The arguments may be read only after this.
  ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("start_all_updates") == 1; }));
  EXPECT_EQ(page.backend.args_of("start_all_updates")[0], json({{"ips", {"10.0.0.3"}}}));
  // Until the page has the answer, lab-3's start is on its way and it is not
  // offered again: the counts below are those of after.
  ASSERT_TRUE(page.wait_js("document.getElementById('toast').textContent === 'Updating 1 board…'"));

  // More than run at once: the dialog says the others wait.
  auto last_sentence = [&]() {
    const std::string body = dialog()["body"].get<std::string>();
    // Cuts out what follows the last "seconds. ", which is nine characters long with its space.
    // That leaves only the sentence that depends on how many boards were chosen.
    return body.substr(body.rfind("seconds. ") + 9);
  };
  blur();
  key(GDK_KEY_a, GDK_CONTROL_MASK);
  // All eleven rows are selected, and lab-11 has no update, which leaves ten.
  EXPECT_EQ(selection()["button"], "Update Selected (10)");
  click("#update-selected-btn");
  ASSERT_TRUE(page.wait_js("!document.getElementById('update-modal').hidden"));
  EXPECT_EQ(last_sentence(), "At most 8 run at once; the others wait their turn.");
  EXPECT_EQ(dialog()["title"], "Confirm Update Selected");
  click("#update-cancel-btn");
  // Update All goes through the same dialog and counts the same ten boards, so only the title
  // differs.
  click("#update-all-btn");
  ASSERT_TRUE(page.wait_js("!document.getElementById('update-modal').hidden"));
  EXPECT_EQ(dialog()["title"], "Confirm Update All");
  EXPECT_EQ(last_sentence(), "At most 8 run at once; the others wait their turn.");
  click("#update-cancel-btn");

  // Eight run at once: as before.
  click_box("lab-9");
  click_box("lab-10");
  EXPECT_EQ(selection()["button"], "Update Selected (8)");
  click("#update-selected-btn");
  ASSERT_TRUE(page.wait_js("!document.getElementById('update-modal').hidden"));
  EXPECT_EQ(last_sentence(), "Updates run in parallel.");
  click("#update-cancel-btn");
  // Still the one call confirmed at the start: the dialogs closed with Cancel have sent nothing.
  EXPECT_EQ(page.backend.calls_of("start_all_updates"), 1U);
}

// What a row's firmware and live cells show.
constexpr const char* kRows = R"JS(
  const rows = [...document.getElementById("board-table-body").rows];
  return Object.fromEntries(rows.map((tr) => {
    const fw = tr.querySelector(".firmware-cell");
    const outcome = fw.querySelector(".update-outcome");
    const cancel = fw.querySelector(".btn-cancel-queued");
    const bar = fw.querySelector(".update-progress");
    return [tr.querySelector(".name-cell").textContent, {
      queued: fw.querySelector(".update-queued-place")?.textContent ?? null,
      cancel: cancel ? cancel.textContent + "|" + cancel.getAttribute("aria-label") : null,
      outcome: outcome ? [outcome.textContent, outcome.classList.contains("outcome-ok"),
                          getComputedStyle(outcome).color] : null,
      value: bar ? bar.getAttribute("aria-valuenow") : "no bar",
      data: [tr.querySelector(".data-cell").textContent, !!tr.querySelector(".data-cell .uptime-muted")],
      uptime: [tr.querySelector(".uptime-cell").textContent, !!tr.querySelector(".uptime-cell .uptime-muted")],
    }];
  }));
)JS";

// Hidden parts read as null, so one comparison checks both the texts and what is shown. The
// summary also depends on the bar around it: when the bar is hidden, the summary is null whatever
// its own state.
constexpr const char* kToolbar = R"JS(
  const shown = (id) => { const e = document.getElementById(id); return e.hidden ? null : e.textContent; };
  const bar = document.getElementById("fleet-bar");
  return { summary: bar.hidden ? null : shown("fleet-summary"), cancel: shown("cancel-queued-btn"),
           retry: shown("retry-failed-btn"), all: shown("update-all-btn") };
)JS";

TEST_F(FleetTest, TheQueueAndEachOutcomeShowInTheRowsAndTheToolbar) {
  resize(820, 520);
  // 14:02 today, local time, as the page reads it.
  const json at = page.eval("const d = new Date(); d.setHours(14, 2, 0, 0); return d.getTime();");
  // Builds the outcome of a finished update. All of them end at the same moment, which is why each
  // outcome text below closes with 14:02.
  auto ended = [&](const char* kind, const char* text) {
    return json{{"kind", kind}, {"text", text}, {"ended_at", at}};
  };
  const json queued = {{"update_state", "queued"}, {"update_progress", nullptr}};
  // The nine boards cover the states side by side: lab-1 to lab-3 are queued, lab-4 is updating,
  // lab-5 to lab-8 have ended in four different ways, and lab-9 is reconnecting. The counts in the
  // toolbar check follow from this list, so a board added here changes them.
  const json list = json::array({
      lab(1, with(kOffer, with(queued, {{"queue_position", 1}}))),
      lab(2, with(kOffer, with(queued, {{"queue_position", 2}}))),
      lab(3, with(kOffer, with(queued, {{"queue_position", 3}}))),
      lab(4, {{"update_state", "updating"}, {"update_progress", {{"progress", 1}, {"total", 2}}}}),
      lab(5, {{"firmware_version", "2.5.0"},
              {"update_outcome", ended("updated", "Updated to 2.5.0")}}),
      lab(6, {{"enrichment_status", "failed"},
              {"live", false},
              {"update_outcome", ended("lost", "Did not come back")}}),
      lab(7, with(kOffer, {{"update_outcome", ended("unchanged", "Still on 2.4.0")}})),
      lab(8,
          with(kOffer, {{"update_outcome", ended("start_refused", "Start refused (HTTP 503)")}})),
      lab(9, {{"update_state", "reconnecting"}, {"update_progress", nullptr}, {"live", false}}),
  });
  page.backend.boards = list;
  render(list);
  const json rows = page.eval(kRows);
  // Prints all rows with any check that fails from here on, since a single cell seldom shows what
  // went wrong.
  SCOPED_TRACE(rows.dump(1));
  EXPECT_EQ(rows["lab-1"]["queued"], "Queued, 1st");
  EXPECT_EQ(rows["lab-2"]["queued"], "Queued, 2nd");
  EXPECT_EQ(rows["lab-3"]["queued"], "Queued, 3rd");
  EXPECT_EQ(rows["lab-3"]["cancel"], "Cancel|Cancel update of lab-3");
  // A progress of 1 out of 2 is shown as 50 percent.
  EXPECT_EQ(rows["lab-4"]["value"], "50");
  // null means that the bar is there without a value; a row that has no bar would give "no bar"
  // instead.
  EXPECT_EQ(rows["lab-9"]["value"], nullptr) << "no value before the first report";
  // The three parts are the text with its local time, whether the row has the success class, and
  // the colour as drawn. The colour also proves that the style sheet applies to the outcome.
  EXPECT_EQ(rows["lab-5"]["outcome"], json({"Updated to 2.5.0 · 14:02", true, "rgb(10, 110, 52)"}));
  EXPECT_EQ(rows["lab-6"]["outcome"],
            json({"Did not come back · 14:02", false, "rgb(179, 38, 30)"}));
  EXPECT_EQ(rows["lab-7"]["outcome"][0], "Still on 2.4.0 · 14:02");
  EXPECT_EQ(rows["lab-8"]["outcome"][0], "Start refused (HTTP 503) · 14:02");
  EXPECT_EQ(rows["lab-1"]["outcome"], nullptr);
  // Live cells only while live.
  EXPECT_EQ(rows["lab-5"]["data"], json({"30 fps", false}));
  EXPECT_EQ(rows["lab-5"]["uptime"], json({"5 hours", false}));
  EXPECT_EQ(rows["lab-6"]["data"], json({"—", true}));
  // Neither lab-6 nor lab-9 is live, but only lab-6, whose enrichment failed, is called
  // unreachable. lab-9 is expected to be away while it reconnects and shows a dash.
  EXPECT_EQ(rows["lab-6"]["uptime"], json({"Unreachable", true}));
  EXPECT_EQ(rows["lab-9"]["data"], json({"—", true}));
  EXPECT_EQ(rows["lab-9"]["uptime"], json({"—", true}));

  // lab-5 was updated, lab-7 kept its firmware, lab-6 did not come back and lab-8 was refused; the
  // reconnecting lab-9 counts as updating beside lab-4. Retry takes the three failures, lab-6 to
  // lab-8. Update All takes only lab-7 and lab-8, which have an offer and are not queued.
  EXPECT_EQ(page.eval(kToolbar),
            json({{"summary",
                   "1 updated · 1 still on the old firmware · 1 did not come back · 1 failed to "
                   "start · 3 queued · 2 updating"},
                  {"cancel", "Cancel Queued (3)"},
                  {"retry", "Retry Failed (3)"},
                  {"all", "Update All (2)"}}))
      << "queued boards are not offered again";
  EXPECT_FALSE(page.snapshot("fleet_queue_820x520").empty());
  // The same in the dark palette.
  GtkSettings* settings = gtk_settings_get_default();
  // This setting belongs to the whole process, not to one window, so it is set back below;
  // otherwise later snapshots and tests would run in the dark palette.
  g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  ASSERT_TRUE(page.wait_js("matchMedia('(prefers-color-scheme: dark)').matches"));
  // The media query can match before the new colours are drawn, so the snapshot waits for the next
  // frames.
  settle();
  EXPECT_FALSE(page.snapshot("fleet_queue_dark_820x520").empty());
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
  ASSERT_TRUE(page.wait_js("!matchMedia('(prefers-color-scheme: dark)').matches"));
  // The same rows in a much smaller window, for the picture only; the size is then restored for
  // the clicks that follow.
  resize(640, 360);
  EXPECT_FALSE(page.snapshot("fleet_queue_640x360").empty());
  resize(820, 520);

  // Cancel in a row takes that board out; the toolbar's, all that wait.
  click("#board-table-body tr:nth-child(2) .btn-cancel-queued");
  // The second row is lab-2, and the call carries its address alone.
  ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("cancel_queued") == 1; }));
  EXPECT_EQ(page.backend.args_of("cancel_queued")[0], json({{"ips", {"10.0.0.2"}}}));
  click("#cancel-queued-btn");
  ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("cancel_queued") == 2; }));
  // lab-2 is named again although its own Cancel was clicked: no new list has been pushed since,
  // and the page goes on showing the queue as last reported.
  EXPECT_EQ(page.backend.args_of("cancel_queued")[1],
            json({{"ips", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}}}));

  // Retry Failed asks nothing again: the user confirmed these once.
  page.backend.answer_json("retry_failed", 3);
  click("#retry-failed-btn");
  ASSERT_TRUE(pump_until([&] { return page.backend.calls_of("retry_failed") == 1; }));
  // The page sends no addresses, so which boards are retried is left to the backend.
  EXPECT_EQ(page.backend.args_of("retry_failed")[0], json::object());
  ASSERT_TRUE(
      page.wait_js("document.getElementById('toast').textContent === 'Updating 3 boards…'"));
  // The dialog stayed closed, so the call was made without a second confirmation.
  EXPECT_TRUE(page.eval("return document.getElementById('update-modal').hidden;") == json(true));

  // Back on its feet, a board's live cells return.
  json back = list;
  // Index 8 is the ninth board, lab-9. It is changed in a copy, without the reconnecting state and
  // live again.
  back[8] = lab(9, {{"live", true}});
  render(back);
  EXPECT_EQ(page.eval(kRows)["lab-9"]["uptime"], json({"5 hours", false}));
  // With no outcome and no queue left, no summary and no buttons.
  render(json::array({lab(1), lab(4, {{"update_state", "updating"}})}));
  // lab-4 is still updating, yet the bar is hidden: a running update alone does not bring up the
  // summary. Neither board has an offer, so Update All is hidden too.
  EXPECT_EQ(
      page.eval(kToolbar),
      json({{"summary", nullptr}, {"cancel", nullptr}, {"retry", nullptr}, {"all", nullptr}}));
}

}  // namespace
}  // namespace tolvo::test
