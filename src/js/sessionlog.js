// The session log: what happened since the program started, as the backend
// keeps it (at most its last 2 000 entries), in a panel under the table that
// is closed at start and opened from the footer (so that, closed, it takes no
// room from the table). Entries are not announced one by one: the list is not
// a live region.
import { $, el } from "./dom.js";
import { invoke, shell } from "./bridge.js";
import { showToast } from "./notice.js";
import { clockTime } from "./details.js";

const MAX_ENTRIES = 2000;
const panel = $("session-log");
const toggle = $("session-log-toggle");
const listNode = $("session-log-list");
let entries = [];

function entryNode(entry) {
  const li = el("li");
  const time = el("time", "session-log-time", clockTime(entry.at));
  if (typeof entry.at === "number") time.dateTime = new Date(entry.at).toISOString();
  li.append(time, " ", el("bdi", "session-log-text", String(entry.text ?? "")));
  return li;
}

function valid(list) {
  return (Array.isArray(list) ? list : []).filter((e) => e && typeof e === "object");
}

// Only the open panel holds nodes; a closed one costs nothing per entry.
function show() {
  if (panel.hidden) return;
  const f = document.createDocumentFragment();
  for (const entry of entries) f.appendChild(entryNode(entry));
  listNode.replaceChildren(f);
}

function add(list) {
  const fresh = valid(list);
  if (fresh.length === 0) return;
  entries = entries.concat(fresh);
  const over = entries.length - MAX_ENTRIES;
  if (over > 0) entries = entries.slice(over);
  if (panel.hidden) return;
  const atEnd = listNode.scrollTop + listNode.clientHeight >= listNode.scrollHeight - 2;
  for (const entry of fresh) listNode.appendChild(entryNode(entry));
  while (listNode.childNodes.length > entries.length) listNode.firstChild.remove();
  if (atEnd) listNode.scrollTop = listNode.scrollHeight;
}

function setOpen(open) {
  panel.hidden = !open;
  toggle.setAttribute("aria-expanded", String(open));
  if (!open) {
    listNode.replaceChildren();
    return;
  }
  show();
  listNode.scrollTop = listNode.scrollHeight;
}

export function sessionLogText() {
  return entries.map((e) => `${clockTime(e.at)}\t${String(e.text ?? "").replace(/[\t\r\n]+/g, " ")}`).join("\n");
}

async function copyLog() {
  try {
    await invoke("copy_to_clipboard", { text: `${sessionLogText()}\n` });
    showToast("Copied!");
  } catch (e) {
    console.error("Failed to copy the session log:", e);
    showToast("Copy failed");
  }
}

// Listens first, then asks: what came while the answer travelled is kept
// after it, and what the answer already holds is not added twice.
export async function watchSessionLog() {
  toggle.addEventListener("click", () => setOpen(panel.hidden));
  $("session-log-copy").addEventListener("click", copyLog);
  const early = [];
  let loaded = false;
  await shell.listen("session-log", (e) => {
    if (loaded) add(e.payload);
    else early.push(...valid(e.payload));
  });
  try {
    entries = valid(await invoke("get_session_log")).slice(-MAX_ENTRIES);
  } catch (e) {
    console.error("Failed to get the session log:", e);
  }
  loaded = true;
  const last = entries.length ? entries[entries.length - 1].at : -Infinity;
  add(early.filter((e) => !(e.at <= last && entries.some((x) => x.at === e.at && x.text === e.text))));
  show();
}
