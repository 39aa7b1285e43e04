// Brings the table body to a new list by key: unchanged rows stay, changed
// cells are replaced, rows come, go and move only where the order changed, and
// the keyboard focus and a text selection in the table survive it.
import { rescanBtn, tableBody } from "./dom.js";
import { buildRow, updateRow } from "./render.js";

// Which row on screen shows which board of a new list. A board keeps its row
// when its `id` and `ip` are both unchanged; else a row of the same `id` whose
// address changed; else a row of the same `ip` whose `id` changed (a record
// first made from an address, "mdns-<ip>", later known by its hardware
// address). `id` may repeat in a list: each old row serves one board at most,
// in list order. Which row is reused only decides what stays in place; the
// cells are always brought up to date.
function matchRows(rows, boards) {
  const matched = new Array(boards.length).fill(null);
  if (rows.length === boards.length) {
    let same = true;
    for (let i = 0; i < rows.length && same; i++) {
      same = rows[i].board.id === boards[i].id && rows[i].board.ip === boards[i].ip;
    }
    if (same) return rows.slice();
  }
  const taken = new Set();
  const pass = (keyOf) => {
    const free = new Map();
    for (const row of rows) {
      if (taken.has(row)) continue;
      const k = keyOf(row.board);
      if (k === null) continue;
      if (!free.has(k)) free.set(k, []);
      free.get(k).push(row);
    }
    for (let i = 0; i < boards.length; i++) {
      if (matched[i]) continue;
      const k = keyOf(boards[i]);
      const queue = k === null ? undefined : free.get(k);
      while (queue && queue.length > 0) {
        const row = queue.shift();
        if (taken.has(row)) continue;
        taken.add(row);
        matched[i] = row;
        break;
      }
    }
  };
  const id = (b) => (b.id ? String(b.id) : null);
  const ip = (b) => (b.ip ? String(b.ip) : null);
  pass((b) => `${b.id ?? ""}\u0000${b.ip ?? ""}`);
  pass(id);
  pass(ip);
  return matched;
}

// Indexes into seq (old positions, -1 for new rows) of a longest strictly
// increasing run: the rows that can stay where they are.
function longestIncreasing(seq) {
  const tails = [];
  const prev = new Array(seq.length).fill(-1);
  for (let i = 0; i < seq.length; i++) {
    if (seq[i] < 0) continue;
    let lo = 0;
    let hi = tails.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (seq[tails[mid]] < seq[i]) lo = mid + 1;
      else hi = mid;
    }
    if (lo > 0) prev[i] = tails[lo - 1];
    tails[lo] = i;
  }
  const keep = new Set();
  for (let i = tails.length ? tails[tails.length - 1] : -1; i >= 0; i = prev[i]) keep.add(i);
  return keep;
}

export let rows = [];

// Where the keyboard focus is inside the table, to put it back (or near) after
// rows were moved or removed.
export function focusInTable() {
  const active = document.activeElement;
  if (!active || !tableBody.contains(active)) return null;
  const tr = active.closest("tr");
  const td = active.closest("td");
  const index = rows.findIndex((r) => r.tr === tr);
  return { node: active, row: rows[index], index, cell: td ? td.cellIndex : 0, cls: active.classList[0] };
}

export function restoreFocus(saved) {
  if (!saved || document.activeElement === saved.node) return;
  if (saved.node.isConnected) {
    saved.node.focus({ preventScroll: true });
    return;
  }
  // The focused control is gone: the same control of the same row, or of the
  // row now in its place, else that row's name link, else "Rescan".
  let target = null;
  if (rows.length > 0) {
    const row = rows.includes(saved.row) ? saved.row : rows[Math.min(saved.index, rows.length - 1)];
    const td = row.tr.cells[saved.cell];
    target = (saved.cls && td && td.querySelector(`.${saved.cls}`)) || row.tr.querySelector(".board-link");
  }
  (target || rescanBtn).focus({ preventScroll: true });
}

function selectionInTable() {
  const sel = document.getSelection();
  if (!sel || sel.rangeCount === 0 || !tableBody.contains(sel.anchorNode)) return null;
  return { anchor: sel.anchorNode, anchorOffset: sel.anchorOffset, focus: sel.focusNode, focusOffset: sel.focusOffset };
}

function restoreSelection(saved) {
  if (!saved || !saved.anchor.isConnected || !saved.focus.isConnected) return;
  const sel = document.getSelection();
  if (
    sel.anchorNode === saved.anchor &&
    sel.anchorOffset === saved.anchorOffset &&
    sel.focusNode === saved.focus &&
    sel.focusOffset === saved.focusOffset
  ) {
    return;
  }
  sel.setBaseAndExtent(saved.anchor, saved.anchorOffset, saved.focus, saved.focusOffset);
}

// Brings the table body to the boards it shows (those of the listed boards from
// index first on): rows of boards no longer shown go, new ones come, reused
// rows are brought up to date and moved only where the order changed (the rows
// of the longest run still in order stay put).
export function reconcileRows(boards, first) {
  const matched = matchRows(rows, boards);
  const focus = focusInTable();
  const selection = selectionInTable();
  const oldIndex = new Map(rows.map((r, i) => [r, i]));
  const kept = new Set(matched);
  for (const row of rows) if (!kept.has(row)) row.tr.remove();

  const next = boards.map((board, i) => {
    const row = matched[i];
    if (!row) return buildRow(board, first + i);
    updateRow(row, board, first + i);
    return row;
  });
  const stay = longestIncreasing(next.map((r, i) => (matched[i] ? oldIndex.get(r) : -1)));
  let moved = false;
  // From the end: each row goes right before the one after it.
  let after = null;
  for (let i = next.length - 1; i >= 0; i--) {
    const tr = next[i].tr;
    if (!stay.has(i) || tr.parentNode !== tableBody) {
      if (matched[i]) moved = true;
      tableBody.insertBefore(tr, after);
    }
    after = tr;
  }
  rows = next;
  restoreFocus(focus);
  if (moved) restoreSelection(selection);
}
