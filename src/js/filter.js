import { $, el, setHidden, updateModal } from "./dom.js";
import { anyModalOpen } from "./modal.js";

// The filter: a board is listed when its name, address, type or firmware
// holds what the field holds, whatever the case.
const filterField = $("board-filter");
export let filterText = "";

// Takes what the field holds; whether that changed.
export function readFilter() {
  const text = filterField.value.trim().toLowerCase();
  if (text === filterText) return false;
  filterText = text;
  return true;
}

// When the filter hides every row, the table says so, with the text as typed.
const filterEmpty = $("filter-empty");
let emptyFor = null;

export function showFilterEmpty(on) {
  const typed = on ? filterField.value.trim() : null;
  setHidden(filterEmpty, !on);
  if (typed === emptyFor) return;
  emptyFor = typed;
  filterEmpty.replaceChildren();
  if (on) filterEmpty.append("No board matches “", el("bdi", null, typed), "”");
}

export function matchesFilter(board) {
  for (const text of [board.hostname, board.ip, board.board_type, board.firmware_version]) {
    if (typeof text === "string" && text.toLowerCase().includes(filterText)) return true;
  }
  return false;
}

// Ctrl+F and "/" go to the filter (the browser's own find cannot reach rows
// that are not in the page); Escape in it clears it. applyFilter shows what the
// field holds now.
export function wireFilter(applyFilter) {
  filterField.addEventListener("input", applyFilter);
  filterField.addEventListener("keydown", (e) => {
    if (e.key !== "Escape" || filterField.value === "") return;
    e.preventDefault();
    filterField.value = "";
    applyFilter();
  });
  document.addEventListener("keydown", (e) => {
    if (!updateModal.hidden || anyModalOpen() || e.defaultPrevented || e.altKey || e.metaKey) return;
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
