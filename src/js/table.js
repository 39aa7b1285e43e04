// The list on screen: the table's rows from the latest list (or the filter's
// matches), the count line, the empty notice, the scanning look and Rescan.
import { $, boardCount, emptyState, rescanBtn, setHidden, setText, tableWrap, updateAllBtn } from "./dom.js";
import { invoke } from "./bridge.js";
import { getUpdatableBoards } from "./boards.js";
import { announce, showToast } from "./notice.js";
import { announceUpdateEnds } from "./a11y.js";
import { listRows, listed, scrollToTop } from "./viewport.js";
import { filterText, matchesFilter, readFilter, showFilterEmpty } from "./filter.js";
import { keepListed, selectedCount, selectedOf, showSelectAll } from "./selection.js";
import { renderFleetToolbar } from "./fleet.js";
import { sortOrder } from "./sort.js";

let isScanning = true;
const updateSelectedBtn = $("update-selected-btn");

function formatCount(n) {
  return n === 1 ? "1 Board found!" : `${n} Boards found!`;
}

let allBoards = []; // the latest list, in the backend's order

export function applyFilter() {
  if (!readFilter()) return;
  // The matches are shown from the first.
  scrollToTop();
  renderBoards(allBoards);
}

// The same list again, in the order the sort now asks for.
export function applySort() {
  renderBoards(allBoards);
}

let updatableCount = 0;
let selectedUpdatable = 0;

export function renderBoards(list) {
  const boards = Array.isArray(list) ? list : [];
  allBoards = boards;
  announceUpdateEnds(boards);
  keepListed(boards);
  const shown = filterText ? boards.filter(matchesFilter) : boards;
  listRows(shown, sortOrder(shown));
  const updatable = getUpdatableBoards(boards);
  // While a filter is set, Update All is about the boards it shows.
  updatableCount = filterText ? getUpdatableBoards(shown).length : updatable.length;
  selectedUpdatable = selectedOf(updatable).length;
  renderFleetToolbar(boards);
  showSelectAll();
  renderToolbar();
}

// The rows after the selection changed: their boxes, the head box and the
// toolbar.
export function showSelection() {
  renderBoards(allBoards);
}

// The list on screen again, after what its rows read besides the list changed.
export function redrawBoards() {
  renderBoards(allBoards);
}

// The count line, the empty notice and whether the table shows, from the
// list on screen and the scanning state.
export function renderToolbar() {
  const boards = allBoards;
  const updatable = updatableCount;
  showFilterEmpty(filterText !== "" && boards.length > 0 && listed.length === 0);
  setHidden(updateAllBtn, updatable < 2);
  setText(updateAllBtn, `Update All (${updatable})`);
  setHidden(updateSelectedBtn, selectedUpdatable < 1);
  setText(updateSelectedBtn, `Update Selected (${selectedUpdatable})`);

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
  const picked = selectedCount();
  const count = filterText ? `${listed.length} of ${boards.length} boards` : formatCount(boards.length);
  setText(boardCount, picked > 0 ? `${count}, ${picked} selected` : count);
  setHidden(emptyState, true);
  setHidden(tableWrap, false);
}

// A rescan the user asked for is told when its scan ends.
let rescanAsked = false;

export function setScanning(scanning) {
  isScanning = scanning;
  if (!scanning) {
    boardCount.classList.remove("scanning");
    if (rescanAsked) {
      rescanAsked = false;
      const n = allBoards.length;
      announce(`Rescan done: ${n === 1 ? "1 board" : `${n} boards`} found`);
    }
    return;
  }
  boardCount.classList.add("scanning");
  boardCount.textContent = "Scanning for boards…";
  emptyState.hidden = true;
  if (allBoards.length === 0) tableWrap.hidden = true;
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

export async function rescanNetwork() {
  const started = performance.now();
  const mine = ++rescans;
  setScanning(true);
  rescanAsked = true;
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
    rescanAsked = false;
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

// Rescan is as wide at rest as with "Scanning…" in it, so that nothing
// beside it moves when a rescan starts.
export function holdRescanWidth() {
  const text = rescanBtn.textContent;
  rescanBtn.style.minWidth = "";
  rescanBtn.textContent = "Scanning…";
  const busy = rescanBtn.getBoundingClientRect().width;
  rescanBtn.textContent = text;
  if (busy > 0) rescanBtn.style.minWidth = `${Math.ceil(busy)}px`;
}
