// Which boards the user has picked, by board key: kept across pushes, the
// filter and the order rows are shown in; a board that leaves the list leaves
// the selection. The rows' boxes, the head box and the keys change it.
import { $, setAttr, updateModal } from "./dom.js";
import { boardKey } from "./boards.js";

const selected = new Set();

// A board's key: its hardware address, which stays when its IP changes; two
// rows that answer for one MAC (each names the other's address) are two.
function boardKeyOf(board) {
  return board.mac_clash ? `${boardKey(board)}@${board.ip ?? ""}` : boardKey(board);
}
let anchorKey = null; // the row last toggled, where a Shift+click range starts

// What the selection needs from the table: the boards shown now (in the order
// shown) and a way to show the selection's change.
let shownBoards = () => [];
let changed = () => {};

export function isSelected(board) {
  return selected.has(boardKeyOf(board));
}

export function selectedCount() {
  return selected.size;
}

// The selected boards of a list, in its order.
export function selectedOf(boards) {
  return selected.size === 0 ? [] : boards.filter((b) => selected.has(boardKeyOf(b)));
}

// Keys no longer listed leave the selection.
export function keepListed(boards) {
  if (selected.size === 0) return;
  const listed = new Set(boards.map(boardKeyOf));
  for (const key of selected) if (!listed.has(key)) selected.delete(key);
  if (anchorKey !== null && !listed.has(anchorKey)) anchorKey = null;
}

function setAll(boards, on) {
  for (const b of boards) {
    const key = boardKeyOf(b);
    if (on) selected.add(key);
    else selected.delete(key);
  }
}

// A row's box was clicked (or toggled by Space); with Shift, every shown row
// from the last toggled one to this one takes the box's new state.
export function toggleBoard(board, on, extend) {
  const key = boardKeyOf(board);
  const shown = shownBoards();
  const from = extend && anchorKey !== null ? shown.findIndex((b) => boardKeyOf(b) === anchorKey) : -1;
  const to = shown.findIndex((b) => boardKeyOf(b) === key);
  if (from >= 0 && to >= 0) setAll(shown.slice(Math.min(from, to), Math.max(from, to) + 1), on);
  else setAll([board], on);
  anchorKey = key;
  changed();
}

export function selectShown(on) {
  setAll(shownBoards(), on);
  changed();
}

export function clearSelection() {
  if (selected.size === 0) return;
  selected.clear();
  anchorKey = null;
  changed();
}

// The head box: checked when every shown row is, mixed when some are.
const selectAllBox = $("select-all");

export function showSelectAll() {
  const shown = shownBoards();
  let on = 0;
  if (selected.size > 0) for (const b of shown) if (selected.has(boardKeyOf(b))) on++;
  const all = shown.length > 0 && on === shown.length;
  if (selectAllBox.checked !== all) selectAllBox.checked = all;
  const mixed = on > 0 && !all;
  if (selectAllBox.indeterminate !== mixed) selectAllBox.indeterminate = mixed;
  setAttr(selectAllBox, "aria-checked", mixed ? "mixed" : null);
}

function isTextField(node) {
  return node instanceof HTMLInputElement
    ? !["checkbox", "radio", "button", "submit", "reset"].includes(node.type)
    : node instanceof HTMLTextAreaElement || !!node?.isContentEditable;
}

// Ctrl+A selects every shown row (in a text field it stays the field's own);
// Escape clears the selection, unless a dialog or the filter takes it.
export function wireSelection(shown, onChange) {
  shownBoards = shown;
  changed = onChange;
  selectAllBox.addEventListener("change", () => selectShown(selectAllBox.checked));
  document.addEventListener("keydown", (e) => {
    if (!updateModal.hidden || e.defaultPrevented || e.altKey || e.metaKey) return;
    if (isTextField(e.target)) return;
    if (e.ctrlKey && !e.shiftKey && e.key.toLowerCase() === "a") {
      e.preventDefault();
      selectShown(true);
    } else if (e.key === "Escape" && !e.ctrlKey && selected.size > 0) {
      e.preventDefault();
      clearSelection();
    }
  });
}
