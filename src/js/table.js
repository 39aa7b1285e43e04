// The list on screen: the table's rows from the latest list (or the filter's
// matches), the count line, the empty notice, the scanning look and Rescan.
import { boardCount, emptyState, rescanBtn, setHidden, setText, tableWrap, updateAllBtn } from "./dom.js";
import { invoke } from "./bridge.js";
import { getUpdatableBoards } from "./boards.js";
import { showToast } from "./notice.js";
import { announceUpdateEnds } from "./a11y.js";
import { listRows, listed, scrollToTop } from "./viewport.js";
import { filterText, matchesFilter, readFilter } from "./filter.js";

let isScanning = true;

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

let updatableCount = 0;

export function renderBoards(list) {
  const boards = Array.isArray(list) ? list : [];
  allBoards = boards;
  announceUpdateEnds(boards);
  listRows(filterText ? boards.filter(matchesFilter) : boards);
  updatableCount = getUpdatableBoards(boards).length;
  renderToolbar();
}

// The count line, the empty notice and whether the table shows, from the
// list on screen and the scanning state.
export function renderToolbar() {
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

export function setScanning(scanning) {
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
