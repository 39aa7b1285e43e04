import { $, setAttr, setHidden, tableWrap } from "./dom.js";
import { boardKey, rowKind } from "./boards.js";
import { focusInTable, reconcileRows, rows } from "./reconcile.js";

// Only the rows in view, and a margin around them, are in the page: the cost
// of a push is the screen's, not the list's. Two spacer rows stand for the
// rows above and below, so the scrollbar and the head row behave as over the
// whole table; the table's row count and each row's index tell assistive
// technology where a row sits in the whole list. A row's height depends only
// on what its firmware cell holds (every cell is one line), measured once per
// kind on screen.
const ROW_MARGIN_PX = 900;
const rowHeights = new Map([
  ["version", 41],
  ["factory", 41],
  ["offer", 63],
  ["progress", 67],
  ["queued", 63],
  ["version-outcome", 58],
  ["offer-outcome", 80],
]);
const measuredKinds = new Set();
const boardTable = document.querySelector(".board-table");
const spacerBefore = $("rows-before");
const spacerAfter = $("rows-after");

export let listed = []; // the boards the table lists: all of them, or those matching the filter
let source = []; // the same boards in the list's own order
let sourceOrder = null; // indexes into source in the order listed, or null: the same order
let heights = new Float64Array(0);
let tops = new Float64Array(1); // tops[i]: where row i starts below the head row
let first = 0; // index in listed of the first row in the page
let scrollTop = 0;
let viewHeight = 0;

// The boards are read in the list's own order, the order they were made in:
// in a sorted order, thousands of them cost far more cache misses.
function layOutRows() {
  const n = listed.length;
  if (tops.length !== n + 1) tops = new Float64Array(n + 1);
  if (sourceOrder === null) {
    for (let i = 0; i < n; i++) tops[i + 1] = tops[i] + rowHeights.get(rowKind(listed[i]));
    return;
  }
  if (heights.length !== n) heights = new Float64Array(n);
  for (let i = 0; i < n; i++) heights[i] = rowHeights.get(rowKind(source[i]));
  for (let k = 0; k < n; k++) tops[k + 1] = tops[k] + heights[sourceOrder[k]];
}

// The first index whose top is above y's, or 0.
function rowAt(y) {
  let lo = 0;
  let hi = listed.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (tops[mid + 1] <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The range of rows in view plus the margin; a focused row not far outside it
// stays in (the range grows to it), so a push or a scroll does not take the
// keyboard focus away.
const FOCUS_KEPT_ROWS = 400;

function rowRange() {
  const height = viewHeight || window.innerHeight;
  // A shorter list than the last may not reach down to where the view was.
  const top = Math.min(scrollTop, Math.max(0, tops[listed.length] - height / 2));
  let from = rowAt(top - ROW_MARGIN_PX);
  let to = Math.min(listed.length, rowAt(top + height + ROW_MARGIN_PX) + 1);
  const focus = focusInTable();
  if (focus && focus.row) {
    const key = boardKey(focus.row.board);
    const at = listed.findIndex((b) => boardKey(b) === key);
    if (at >= 0 && at >= from - FOCUS_KEPT_ROWS && at < to + FOCUS_KEPT_ROWS) {
      from = Math.min(from, at);
      to = Math.max(to, at + 1);
    }
  }
  return [from, to];
}

function setHeight(spacer, px) {
  const td = spacer.rows[0].cells[0];
  const height = `${px}px`;
  if (td.style.height !== height) td.style.height = height;
  setHidden(spacer, px === 0);
}

function renderRows() {
  const [from, to] = rowRange();
  first = from;
  reconcileRows(listed.slice(from, to), from);
  setHeight(spacerBefore, tops[from]);
  setHeight(spacerAfter, tops[listed.length] - tops[to]);
  setAttr(boardTable, "aria-rowcount", String(listed.length + 1));
  measureSoon();
}

// Once the rows are on screen: the height of each kind of row not measured
// yet; the rows are laid out again if an estimate was off.
let measureFrame = 0;

function measureSoon() {
  if (measureFrame || measuredKinds.size === rowHeights.size) return;
  measureFrame = requestAnimationFrame(() => {
    measureFrame = 0;
    if (tableWrap.hidden) return;
    let changed = false;
    for (const row of rows) {
      const kind = rowKind(row.board);
      if (measuredKinds.has(kind)) continue;
      const height = row.tr.getBoundingClientRect().height;
      if (height <= 0) continue;
      measuredKinds.add(kind);
      if (Math.abs(height - rowHeights.get(kind)) > 0.25) {
        rowHeights.set(kind, height);
        changed = true;
      }
    }
    if (changed) {
      layOutRows();
      renderRows();
    }
  });
}

// The table lists these boards from now on: the whole list, or the filter's
// matches; in the order given by indexes into them, if any.
export function listRows(boards, order = null) {
  source = boards;
  sourceOrder = order;
  listed = order === null ? boards : order.map((i) => boards[i]);
  layOutRows();
  renderRows();
}

// The view goes back to the first row, at once: the rows are laid out from
// there before the scroll event comes.
export function scrollToTop() {
  tableWrap.scrollTop = 0;
  scrollTop = 0;
}

// Scrolling brings the rows into the page before they come into view.
let scrollFrame = 0;

function followScroll() {
  scrollTop = tableWrap.scrollTop;
  if (scrollFrame) return;
  scrollFrame = requestAnimationFrame(() => {
    scrollFrame = 0;
    const [from, to] = rowRange();
    if (from !== first || to !== first + rows.length) renderRows();
  });
}

export function watchViewport() {
  tableWrap.addEventListener("scroll", followScroll, { passive: true });
  new ResizeObserver(() => {
    viewHeight = tableWrap.clientHeight;
    followScroll();
  }).observe(tableWrap);
}
