// Sorting by a column: page state only. A head's button sorts by its column;
// pressed again it reverses; a third time the list is in the backend's order
// again. Ties keep the backend's order in both directions.
import { el } from "./dom.js";
import { boardName } from "./boards.js";

// An address as one number (dotted decimal only), else -1: the empty and the
// odd sort before every real address.
export function ipNumber(ip) {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(String(ip ?? ""));
  if (!m) return -1;
  let n = 0;
  for (let i = 1; i <= 4; i++) {
    const part = Number(m[i]);
    if (part > 255) return -1;
    n = n * 256 + part;
  }
  return n;
}

// A version's numeric parts ("2.10.0" -> [2, 10, 0]); a text without digits
// ("factory", "") has none and sorts first.
export function versionParts(version) {
  const found = String(version ?? "").match(/\d+/g);
  return found ? found.map(Number) : [];
}

function compareParts(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
  return a.length - b.length;
}

const compareNumbers = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
const compareTexts = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

// Data: not known yet, then idle, then receiving; receiving ones by frame rate.
function dataKey(board) {
  if (board.enrichment_status === "pending") return [0, 0];
  if (board.receiving_data === true) return [3, typeof board.frame_rate === "number" ? board.frame_rate : 0];
  if (board.receiving_data === false) return [2, 0];
  return [1, 0];
}

const compareData = (a, b) => compareNumbers(a[0], b[0]) || compareNumbers(a[1], b[1]);

const uptimeKey = (board) => (typeof board.uptime_seconds === "number" ? board.uptime_seconds : -1);

// The sortable columns by their head's text, each with its key and how two
// keys compare.
export const SORT_KEYS = {
  "Board Name": { key: (b) => boardName(b).toLowerCase(), compare: compareTexts },
  "Board Type": { key: (b) => String(b.board_type ?? "").toLowerCase(), compare: compareTexts },
  Firmware: { key: (b) => versionParts(b.firmware_version), compare: compareParts },
  "Board IP": { key: (b) => ipNumber(b.ip), compare: compareNumbers },
  Data: { key: dataKey, compare: compareData },
  "Up Time": { key: uptimeKey, compare: compareNumbers },
};

let sortColumn = null; // a key of SORT_KEYS, or null: the backend's order
let sortDirection = 1; // 1 ascending, -1 descending

export function sortState() {
  return { column: sortColumn, direction: sortDirection === 1 ? "ascending" : "descending" };
}

// The order last found. Between two reads the boards' keys mostly keep their
// order (every up time grew by the same step): when the last order still
// holds for a new list of the same length, it is that list's order too (no
// other order puts every pair the way the sort asks), checked in one pass
// instead of a sort.
let lastOrder = null;

function holds(order, before) {
  for (let k = 1; k < order.length; k++) if (before(order[k - 1], order[k]) > 0) return false;
  return true;
}

// The indexes of the boards in the order the sort asks for, or null when
// nothing is sorted (the list's own order). Read only.
export function sortOrder(boards) {
  if (sortColumn === null || boards.length < 2) return null;
  const { key, compare } = SORT_KEYS[sortColumn];
  const dir = sortDirection;
  const keys = boards.map(key);
  const before = (i, j) => dir * compare(keys[i], keys[j]) || i - j;
  if (lastOrder === null || lastOrder.length !== boards.length || !holds(lastOrder, before)) {
    lastOrder = boards.map((_, i) => i);
    lastOrder.sort(before);
  }
  return lastOrder;
}

// Steps a column's sort: ascending, descending, then none.
export function stepSort(column) {
  if (sortColumn !== column) {
    sortColumn = column;
    sortDirection = 1;
  } else if (sortDirection === 1) {
    sortDirection = -1;
  } else {
    sortColumn = null;
    sortDirection = 1;
  }
}

// Each sortable head gets a button (Enter and Space are the button's own)
// with an arrow that shows the direction; the head carries aria-sort.
const heads = [];

function showSort() {
  for (const { th, column, arrow } of heads) {
    const on = column === sortColumn;
    const dir = sortDirection === 1 ? "ascending" : "descending";
    if (on) th.setAttribute("aria-sort", dir);
    else th.removeAttribute("aria-sort");
    arrow.textContent = on ? (sortDirection === 1 ? "▲" : "▼") : "";
    th.classList.toggle("sorted", on);
  }
}

export function wireSort(onChange) {
  for (const th of document.querySelectorAll(".board-table thead th")) {
    const column = th.textContent.trim();
    if (!(column in SORT_KEYS)) continue;
    const btn = el("button", "sort-btn");
    btn.type = "button";
    btn.appendChild(el("span", "sort-label", column));
    const arrow = el("span", "sort-arrow");
    arrow.setAttribute("aria-hidden", "true");
    btn.appendChild(arrow);
    th.replaceChildren(btn);
    heads.push({ th, column, arrow });
    btn.addEventListener("click", () => {
      stepSort(column);
      showSort();
      onChange();
    });
  }
  showSort();
}
