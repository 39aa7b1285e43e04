// Where the table's lists come from: the backend's pushes, and reloads that
// the other events ask for.
import { invoke } from "./bridge.js";
import { renderBoards, renderToolbar } from "./table.js";

// Every list the table takes counts; an answer to "list_boards" is shown only
// when no other list was shown since the call was made, so it never replaces
// a newer push.
let listsShown = 0;
// The text of the pushed list on screen, while nothing else changed the table
// since: the same text again is the same list, shown without a parse.
let shownPushText = null;

function showBoards(list) {
  listsShown++;
  shownPushText = null;
  renderBoards(list);
}

export function showPushedBoards(event) {
  if (event.text !== "" && event.text === shownPushText) {
    listsShown++;
    renderToolbar();
    return;
  }
  showBoards(event.payload ?? []);
  shownPushText = event.text;
}

// Reloads coalesce: one "list_boards" in flight and at most one more queued,
// whatever the number of events asking for one meanwhile. A request is
// answered by any list shown after it was made: the backend makes each pushed
// list when it hands it over, after the event that asked for the reload, so
// the push that usually follows such an event right away makes the call
// needless. The call therefore waits one turn of the event loop, and a queued
// one is dropped when a list came in the meantime. The promise settles with
// the last call made for it.
let reload = null;
let reloadWanted = false;
let reloadWantedAt = 0;

const nextTurn = () => new Promise((resolve) => setTimeout(resolve, 0));

export function reloadBoards() {
  reloadWanted = true;
  reloadWantedAt = listsShown;
  if (reload) return reload;
  reload = (async () => {
    try {
      await nextTurn();
      while (reloadWanted && listsShown === reloadWantedAt) {
        reloadWanted = false;
        const seen = listsShown;
        let list;
        try {
          list = await invoke("list_boards");
        } catch (e) {
          if (reloadWanted) continue;
          throw e;
        }
        if (listsShown === seen) showBoards(list);
      }
      reloadWanted = false;
    } finally {
      reload = null;
    }
  })();
  return reload;
}
