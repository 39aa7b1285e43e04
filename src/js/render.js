// The rows and their cells. Each cell is described by two functions: its view, the few values
// it shows, computed from the board; and its build, which makes the cell from
// that view. A push compares each cell's view with the one on screen and
// rebuilds only the cells whose view changed, so the table always equals a
// fresh build of the latest list while unchanged nodes (and the focus, text
// selection or pressed button inside them) stay as they are. A cell may also
// have a patch that changes its nodes in place; the firmware cell uses one so
// that the progress bar's width eases from one report to the next. Click
// handlers read the row's current board, never the one the cell was built for.
import { el, muted, setAttr, setClass, setText } from "./dom.js";
import { shownText } from "./text.js";
import { boardKey, boardName, isLive, isUpdating, rowKind, updatePercent } from "./boards.js";
import { copyIp, openBoard } from "./actions.js";
import { progressLabel, setProgress, statusDot, updateButtonName } from "./a11y.js";
import { isSelected, toggleBoard } from "./selection.js";
import { cancelQueued, outcomeOf, queuedText } from "./fleet.js";

// What an update button opens: the dialogs sit above the table, so the
// page's entry hands it in.
let offerUpdate = () => {};

export function onUpdateOffer(show) {
  offerUpdate = show;
}

// What a row's details button opens (handed in like the update offer).
let showDetailsOf = () => {};

export function onDetailsAsked(show) {
  showDetailsOf = show;
}

const SVG_NS = "http://www.w3.org/2000/svg";

// The 16 px root of a row's icons, hidden from screen readers (the button names itself).
function iconSvg() {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 16 16");
  svg.setAttribute("width", "16");
  svg.setAttribute("height", "16");
  svg.setAttribute("aria-hidden", "true");
  return svg;
}

function detailsIcon() {
  const svg = iconSvg();
  const circle = document.createElementNS(SVG_NS, "circle");
  for (const [k, v] of [["cx", "8"], ["cy", "8"], ["r", "6.5"], ["fill", "none"], ["stroke", "currentColor"], ["stroke-width", "1.3"]]) {
    circle.setAttribute(k, v);
  }
  const stem = document.createElementNS(SVG_NS, "path");
  stem.setAttribute("d", "M8 7v4.5M8 4.6v0.2");
  stem.setAttribute("stroke", "currentColor");
  stem.setAttribute("stroke-width", "1.6");
  stem.setAttribute("stroke-linecap", "round");
  svg.append(circle, stem);
  return svg;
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
  const svg = iconSvg();
  const squares = [
    ["5.5", "5.5"],
    ["2", "2"],
  ];
  for (const [x, y] of squares) {
    const r = document.createElementNS(SVG_NS, "rect");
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

function selectView(board) {
  return [isSelected(board), boardName(board)];
}

// The row's box: its name says which board it picks.
function buildSelectCell([on, name], row) {
  const td = el("td", "select-cell");
  const box = el("input", "row-select");
  box.type = "checkbox";
  box.checked = on;
  box.setAttribute("aria-label", `Select ${name}`);
  box.addEventListener("click", (e) => toggleBoard(row.board, box.checked, e.shiftKey));
  td.appendChild(box);
  return td;
}

// The box stays the node it is (and keeps the focus) when its board's name
// or selection changes.
function patchSelectCell(td, before, [on, name]) {
  const box = td.firstChild;
  if (box.checked !== on) box.checked = on;
  setAttr(box, "aria-label", `Select ${name}`);
  return true;
}

function nameView(board) {
  return [boardName(board), board.mac_clash ? `Same MAC as ${shownText(board.mac_clash)}` : ""];
}

// The name is the row's header: a screen reader says which board a cell
// belongs to.
function buildNameCell([name, clash], row) {
  const th = el("th", "name-cell");
  th.scope = "row";
  th.appendChild(actionLink(name, () => openBoard(row.board)));
  const more = el("button", "btn-details");
  more.type = "button";
  more.title = "Details";
  more.setAttribute("aria-label", `Details of ${name}`);
  more.appendChild(detailsIcon());
  more.addEventListener("click", (e) => {
    e.preventDefault();
    showDetailsOf(boardKey(row.board));
  });
  th.appendChild(more);
  // Another address answers for this board's MAC: on the same line.
  if (clash) {
    th.classList.add("has-clash");
    th.append(" ", el("span", "mac-clash", clash));
  }
  return th;
}

function typeView(board) {
  return [shownText(board.board_type) || "—"];
}

function buildTypeCell([type]) {
  return el("td", "type-cell", type);
}

// One of: ["factory"]; ["queued", version, place, name];
// ["progress", version, percent, reconnecting, name, reported];
// ["offer", version, outcome ok, outcome text, label, name];
// ["version", version, outcome ok, outcome text].
function firmwareView(board) {
  const kind = rowKind(board);
  if (kind === "factory") return ["factory"];
  const version = shownText(board.firmware_version) || "—";
  if (kind === "queued") return ["queued", version, queuedText(board), boardName(board)];
  if (kind === "progress") {
    const reconnecting = board.update_state === "reconnecting";
    const p = board.update_progress;
    const reported = !!p && p.total > 0;
    return ["progress", version, updatePercent(board), reconnecting, boardName(board), reported];
  }
  const outcome = outcomeOf(board);
  const ended = outcome ? [outcome.ok, shownText(outcome.text)] : [null, null];
  if (kind.startsWith("offer")) return ["offer", version, ...ended, shownText(board.update_label), boardName(board)];
  return ["version", version, ...ended];
}

// How the board's last update ended, on one line under its version.
function outcomeLine(ok, text) {
  const line = el("div", ok ? "update-outcome outcome-ok" : "update-outcome outcome-failed", text);
  line.title = text;
  return line;
}

function setBar(bar, pct, reconnecting) {
  const indeterminate = pct === 0 && !reconnecting;
  setClass(bar, "indeterminate", indeterminate);
  const width = indeterminate ? "" : `${pct}%`;
  if (bar.style.width !== width) bar.style.width = width;
  if (!width && bar.hasAttribute("style")) bar.removeAttribute("style");
}

function buildFirmwareCell(view, row) {
  const td = el("td", "firmware-cell");
  const [kind, version] = view;
  if (kind === "factory") {
    td.appendChild(el("span", "badge-awaiting", "Awaiting setup"));
    return td;
  }
  td.appendChild(el("span", "firmware-version", version));
  if (kind === "queued") {
    const [, , place, name] = view;
    const line = el("div", "update-queued");
    line.appendChild(el("span", "update-queued-place", place));
    const cancel = el("button", "btn-cancel-queued", "Cancel");
    cancel.type = "button";
    cancel.setAttribute("aria-label", `Cancel update of ${name}`);
    cancel.addEventListener("click", () => {
      if (row.board.ip) cancelQueued([row.board.ip]);
    });
    line.appendChild(cancel);
    td.appendChild(line);
  } else if (kind === "progress") {
    const [, , pct, reconnecting, name, reported] = view;
    const track = el("div", "update-progress");
    const bar = el("div", "update-progress-bar");
    setBar(bar, pct, reconnecting);
    track.appendChild(bar);
    setProgress(track, pct, reconnecting, name, reported);
    td.appendChild(track);
    // The progress bar speaks this text itself; read once, not twice.
    const caption = el("div", "update-progress-label", progressLabel(pct, reconnecting));
    caption.setAttribute("aria-hidden", "true");
    td.appendChild(caption);
  } else if (kind === "offer") {
    const [, , ok, text, label, name] = view;
    if (text !== null) td.appendChild(outcomeLine(ok, text));
    const btn = el("button", "btn-update-inline", label);
    btn.type = "button";
    btn.setAttribute("aria-label", updateButtonName(label, name));
    btn.addEventListener("click", () => offerUpdate(row.board));
    td.appendChild(btn);
  } else if (view[3] !== null) {
    td.appendChild(outcomeLine(view[2], view[3]));
  }
  return td;
}

// From one progress report to the next the bar stays the same node, so that
// its width change is eased instead of jumping.
function patchFirmwareCell(td, before, after) {
  if (before[0] !== "progress" || after[0] !== "progress") return false;
  const [, version, pct, reconnecting, name, reported] = after;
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
  setProgress(td.querySelector(".update-progress"), pct, reconnecting, name, reported);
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

// One of: ["pending"]; ["receiving", rate text]; ["idle"]; ["unknown"]. A
// board that is not live shows no last values as if they were current.
function dataView(board) {
  if (board.enrichment_status === "pending" || !isLive(board)) return ["unknown"];
  if (board.receiving_data === true) {
    const rate = typeof board.frame_rate === "number" ? `${Math.round(board.frame_rate)} fps` : "Active";
    return ["receiving", rate];
  }
  if (board.receiving_data === false) return ["idle"];
  return ["unknown"];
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
  if (board.enrichment_status === "failed") return ["unreachable"];
  if (!isLive(board)) return ["unknown"];
  if (board.uptime) return ["text", board.uptime];
  if (board.enrichment_status === "pending") return ["scanning"];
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

// The seven columns, in table order.
const CELLS = [
  { view: selectView, build: buildSelectCell, patch: patchSelectCell },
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

// A row on screen: its board (the latest one given), its element, and the view
// each of its cells shows.
export function buildRow(board, index) {
  const row = { board, tr: el("tr"), views: [] };
  row.tr.dataset.key = boardKey(board);
  row.tr.setAttribute("aria-rowindex", String(index + 2));
  if (isUpdating(board)) row.tr.classList.add("row-updating");
  if (isSelected(board)) row.tr.classList.add("row-selected");
  for (const cell of CELLS) {
    const view = cell.view(board);
    row.views.push(view);
    row.tr.appendChild(cell.build(view, row));
  }
  return row;
}

export function updateRow(row, board, index) {
  row.board = board;
  setAttr(row.tr, "data-key", boardKey(board));
  setAttr(row.tr, "aria-rowindex", String(index + 2));
  setClass(row.tr, "row-updating", isUpdating(board));
  setClass(row.tr, "row-selected", isSelected(board));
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
