// "Copy List": the boards the table lists (all of them, in the order shown,
// not only the rows in view) as tab-separated text for a spreadsheet.
import { invoke } from "./bridge.js";
import { showToast } from "./notice.js";
import { listed } from "./viewport.js";

const HEADER = [
  "Name",
  "Type",
  "Firmware",
  "Offered update",
  "IP",
  "MAC",
  "Data",
  "FPS",
  "Up time (s)",
  "Status",
  "Last outcome",
];

// One field as a spreadsheet may read it: tabs and line breaks inside would
// start another cell or row, and a leading =, +, - or @ would make a formula
// of it, so those get a quote in front. Board texts come from the network.
export function tsvField(value) {
  const text = String(value ?? "").replace(/[\t\r\n\v\f\u0085\u2028\u2029]+/g, " ");
  return /^[=+\-@]/.test(text) ? `'${text}` : text;
}

// A MAC-based key (twelve hex digits) as the address it is.
function macOf(board) {
  const id = String(board.id ?? "");
  if (!/^[0-9a-f]{12}$/i.test(id)) return "";
  return id.toLowerCase().match(/../g).join(":");
}

function dataText(board) {
  if (board.enrichment_status === "pending") return "";
  if (board.receiving_data === true) return "Receiving";
  if (board.receiving_data === false) return "Idle";
  return "";
}

function statusText(board) {
  if (board.update_state) return String(board.update_state);
  if (board.live === false) return "Unreachable";
  if (board.enrichment_status === "failed") return "Unreachable";
  if (board.enrichment_status === "pending") return "Reading";
  return "OK";
}

function outcomeText(board) {
  const o = board.update_outcome;
  return o && typeof o === "object" ? o.text : "";
}

export function boardRow(board) {
  const fps = typeof board.frame_rate === "number" ? String(Math.round(board.frame_rate * 100) / 100) : "";
  return [
    board.hostname || board.ip || "Unknown",
    board.board_type,
    board.firmware_version,
    board.update_available === true ? board.update_label : "",
    board.ip,
    macOf(board),
    dataText(board),
    board.receiving_data === true ? fps : "",
    typeof board.uptime_seconds === "number" ? String(board.uptime_seconds) : "",
    statusText(board),
    outcomeText(board),
  ];
}

export function listText(boards) {
  const lines = [HEADER, ...boards.map(boardRow)].map((fields) => fields.map(tsvField).join("\t"));
  return `${lines.join("\n")}\n`;
}

export async function copyList() {
  const boards = listed;
  try {
    await invoke("copy_to_clipboard", { text: listText(boards) });
    showToast(boards.length === 1 ? "Copied 1 board" : `Copied ${boards.length} boards`);
  } catch (e) {
    console.error("Failed to copy the list:", e);
    showToast("Copy failed");
  }
}
