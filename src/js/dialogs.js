// The confirmation dialogs of an update and of Update All, and what their
// confirmation starts.
import { rescanBtn, updateCancelBtn, updateConfirmBtn, updateModal, updateModalBody, updateModalTitle } from "./dom.js";
import { oneLine } from "./text.js";
import { invoke } from "./bridge.js";
import { getUpdatableBoards, startsInFlight } from "./boards.js";
import { showToast } from "./notice.js";
import { selectedOf } from "./selection.js";
import { MAX_RUNNING_UPDATES } from "./fleet.js";
import { focusInTable, restoreFocus } from "./reconcile.js";
import { reloadBoards } from "./events.js";
import { redrawBoards } from "./table.js";
import { filterText, matchesFilter } from "./filter.js";

let pendingUpdateBoard = null;
let pendingUpdateBoards = null;

// Marks the addresses as starting until the command answers, then shows the
// latest list. The rows read as starting from the confirmation on, not from
// the next list.
async function whileStarting(ips, command) {
  for (const ip of ips) startsInFlight.add(ip);
  redrawBoards();
  reloadBoards().catch(() => {});
  try {
    return await command();
  } finally {
    for (const ip of ips) startsInFlight.delete(ip);
    reloadBoards().catch(() => {});
  }
}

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
  }
}

// Tab and Shift+Tab go round the controls of whichever modal dialog is open,
// never to the page behind it.
const FOCUSABLE = "button, [href], input, select, textarea, [tabindex]:not([tabindex='-1'])";

function openDialog() {
  for (const d of document.querySelectorAll("[aria-modal='true']")) if (d.getClientRects().length > 0) return d;
  return null;
}

// Shift+Tab comes as the key "Unidentified" (GTK's ISO_Left_Tab) with the
// Tab key's code.
const isTab = (e) => e.key === "Tab" || e.code === "Tab";

function trapTab(e) {
  if (!isTab(e) || e.altKey || e.ctrlKey || e.metaKey) return;
  const dialog = openDialog();
  if (!dialog) return;
  e.preventDefault();
  const stops = [...dialog.querySelectorAll(FOCUSABLE)].filter(
    (n) => !n.disabled && n.getClientRects().length > 0,
  );
  if (stops.length === 0) return;
  const at = stops.indexOf(document.activeElement);
  const next = e.shiftKey ? (at <= 0 ? stops.length - 1 : at - 1) : (at + 1) % stops.length;
  stops[next].focus();
}

export function showUpdateModal(board) {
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

// The dialog of a list of boards: "Update All", or the selected ones. More
// boards than run at once wait their turn in the backend's queue, which the
// last sentence says.
function showUpdateAllModal(boards, action = "Update All") {
  pendingUpdateBoard = null;
  pendingUpdateBoards = boards;
  const lines = boards.map(
    (b) =>
      `• ${oneLine(b.hostname || b.ip || "Unknown")} (${oneLine(b.ip)}) — ${oneLine(b.update_label)}`,
  );
  const queued = boards.length > MAX_RUNNING_UPDATES;
  updateModalTitle.textContent = `Confirm ${action}`;
  updateModalBody.textContent =
    `Update ${boards.length} board${boards.length === 1 ? "" : "s"}?\n\n${lines.join("\n")}\n\n` +
    "Each board will be offline for approximately 30 seconds. " +
    (queued ? `At most ${MAX_RUNNING_UPDATES} run at once; the others wait their turn.` : "Updates run in parallel.");
  updateConfirmBtn.textContent = action;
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

export async function updateAll() {
  let boards;
  try {
    boards = await invoke("list_boards");
  } catch (e) {
    console.error("Failed to list boards:", e);
    return;
  }
  const fresh = Array.isArray(boards) ? boards : [];
  // While a filter is set, Update All is about the boards it shows.
  const updatable = getUpdatableBoards(filterText ? fresh.filter(matchesFilter) : fresh);
  if (updatable.length >= 2) showUpdateAllModal(updatable);
}

// The selected boards that can be updated, from a fresh list as for Update
// All; one is enough.
export async function updateSelected() {
  let boards;
  try {
    boards = await invoke("list_boards");
  } catch (e) {
    console.error("Failed to list boards:", e);
    return;
  }
  const updatable = selectedOf(getUpdatableBoards(Array.isArray(boards) ? boards : []));
  if (updatable.length >= 1) showUpdateAllModal(updatable, "Update Selected");
}

export function wireDialog() {
  updateCancelBtn.addEventListener("click", hideUpdateModal);
  updateConfirmBtn.addEventListener("click", confirmUpdate);
  updateModal.addEventListener("click", (e) => {
    if (e.target === updateModal) hideUpdateModal();
  });
  updateModal.querySelector(".modal-dialog").addEventListener("click", (e) => e.stopPropagation());
  document.addEventListener("keydown", dialogKeydown, true);
  document.addEventListener("keydown", trapTab, true);
  hideUpdateModal();
}
