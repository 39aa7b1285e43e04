// A board's details: everything the backend holds for one board, in a dialog
// that follows the board live until it is closed. Board texts are untrusted:
// each is text only, isolated, with its deceptive characters shown.
import { $, el } from "./dom.js";
import { invoke, shell } from "./bridge.js";
import { shownText } from "./text.js";
import { makeModal } from "./modal.js";

const overlay = $("details-modal");
const title = $("details-title");
const list = $("details-list");
const gone = $("details-gone");

let shownKey = null; // the board the dialog is about, while open
let asking = false;
let askAgain = false;

const modal = makeModal(overlay, () => {
  shownKey = null;
});

const pad = (n) => String(n).padStart(2, "0");

// A moment (ms since the epoch) as the local clock showed it: 14:03:07.
export function clockTime(ms) {
  if (typeof ms !== "number" || !Number.isFinite(ms)) return "—";
  const d = new Date(ms);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// An up time to the minute: "3 d 4 h 12 min"; under a minute, in seconds.
export function exactUptime(seconds) {
  if (typeof seconds !== "number" || seconds < 0) return "—";
  if (seconds < 60) return `${Math.floor(seconds)} s`;
  const days = Math.floor(seconds / 86400);
  const hours = Math.floor((seconds % 86400) / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  const parts = [];
  if (days) parts.push(`${days} d`);
  if (days || hours) parts.push(`${hours} h`);
  parts.push(`${minutes} min`);
  return parts.join(" ");
}

const SOURCE_NAMES = { presence: "Presence", mdns: "mDNS", lldp: "LLDP", address: "Address" };

function updateKind(board, details) {
  if (board.update_available !== true) return "None";
  if (board.is_system_update !== true) return "Firmware update";
  const differs = Array.isArray(details.system_differs) ? details.system_differs : [];
  return differs.length ? `System update (${differs.join(", ")} differ)` : "System update";
}

function frameRate(board) {
  if (typeof board.frame_rate !== "number") return "—";
  return `${Math.round(board.frame_rate * 100) / 100} fps${board.receiving_data === true ? "" : " (idle)"}`;
}

function lastRead(details) {
  const r = details.last_read;
  if (!r || typeof r !== "object") return "—";
  return `${r.ok ? "Answered" : "No answer"} at ${clockTime(r.at)}`;
}

function outcome(board) {
  const o = board.update_outcome;
  if (!o || typeof o !== "object") return "—";
  return `${o.text} at ${clockTime(o.ended_at)}`;
}

// The rows of the list: a label and one or more values (board texts among them).
function fields(details) {
  const b = details.board && typeof details.board === "object" ? details.board : {};
  const addresses = (Array.isArray(details.addresses) ? details.addresses : []).map(
    (a) => `${a.ip} (${a.interface}${a.connected === false ? ", not connected" : ""})`,
  );
  const sources = (Array.isArray(details.sources) ? details.sources : []).map(
    (s) => `${SOURCE_NAMES[s.source] || s.source}, last seen ${clockTime(s.last_seen)}`,
  );
  return [
    ["Name", [b.hostname || b.ip || "Unknown"]],
    ["Key", [details.key]],
    ["MAC", [details.mac || "—"]],
    ["Board type", [b.board_type || "—"]],
    ["Firmware", [b.firmware_version || "—"]],
    ["Offered version", [b.update_available === true ? b.available_firmware || b.update_label : "—"]],
    ["Update kind", [updateKind(b, details)]],
    ["IP", [b.ip || "—"]],
    ["Reported addresses", addresses.length ? addresses : ["—"]],
    ["Found by", sources.length ? sources : ["—"]],
    ["Last seen", [clockTime(details.last_seen)]],
    ["Last read", [lastRead(details)]],
    ["Up time", [exactUptime(b.uptime_seconds)]],
    ["Frame rate", [frameRate(b)]],
    ["Update", [b.update_state ? String(b.update_state) : "—"]],
    ["Last update outcome", [outcome(b)]],
  ];
}

function render(details) {
  const b = details.board && typeof details.board === "object" ? details.board : {};
  title.replaceChildren("Details of ", el("bdi", null, shownText(b.hostname || b.ip || "Unknown")));
  const next = document.createDocumentFragment();
  for (const [label, values] of fields(details)) {
    next.appendChild(el("dt", null, label));
    for (const value of values) {
      const dd = el("dd");
      dd.appendChild(el("bdi", null, shownText(value)));
      next.appendChild(dd);
    }
  }
  // A selection inside the list would be lost with its nodes: while the user
  // selects text to copy, the refresh waits.
  const sel = document.getSelection();
  if (sel && !sel.isCollapsed && list.contains(sel.anchorNode)) return;
  list.replaceChildren(next);
}

// Asks for the details again; one request at a time, the latest wish last.
async function refresh() {
  if (shownKey === null) return;
  if (asking) {
    askAgain = true;
    return;
  }
  asking = true;
  try {
    do {
      askAgain = false;
      const key = shownKey;
      let details = null;
      try {
        details = await invoke("get_board_details", { id: key });
      } catch (e) {
        details = null;
      }
      if (key !== shownKey) continue;
      gone.hidden = details !== null;
      if (details) render(details);
    } while (askAgain && shownKey !== null);
  } finally {
    asking = false;
  }
}

export async function showDetails(key) {
  shownKey = key;
  gone.hidden = true;
  list.replaceChildren();
  title.textContent = "Details";
  modal.open($("details-close-btn"));
  await refresh();
}

export function wireDetails() {
  $("details-close-btn").addEventListener("click", () => modal.close());
  shell.listen("boards-updated", () => refresh());
}
