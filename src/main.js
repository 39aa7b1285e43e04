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

// Board texts shown in the dialog stay on their own line.
function oneLine(text) {
  return String(text ?? "").replace(/[\r\n\v\f\u0085\u2028\u2029]+/g, " ");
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
function actionLink(text, action) {
  const a = el("a", "board-link", text);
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
  return board.hostname || board.ip || "Unknown";
}

function nameView(board) {
  return [boardName(board)];
}

function buildNameCell([name], row) {
  const td = el("td", "name-cell");
  td.appendChild(actionLink(name, () => openBoard(row.board)));
  return td;
}

function typeView(board) {
  return [board.board_type || "—"];
}

function buildTypeCell([type]) {
  return el("td", "type-cell", type);
}

// One of: ["factory"]; ["progress", version, percent, reconnecting, name];
// ["offer", version, label]; ["version", version].
function firmwareView(board) {
  if (board.firmware_version === "factory") return ["factory"];
  const version = board.firmware_version || "—";
  if (isUpdating(board)) {
    const reconnecting = board.update_state === "reconnecting";
    return ["progress", version, updatePercent(board), reconnecting, boardName(board)];
  }
  if (board.update_available === true && board.update_label) {
    return ["offer", version, board.update_label];
  }
  return ["version", version];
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
// with the visible label as its spoken value; no value while it cannot tell.
function setProgress(track, pct, reconnecting, name) {
  const indeterminate = pct === 0 && !reconnecting;
  setAttr(track, "role", "progressbar");
  setAttr(track, "aria-label", `Firmware update of ${name}`);
  setAttr(track, "aria-valuemin", "0");
  setAttr(track, "aria-valuemax", "100");
  setAttr(track, "aria-valuetext", progressLabel(pct, reconnecting));
  // Last, since it comes and goes: a patched bar keeps the attribute order
  // of a new one.
  setAttr(track, "aria-valuenow", indeterminate ? null : String(Math.min(pct, 100)));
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
    const btn = el("button", "btn-update-inline", view[2]);
    btn.type = "button";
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
  setBar(td.querySelector(".update-progress-bar"), pct, reconnecting);
  setProgress(td.querySelector(".update-progress"), pct, reconnecting, name);
  setText(td.querySelector(".update-progress-label"), progressLabel(pct, reconnecting));
  return true;
}

function ipView(board) {
  return [board.ip || "—"];
}

function buildIpCell([ip], row) {
  const td = el("td", "ip-cell");
  td.appendChild(actionLink(ip, () => openBoard(row.board)));
  const copy = el("button", "btn-copy");
  copy.type = "button";
  copy.title = "Copy IP";
  copy.setAttribute("aria-label", "Copy IP");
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

function statusDot(kind, label) {
  const dot = el("span", `status-dot ${kind}`);
  dot.setAttribute("role", "img");
  dot.setAttribute("aria-label", label);
  return dot;
}

function buildDataCell([kind, rate]) {
  const td = el("td", "data-cell");
  if (kind === "receiving") {
    td.appendChild(statusDot("receiving", "Receiving data"));
    td.appendChild(document.createTextNode(rate));
  } else if (kind === "idle") {
    td.appendChild(statusDot("idle", "Idle"));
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
  if (kind === "text") td.textContent = uptime;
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
function buildRow(board) {
  const row = { board, tr: el("tr"), views: [] };
  if (isUpdating(board)) row.tr.classList.add("row-updating");
  for (const cell of CELLS) {
    const view = cell.view(board);
    row.views.push(view);
    row.tr.appendChild(cell.build(view, row));
  }
  return row;
}

function updateRow(row, board) {
  row.board = board;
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

// Brings the table body to the list: rows of boards no longer listed go, new
// ones come, reused rows are brought up to date and moved only where the order
// changed (the rows of the longest run still in order stay put).
function reconcileRows(boards) {
  const matched = matchRows(rows, boards);
  const focus = focusInTable();
  const selection = selectionInTable();
  const oldIndex = new Map(rows.map((r, i) => [r, i]));
  const kept = new Set(matched);
  for (const row of rows) if (!kept.has(row)) row.tr.remove();

  const next = boards.map((board, i) => {
    const row = matched[i];
    if (!row) return buildRow(board);
    updateRow(row, board);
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

function renderBoards(list) {
  const boards = Array.isArray(list) ? list : [];
  reconcileRows(boards);

  const updatable = getUpdatableBoards(boards).length;
  setHidden(updateAllBtn, updatable < 2);
  setText(updateAllBtn, `Update All (${updatable})`);

  if (boards.length > 0) {
    isScanning = false;
    boardCount.classList.remove("scanning");
  }
  if (isScanning && boards.length === 0) {
    setText(boardCount, "Scanning for boards…");
    boardCount.classList.add("scanning");
    setHidden(emptyState, true);
    setHidden(tableWrap, true);
    return;
  }
  if (boards.length === 0) {
    setText(boardCount, "No boards found");
    setHidden(emptyState, false);
    setHidden(tableWrap, true);
    return;
  }
  setText(boardCount, formatCount(boards.length));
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
  if (tableBody.rows.length === 0) tableWrap.hidden = true;
}

// Every list the table takes counts; an answer to "list_boards" is shown only
// when no other list was shown since the call was made, so it never replaces
// a newer push.
let listsShown = 0;

function showBoards(list) {
  listsShown++;
  renderBoards(list);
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

async function rescanNetwork() {
  setScanning(true);
  rescanBtn.disabled = true;
  rescanBtn.classList.add("spinning");
  rescanBtn.textContent = "Scanning…";
  try {
    await invoke("rescan_network");
  } catch (e) {
    console.error("Failed to rescan:", e);
    showToast("Rescan failed");
    setScanning(false);
  } finally {
    rescanBtn.disabled = false;
    rescanBtn.classList.remove("spinning");
    rescanBtn.textContent = "Rescan";
  }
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

function showToast(message) {
  toast.textContent = message;
  toast.hidden = false;
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toast.hidden = true;
    toastTimer = null;
  }, TOAST_DURATION_MS);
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

  let version = null;
  try {
    version = await shell.getVersion();
    appVersion.textContent = `v${version}`;
  } catch (e) {
    console.error("Failed to get app version:", e);
  }
  scheduleVersionCheck(version);

  await shell.listen("boards-updated", (e) => showBoards(e.payload ?? []));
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
