// The board table page. It holds no data of its own: it renders the board list
// the backend sends and calls backend commands for the user's actions. Board
// data is untrusted and reaches the DOM as text only.

const VERSION_CHECK_DELAY_MS = 20000;
const TOAST_DURATION_MS = 1500;
const WEBSITE_URL = "https://www.corvanel.com/";
const TOLVO_DOWNLOAD_PAGE = "https://www.corvanel.com/en/fun-stuff/corvanel-tolvo";
const UPDATING_STATES = new Set(["starting", "started", "updating", "reconnecting"]);

const shell = window.__TOLVO__;

const $ = (id) => document.getElementById(id);
const boardCount = $("board-count");
const updateAllBtn = $("update-all-btn");
const rescanBtn = $("rescan-btn");
const emptyState = $("empty-state");
const tableWrap = $("table-wrap");
const tableBody = $("board-table-body");
const appVersion = $("app-version");
const tolvoUpdateLink = $("tolvo-update-link");
const websiteLink = $("website-link");
const footer = document.querySelector(".app-footer");
const discoveryHealth = $("discovery-health");
const updateModal = $("update-modal");
const updateModalTitle = $("update-modal-title");
const updateModalBody = $("update-modal-body");
const updateCancelBtn = $("update-cancel-btn");
const updateConfirmBtn = $("update-confirm-btn");
const toast = $("toast");

let isScanning = true;
let pendingUpdateBoard = null;
let pendingUpdateBoards = null;
let toastTimer = null;
let tolvoUpdateTarget = "";
// Addresses whose start command has not answered yet: not offered again.
const startsInFlight = new Set();

function invoke(cmd, args) {
  return shell.invoke(cmd, args);
}

function isStarting(board) {
  return !!board.ip && startsInFlight.has(board.ip);
}

// From the confirmation on, a row reads as being updated: while its start is
// on its way, and at "finished", the moment between the board's last report
// and the wait for it to restart.
function isUpdating(board) {
  return (
    UPDATING_STATES.has(board.update_state) || board.update_state === "finished" || isStarting(board)
  );
}

function getUpdatableBoards(boards) {
  return boards.filter((b) => b.update_available === true && !!b.update_label && !isUpdating(b));
}

// Marks the addresses as starting until the command answers, then shows the
// latest list.
async function whileStarting(ips, command) {
  for (const ip of ips) startsInFlight.add(ip);
  reloadBoards().catch(() => {});
  try {
    return await command();
  } finally {
    for (const ip of ips) startsInFlight.delete(ip);
    reloadBoards().catch(() => {});
  }
}

// Characters that would make a board's text lie about itself: control
// characters, the bidi controls that reorder what follows them, and the
// invisible ones that make two different names look alike. Each is shown as
// its code point, so "board-real" and "board-real" with a zero-width space
// never look the same.
// These are exactly what the pattern is for, combining marks included.
// eslint-disable-next-line no-control-regex, no-misleading-character-class
const DECEPTIVE = /[\u0000-\u001f\u007f-\u009f\u00ad\u034f\u061c\u115f\u1160\u17b4\u17b5\u180b-\u180f\u200b-\u200f\u202a-\u202e\u2060-\u206f\u3164\ufe00-\ufe0f\ufeff\uffa0\ufff9-\ufffb]/g;

function codePoint(c) {
  return `\u2039U+${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, "0")}\u203a`;
}

// A board's text as the page shows it.
function shownText(text) {
  return String(text ?? "").replace(DECEPTIVE, codePoint);
}

// Board texts shown in the dialog stay on their own line.
function oneLine(text) {
  return shownText(String(text ?? "").replace(/[\r\n\v\f\u0085\u2028\u2029]+/g, " "));
}

function formatCount(n) {
  return n === 1 ? "1 Board found!" : `${n} Boards found!`;
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function muted(text) {
  return el("span", "uptime-muted", text);
}

// A link that never navigates the page; the click runs the action instead.
// Its text is isolated, so that a name written right to left cannot reorder
// the texts around it.
function actionLink(text, action) {
  const a = el("a", "board-link");
  a.appendChild(el("bdi", null, text));
  a.title = text;
  a.href = "#";
  a.addEventListener("click", (e) => {
    e.preventDefault();
    action();
  });
  // Enter activates a link by itself; Space does the same here, as on a button.
  a.addEventListener("keydown", (e) => {
    if (e.key === " " && !e.repeat) {
      e.preventDefault();
      a.click();
    }
  });
  return a;
}

function copyIcon() {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 16 16");
  svg.setAttribute("width", "16");
  svg.setAttribute("height", "16");
  svg.setAttribute("aria-hidden", "true");
  const squares = [
    ["5.5", "5.5"],
    ["2", "2"],
  ];
  for (const [x, y] of squares) {
    const r = document.createElementNS(ns, "rect");
    r.setAttribute("x", x);
    r.setAttribute("y", y);
    r.setAttribute("width", "8.5");
    r.setAttribute("height", "8.5");
    r.setAttribute("rx", "1.5");
    r.setAttribute("fill", "none");
    r.setAttribute("stroke", "currentColor");
    r.setAttribute("stroke-width", "1.3");
    svg.appendChild(r);
  }
  return svg;
}

// progress ÷ total × 100 to the nearest whole number, an exact half up, in
// integers (23 of 40 is 58, which floating point makes 57); at most 100.
function updatePercent(board) {
  const p = board.update_progress;
  if (!p || !(p.total > 0)) return 0;
  const pct = (BigInt(p.progress) * 200n + BigInt(p.total)) / (BigInt(p.total) * 2n);
  return pct > 100n ? 100 : Number(pct);
}

// The rows. Each cell is described by two functions: its view, the few values
// it shows, computed from the board; and its build, which makes the cell from
// that view. A push compares each cell's view with the one on screen and
// rebuilds only the cells whose view changed, so the table always equals a
// fresh build of the latest list while unchanged nodes (and the focus, text
// selection or pressed button inside them) stay as they are. A cell may also
// have a patch that changes its nodes in place; the firmware cell uses one so
// that the progress bar's width eases from one report to the next. Click
// handlers read the row's current board, never the one the cell was built for.

function boardName(board) {
  return shownText(board.hostname || board.ip || "Unknown");
}

function nameView(board) {
  return [boardName(board)];
}

// The name is the row's header: a screen reader says which board a cell
// belongs to.
function buildNameCell([name], row) {
  const th = el("th", "name-cell");
  th.scope = "row";
  th.appendChild(actionLink(name, () => openBoard(row.board)));
  return th;
}

function typeView(board) {
  return [shownText(board.board_type) || "—"];
}

function buildTypeCell([type]) {
  return el("td", "type-cell", type);
}

// One of: ["factory"]; ["progress", version, percent, reconnecting, name];
// ["offer", version, label, name]; ["version", version].
function firmwareView(board) {
  const kind = rowKind(board);
  if (kind === "factory") return ["factory"];
  const version = shownText(board.firmware_version) || "—";
  if (kind === "progress") {
    const reconnecting = board.update_state === "reconnecting";
    return ["progress", version, updatePercent(board), reconnecting, boardName(board)];
  }
  if (kind === "offer") return ["offer", version, shownText(board.update_label), boardName(board)];
  return ["version", version];
}

// What the firmware cell holds, which alone decides the row's height.
function rowKind(board) {
  if (board.firmware_version === "factory") return "factory";
  if (isUpdating(board)) return "progress";
  if (board.update_available === true && board.update_label) return "offer";
  return "version";
}

// What the update button says to a screen reader: which board it updates
// ("Update lab-2 to 2.5.0" for the label "Update to 2.5.0").
function updateButtonName(label, name) {
  const to = /^Update to (.+)$/.exec(label);
  return to ? `Update ${name} to ${to[1]}` : `${label} for ${name}`;
}

function progressLabel(pct, reconnecting) {
  if (reconnecting) return "Reconnecting…";
  return pct > 0 ? `Updating… ${pct}%` : "Updating…";
}

function setBar(bar, pct, reconnecting) {
  const indeterminate = pct === 0 && !reconnecting;
  setClass(bar, "indeterminate", indeterminate);
  const width = indeterminate ? "" : `${pct}%`;
  if (bar.style.width !== width) bar.style.width = width;
  if (!width && bar.hasAttribute("style")) bar.removeAttribute("style");
}

function setAttr(node, name, value) {
  if (value === null) {
    if (node.hasAttribute(name)) node.removeAttribute(name);
  } else if (node.getAttribute(name) !== value) {
    node.setAttribute(name, value);
  }
}

// The track is what assistive technology sees: a progress bar from 0 to 100
// with the visible label as its spoken value; no value at all while it
// cannot tell (an indeterminate bar).
function setProgress(track, pct, reconnecting, name) {
  const indeterminate = pct === 0 && !reconnecting;
  setAttr(track, "role", "progressbar");
  setAttr(track, "aria-label", `Firmware update of ${name}`);
  // The value attributes come and go together, last: a patched bar keeps the
  // attribute order of a new one.
  for (const attr of ["aria-valuemin", "aria-valuemax", "aria-valuetext", "aria-valuenow"]) {
    setAttr(track, attr, null);
  }
  if (indeterminate) return;
  setAttr(track, "aria-valuemin", "0");
  setAttr(track, "aria-valuemax", "100");
  setAttr(track, "aria-valuetext", progressLabel(pct, reconnecting));
  setAttr(track, "aria-valuenow", String(Math.min(pct, 100)));
}

function buildFirmwareCell(view, row) {
  const td = el("td", "firmware-cell");
  const [kind, version] = view;
  if (kind === "factory") {
    td.appendChild(el("span", "badge-awaiting", "Awaiting setup"));
    return td;
  }
  td.appendChild(el("span", "firmware-version", version));
  if (kind === "progress") {
    const [, , pct, reconnecting, name] = view;
    const track = el("div", "update-progress");
    const bar = el("div", "update-progress-bar");
    setBar(bar, pct, reconnecting);
    track.appendChild(bar);
    setProgress(track, pct, reconnecting, name);
    td.appendChild(track);
    // The progress bar speaks this text itself; read once, not twice.
    const caption = el("div", "update-progress-label", progressLabel(pct, reconnecting));
    caption.setAttribute("aria-hidden", "true");
    td.appendChild(caption);
  } else if (kind === "offer") {
    const [, , label, name] = view;
    const btn = el("button", "btn-update-inline", label);
    btn.type = "button";
    btn.setAttribute("aria-label", updateButtonName(label, name));
    btn.addEventListener("click", () => showUpdateModal(row.board));
    td.appendChild(btn);
  }
  return td;
}

// From one progress report to the next the bar stays the same node, so that
// its width change is eased instead of jumping.
function patchFirmwareCell(td, before, after) {
  if (before[0] !== "progress" || after[0] !== "progress") return false;
  const [, version, pct, reconnecting, name] = after;
  setText(td.querySelector(".firmware-version"), version);
  // Out of or into the sliding bar, the width does not ease: it would start
  // from the slider's 40 % and show a figure the label does not.
  const bar = td.querySelector(".update-progress-bar");
  const wasIndeterminate = bar.classList.contains("indeterminate");
  if (wasIndeterminate !== (pct === 0 && !reconnecting)) {
    const fresh = el("div", "update-progress-bar");
    setBar(fresh, pct, reconnecting);
    bar.replaceWith(fresh);
  } else {
    setBar(bar, pct, reconnecting);
  }
  setProgress(td.querySelector(".update-progress"), pct, reconnecting, name);
  setText(td.querySelector(".update-progress-label"), progressLabel(pct, reconnecting));
  return true;
}

function ipView(board) {
  return [shownText(board.ip) || "—", boardName(board)];
}

function buildIpCell([ip, name], row) {
  const td = el("td", "ip-cell");
  td.appendChild(actionLink(ip, () => openBoard(row.board)));
  const copy = el("button", "btn-copy");
  copy.type = "button";
  copy.title = "Copy IP";
  copy.setAttribute("aria-label", `Copy IP of ${name}`);
  copy.appendChild(copyIcon());
  copy.addEventListener("click", (e) => {
    e.preventDefault();
    e.stopPropagation();
    copyIp(row.board.ip);
  });
  td.appendChild(copy);
  return td;
}

// One of: ["pending"]; ["receiving", rate text]; ["idle"]; ["unknown"].
function dataView(board) {
  if (board.enrichment_status === "pending") return ["pending"];
  if (board.receiving_data === true) {
    const rate = typeof board.frame_rate === "number" ? `${Math.round(board.frame_rate)} fps` : "Active";
    return ["receiving", rate];
  }
  if (board.receiving_data === false) return ["idle"];
  return ["unknown"];
}

// A dot whose label says what the text beside it does not; a dot that says
// the same ("Idle" beside "Idle") is left out of what is read.
function statusDot(kind, label) {
  const dot = el("span", `status-dot ${kind}`);
  if (label) {
    dot.setAttribute("role", "img");
    dot.setAttribute("aria-label", label);
  } else {
    dot.setAttribute("aria-hidden", "true");
  }
  return dot;
}

function buildDataCell([kind, rate]) {
  const td = el("td", "data-cell");
  if (kind === "receiving") {
    td.appendChild(statusDot("receiving", "Receiving data"));
    td.appendChild(document.createTextNode(rate));
  } else if (kind === "idle") {
    td.appendChild(statusDot("idle", null));
    td.appendChild(document.createTextNode("Idle"));
  } else {
    td.appendChild(muted("—"));
  }
  return td;
}

// One of: ["text", uptime]; ["scanning"]; ["unreachable"]; ["unknown"].
function uptimeView(board) {
  if (board.uptime) return ["text", board.uptime];
  if (board.enrichment_status === "pending") return ["scanning"];
  if (board.enrichment_status === "failed") return ["unreachable"];
  return ["unknown"];
}

function buildUptimeCell([kind, uptime]) {
  const td = el("td", "uptime-cell");
  if (kind === "text") td.textContent = shownText(uptime);
  else if (kind === "scanning") td.appendChild(el("span", "scanning", "Scanning…"));
  else if (kind === "unreachable") td.appendChild(muted("Unreachable"));
  else td.appendChild(muted("—"));
  return td;
}

// The six columns, in table order.
const CELLS = [
  { view: nameView, build: buildNameCell },
  { view: typeView, build: buildTypeCell },
  { view: firmwareView, build: buildFirmwareCell, patch: patchFirmwareCell },
  { view: ipView, build: buildIpCell },
  { view: dataView, build: buildDataCell },
  { view: uptimeView, build: buildUptimeCell },
];

function sameView(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

// Adds or removes one class, leaving no empty class attribute behind, so that
// a changed node reads exactly as a freshly built one.
function setClass(node, name, on) {
  if (node.classList.contains(name) === on) return;
  node.classList.toggle(name, on);
  if (node.classList.length === 0) node.removeAttribute("class");
}

function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}

// A row on screen: its board (the latest one given), its element, and the view
// each of its cells shows.
function buildRow(board, index) {
  const row = { board, tr: el("tr"), views: [] };
  row.tr.dataset.key = boardKey(board);
  row.tr.setAttribute("aria-rowindex", String(index + 2));
  if (isUpdating(board)) row.tr.classList.add("row-updating");
  for (const cell of CELLS) {
    const view = cell.view(board);
    row.views.push(view);
    row.tr.appendChild(cell.build(view, row));
  }
  return row;
}

function updateRow(row, board, index) {
  row.board = board;
  setAttr(row.tr, "data-key", boardKey(board));
  setAttr(row.tr, "aria-rowindex", String(index + 2));
  setClass(row.tr, "row-updating", isUpdating(board));
  for (let i = 0; i < CELLS.length; i++) {
    const cell = CELLS[i];
    const view = cell.view(board);
    const before = row.views[i];
    if (sameView(before, view)) continue;
    row.views[i] = view;
    const td = row.tr.cells[i];
    if (cell.patch && cell.patch(td, before, view)) continue;
    td.replaceWith(cell.build(view, row));
  }
}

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

let rows = [];

// Where the keyboard focus is inside the table, to put it back (or near) after
// rows were moved or removed.
function focusInTable() {
  const active = document.activeElement;
  if (!active || !tableBody.contains(active)) return null;
  const tr = active.closest("tr");
  const td = active.closest("td");
  const index = rows.findIndex((r) => r.tr === tr);
  return { node: active, row: rows[index], index, cell: td ? td.cellIndex : 0, cls: active.classList[0] };
}

function restoreFocus(saved) {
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
function reconcileRows(boards, first) {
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
]);
const measuredKinds = new Set();
const boardTable = document.querySelector(".board-table");
const spacerBefore = $("rows-before");
const spacerAfter = $("rows-after");

let allBoards = []; // the latest list, in the backend's order
let listed = []; // the boards the table lists: all of them, or those matching the filter
let tops = new Float64Array(1); // tops[i]: where row i starts below the head row
let first = 0; // index in listed of the first row in the page
let scrollTop = 0;
let viewHeight = 0;

function boardKey(board) {
  return String(board.id || board.ip || "");
}

function layOutRows() {
  if (tops.length !== listed.length + 1) tops = new Float64Array(listed.length + 1);
  for (let i = 0; i < listed.length; i++) tops[i + 1] = tops[i] + rowHeights.get(rowKind(listed[i]));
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

function watchViewport() {
  tableWrap.addEventListener("scroll", followScroll, { passive: true });
  new ResizeObserver(() => {
    viewHeight = tableWrap.clientHeight;
    followScroll();
  }).observe(tableWrap);
}

// The filter: a board is listed when its name, address, type or firmware
// holds what the field holds, whatever the case.
const filterField = $("board-filter");
let filterText = "";

function matchesFilter(board) {
  for (const text of [board.hostname, board.ip, board.board_type, board.firmware_version]) {
    if (typeof text === "string" && text.toLowerCase().includes(filterText)) return true;
  }
  return false;
}

function applyFilter() {
  const text = filterField.value.trim().toLowerCase();
  if (text === filterText) return;
  filterText = text;
  // The matches are shown from the first.
  tableWrap.scrollTop = 0;
  scrollTop = 0;
  renderBoards(allBoards);
}

let updatableCount = 0;

function renderBoards(list) {
  const boards = Array.isArray(list) ? list : [];
  allBoards = boards;
  announceUpdateEnds(boards);
  listed = filterText ? boards.filter(matchesFilter) : boards;
  layOutRows();
  renderRows();
  updatableCount = getUpdatableBoards(boards).length;
  renderToolbar();
}

// The count line, the empty notice and whether the table shows, from the
// list on screen and the scanning state.
function renderToolbar() {
  const boards = allBoards;
  const updatable = updatableCount;
  setHidden(updateAllBtn, updatable < 2);
  setText(updateAllBtn, `Update All (${updatable})`);

  // A rescan the user asked for stays in sight for a moment, boards or not.
  const held = scanHeld();
  if (held) listDuringHold = true;
  if (boards.length > 0 && !held) {
    isScanning = false;
    boardCount.classList.remove("scanning");
  }
  if (isScanning && (boards.length === 0 || held)) {
    setText(boardCount, "Scanning for boards…");
    boardCount.classList.add("scanning");
    setHidden(emptyState, true);
    setHidden(tableWrap, boards.length === 0);
    return;
  }
  if (boards.length === 0) {
    setText(boardCount, "No boards found");
    setHidden(emptyState, false);
    setHidden(tableWrap, true);
    return;
  }
  setText(boardCount, filterText ? `${listed.length} of ${boards.length} boards` : formatCount(boards.length));
  setHidden(emptyState, true);
  setHidden(tableWrap, false);
}

function setScanning(scanning) {
  isScanning = scanning;
  if (!scanning) {
    boardCount.classList.remove("scanning");
    return;
  }
  boardCount.classList.add("scanning");
  boardCount.textContent = "Scanning for boards…";
  emptyState.hidden = true;
  if (allBoards.length === 0) tableWrap.hidden = true;
}

// The end of each update, told once: a board that was being updated and no
// longer is has come back on its new firmware (its status read again) or has
// not come back at all (its status failed). The polite status says it; a
// board that did not come back is also named on the notice line.
const IN_PROGRESS = new Set([...UPDATING_STATES, "finished"]);
const updateAnnouncer = $("update-announcer");
let inProgress = new Map(); // key -> the board's name, for boards being updated
const NOT_BACK_NOTICE_MS = 8000;

function announceUpdateEnds(boards) {
  const next = new Map();
  const ends = [];
  for (const b of boards) {
    const key = boardKey(b);
    if (IN_PROGRESS.has(b.update_state)) {
      next.set(key, true);
    } else if (inProgress.has(key) && !b.update_state) {
      const name = boardName(b);
      if (b.enrichment_status === "ok") ends.push([`${name} updated to ${shownText(b.firmware_version)}`, false]);
      else if (b.enrichment_status === "failed") ends.push([`${name} did not come back after its update`, true]);
      else next.set(key, true); // its status is being read: the end is told once it is known
    }
  }
  inProgress = next;
  if (ends.length === 0) return;
  updateAnnouncer.textContent = ends.map(([text]) => text).join(". ");
  const lost = ends.filter(([, failed]) => failed).map(([text]) => text);
  if (lost.length > 0) showToast(lost.join(". "), NOT_BACK_NOTICE_MS);
}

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

function showPushedBoards(event) {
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

function reloadBoards() {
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

// The command answers at once and the lists keep coming while the probes go
// out, so a rescan would flash by unseen: its busy look and the scanning count
// line stay for the probe burst at least.
const RESCAN_SEEN_MS = 600;
let scanHeldUntil = 0;
let scanHoldTimer = null;
let listDuringHold = false;

function holdScanning(ms) {
  scanHeldUntil = performance.now() + ms;
  if (scanHoldTimer !== null) clearTimeout(scanHoldTimer);
  scanHoldTimer = setTimeout(() => {
    scanHoldTimer = null;
    scanHeldUntil = 0;
    // A list that came meanwhile has its say now.
    if (listDuringHold) renderToolbar();
    listDuringHold = false;
  }, ms);
}

function releaseScanning() {
  if (scanHoldTimer !== null) clearTimeout(scanHoldTimer);
  scanHoldTimer = null;
  scanHeldUntil = 0;
}

const scanHeld = () => scanHeldUntil > performance.now();

// The button is enabled again as soon as the command has answered; its busy
// look stays until the probe burst is over, unless a newer rescan took it.
let rescans = 0;

async function rescanNetwork() {
  const started = performance.now();
  const mine = ++rescans;
  setScanning(true);
  holdScanning(RESCAN_SEEN_MS);
  rescanBtn.disabled = true;
  rescanBtn.classList.add("spinning");
  rescanBtn.textContent = "Scanning…";
  let failed = false;
  try {
    await invoke("rescan_network");
  } catch (e) {
    failed = true;
    console.error("Failed to rescan:", e);
    showToast("Rescan failed");
    releaseScanning();
    setScanning(false);
  }
  if (mine !== rescans) return;
  rescanBtn.disabled = false;
  const left = RESCAN_SEEN_MS - (performance.now() - started);
  if (!failed && left > 0) await new Promise((resolve) => setTimeout(resolve, left));
  if (mine !== rescans) return;
  rescanBtn.classList.remove("spinning");
  rescanBtn.textContent = "Rescan";
}

async function openBoard(board) {
  if (!board.ip) return;
  try {
    await invoke("open_board_url", { ip: board.ip });
  } catch (e) {
    console.error("Failed to open board URL:", e);
  }
}

async function copyIp(ip) {
  if (!ip) return;
  try {
    await invoke("copy_to_clipboard", { text: ip });
    showToast("Copied!");
  } catch (e) {
    console.error("Failed to copy IP:", e);
  }
}

async function openWebsite() {
  try {
    await invoke("open_external_url", { url: WEBSITE_URL });
  } catch (e) {
    console.error("Failed to open website:", e);
  }
}

// Dialogs

// The dialog holds the keyboard while it is open: focus starts on the safe
// button, Tab stays inside, Escape cancels, and focus goes back to the control
// that opened it (or to its row when a push has replaced that control).
let modalOpener = null;

function openModal() {
  if (updateModal.hidden) {
    const active = document.activeElement;
    const outside = active && active !== document.body && !updateModal.contains(active);
    modalOpener = outside ? { node: active, inTable: focusInTable() } : null;
  }
  updateModal.hidden = false;
  updateCancelBtn.focus();
}

function giveFocusBack() {
  const opener = modalOpener;
  modalOpener = null;
  if (!opener) return;
  // A control of the table comes back as the table brings back its focus
  // after a push: the same control, else its row's, else "Rescan".
  if (opener.inTable) {
    restoreFocus(opener.inTable);
    return;
  }
  if (opener.node.isConnected) opener.node.focus();
  if (document.activeElement !== opener.node) rescanBtn.focus();
}

function dialogKeydown(e) {
  if (updateModal.hidden) return;
  if (e.key === "Escape") {
    e.preventDefault();
    hideUpdateModal();
    return;
  }
  if (e.key !== "Tab") return;
  const stops = [...updateModal.querySelectorAll("button:not([disabled])")];
  if (stops.length === 0) {
    e.preventDefault();
    return;
  }
  const at = stops.indexOf(document.activeElement);
  const next = e.shiftKey ? (at <= 0 ? stops.length - 1 : at - 1) : (at + 1) % stops.length;
  e.preventDefault();
  stops[next].focus();
}

function showUpdateModal(board) {
  pendingUpdateBoard = board;
  pendingUpdateBoards = null;
  const name = oneLine(board.hostname || board.ip);
  const label = oneLine(board.update_label || "Update");
  updateModalTitle.textContent = "Confirm Update";
  updateModalBody.textContent =
    `Update ${name} (${oneLine(board.ip)})?\n\n` +
    `${label}. The board will be offline for approximately 30 seconds.`;
  updateConfirmBtn.textContent = "Update";
  openModal();
}

function showUpdateAllModal(boards) {
  pendingUpdateBoard = null;
  pendingUpdateBoards = boards;
  const lines = boards.map(
    (b) =>
      `• ${oneLine(b.hostname || b.ip || "Unknown")} (${oneLine(b.ip)}) — ${oneLine(b.update_label)}`,
  );
  updateModalTitle.textContent = "Confirm Update All";
  updateModalBody.textContent =
    `Update ${boards.length} boards?\n\n${lines.join("\n")}\n\n` +
    "Each board will be offline for approximately 30 seconds. Updates run in parallel.";
  updateConfirmBtn.textContent = "Update All";
  openModal();
}

function hideUpdateModal() {
  pendingUpdateBoard = null;
  pendingUpdateBoards = null;
  const wasOpen = !updateModal.hidden;
  updateModal.hidden = true;
  if (wasOpen) giveFocusBack();
}

async function confirmUpdate() {
  if (pendingUpdateBoards && pendingUpdateBoards.length > 0) {
    const ips = pendingUpdateBoards.map((b) => b.ip).filter((ip) => !!ip);
    hideUpdateModal();
    try {
      const count = await whileStarting(ips, () => invoke("start_all_updates", { ips }));
      showToast(`Updating ${count} board${count === 1 ? "" : "s"}…`);
    } catch (e) {
      console.error("Failed to start updates:", e);
      showToast("Update failed");
    }
    return;
  }
  if (pendingUpdateBoard && pendingUpdateBoard.ip) {
    const ip = pendingUpdateBoard.ip;
    hideUpdateModal();
    try {
      await whileStarting([ip], () => invoke("start_update", { ip }));
    } catch (e) {
      console.error("Failed to start update:", e);
      showToast("Update failed");
    }
  }
}

async function updateAll() {
  let boards;
  try {
    boards = await invoke("list_boards");
  } catch (e) {
    console.error("Failed to list boards:", e);
    return;
  }
  const updatable = getUpdatableBoards(Array.isArray(boards) ? boards : []);
  if (updatable.length >= 2) showUpdateAllModal(updatable);
}

// Notice

function showToast(message, ms = TOAST_DURATION_MS) {
  toast.textContent = message;
  toast.hidden = false;
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toast.hidden = true;
    toastTimer = null;
  }, ms);
}

// Version check

function parseVersionParts(version) {
  const text = String(version).trim().replace(/^[vV]/, "");
  return text.split(".").map((piece) => {
    const n = parseInt(piece, 10);
    return Number.isNaN(n) ? 0 : n;
  });
}

function isNewerVersion(latest, current) {
  const a = parseVersionParts(latest);
  const b = parseVersionParts(current);
  const length = Math.max(a.length, b.length);
  for (let i = 0; i < length; i++) {
    const x = a[i] ?? 0;
    const y = b[i] ?? 0;
    if (x !== y) return x > y;
  }
  return false;
}

function showTolvoUpdateAvailable(version, page) {
  const v = String(version).replace(/^[vV]/, "");
  tolvoUpdateTarget = page ? String(page) : TOLVO_DOWNLOAD_PAGE;
  tolvoUpdateLink.textContent = `v${v} available — Download`;
  // The address is only shown as the link's target when it is a web address;
  // the click itself always goes through the backend.
  tolvoUpdateLink.href = /^https?:\/\//i.test(tolvoUpdateTarget) ? tolvoUpdateTarget : "#";
  tolvoUpdateLink.hidden = false;
  footer.classList.add("has-update");
}

async function openTolvoUpdatePage() {
  try {
    await invoke("open_external_url", { url: tolvoUpdateTarget || TOLVO_DOWNLOAD_PAGE });
  } catch (e) {
    console.error("Failed to open Tolvo download page:", e);
  }
}

function scheduleVersionCheck(version) {
  if (!version) return;
  setTimeout(async () => {
    try {
      const latest = await invoke("fetch_latest_release");
      if (latest && latest.version && isNewerVersion(latest.version, version)) {
        showTolvoUpdateAvailable(latest.version, latest.release_page);
      }
    } catch (e) {
      console.error("Version check failed:", e);
    }
  }, VERSION_CHECK_DELAY_MS);
}

// Ctrl+F and "/" go to the filter (the browser's own find cannot reach rows
// that are not in the page); Escape in it clears it.
function wireFilter() {
  filterField.addEventListener("input", applyFilter);
  filterField.addEventListener("keydown", (e) => {
    if (e.key !== "Escape" || filterField.value === "") return;
    e.preventDefault();
    filterField.value = "";
    applyFilter();
  });
  document.addEventListener("keydown", (e) => {
    if (!updateModal.hidden || e.defaultPrevented || e.altKey || e.metaKey) return;
    const ctrlF = e.ctrlKey && !e.shiftKey && e.key.toLowerCase() === "f";
    const slash = e.key === "/" && !e.ctrlKey && !isTextField(e.target);
    if (!ctrlF && !slash) return;
    e.preventDefault();
    filterField.focus();
    filterField.select();
  });
}

function isTextField(node) {
  return node instanceof HTMLInputElement || node instanceof HTMLTextAreaElement || !!node?.isContentEditable;
}

// Start-up

function wireDialog() {
  updateCancelBtn.addEventListener("click", hideUpdateModal);
  updateConfirmBtn.addEventListener("click", confirmUpdate);
  updateModal.addEventListener("click", (e) => {
    if (e.target === updateModal) hideUpdateModal();
  });
  updateModal.querySelector(".modal-dialog").addEventListener("click", (e) => e.stopPropagation());
  document.addEventListener("keydown", dialogKeydown, true);
  hideUpdateModal();
}

function onClick(element, action) {
  element.addEventListener("click", (e) => {
    e.preventDefault();
    action();
  });
}

// The footer's muted line: which discovery source is off and why, the why in
// the backend's words ({"mdns": why or null, "lldp": why or null}); hidden
// while both work.
const DISCOVERY_SOURCES = [
  ["mdns", "mDNS"],
  ["lldp", "LLDP"],
];

function renderDiscoveryHealth(state) {
  const parts = [];
  for (const [key, name] of DISCOVERY_SOURCES) {
    const why = state && typeof state[key] === "string" ? state[key].trim() : "";
    if (why) parts.push(`${name} off: ${why}`);
  }
  discoveryHealth.textContent = parts.join(" · ");
  discoveryHealth.hidden = parts.length === 0;
}

// Listens first, then asks without holding up the start: an event that
// arrives while the answer travels is newer than the answer, which is dropped.
async function watchDiscoveryHealth() {
  let events = 0;
  await shell.listen("discovery-health", (e) => {
    events += 1;
    renderDiscoveryHealth(e.payload);
  });
  const before = events;
  invoke("get_discovery_health").then(
    (state) => {
      if (events === before) renderDiscoveryHealth(state);
    },
    (e) => console.error("Failed to get discovery health:", e),
  );
}

async function init() {
  if (!shell || typeof shell.invoke !== "function" || typeof shell.listen !== "function") {
    console.error("The shell's command and event bridge is not available.");
    return;
  }

  onClick(websiteLink, openWebsite);
  onClick(tolvoUpdateLink, openTolvoUpdatePage);
  onClick(rescanBtn, rescanNetwork);
  onClick(updateAllBtn, updateAll);
  watchViewport();
  wireFilter();

  let version = null;
  try {
    version = await shell.getVersion();
    appVersion.textContent = `v${version}`;
  } catch (e) {
    console.error("Failed to get app version:", e);
  }
  scheduleVersionCheck(version);

  await shell.listen("boards-updated", showPushedBoards);
  await shell.listen("scan-state", (e) => {
    if (e.payload && e.payload.scanning) {
      setScanning(true);
      return;
    }
    setScanning(false);
    reloadBoards().catch(() => {});
  });
  await shell.listen("board-update-progress", () => {
    reloadBoards().catch(() => {});
  });

  await watchDiscoveryHealth();

  try {
    await reloadBoards();
  } catch (e) {
    console.error("Failed to list boards:", e);
  }
}

wireDialog();
init().catch((e) => console.error("Start-up failed:", e));
