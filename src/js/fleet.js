// Updates across the fleet: the backend's queue (a board waits its turn in
// the "queued" state), the outcome each update ended with, the toolbar's
// summary of both, and what the user can do about them: cancel boards still
// waiting, retry the failed ones.
import { $, setHidden, setText } from "./dom.js";
import { invoke } from "./bridge.js";
import { isUpdating } from "./boards.js";
import { showToast } from "./notice.js";

// At most this many boards are between start and end at once (the backend's
// limit; the dialog says so when more are confirmed).
export const MAX_RUNNING_UPDATES = 8;

export function isQueued(board) {
  return board.update_state === "queued";
}

// 1 -> "1st", 2 -> "2nd", 11 -> "11th", 23 -> "23rd".
export function ordinal(n) {
  const tens = n % 100;
  const suffix = tens >= 11 && tens <= 13 ? "th" : ["th", "st", "nd", "rd"][n % 10] || "th";
  return `${n}${suffix}`;
}

export function queuedText(board) {
  const at = board.queue_position;
  return Number.isInteger(at) && at > 0 ? `Queued, ${ordinal(at)}` : "Queued";
}

// The outcome of the board's last update, or null: {ok, text} where text
// carries the local time it ended ("Updated to 2.5.0 · 14:02").
export function outcomeOf(board) {
  const o = board.update_outcome;
  if (!o || typeof o !== "object" || typeof o.text !== "string" || !o.text) return null;
  const ok = o.kind === "updated";
  const at = typeof o.ended_at === "number" ? new Date(o.ended_at) : null;
  const time = at && !isNaN(at) ? ` · ${clock(at)}` : "";
  return { ok, kind: String(o.kind), text: o.text + time };
}

function clock(date) {
  const two = (n) => String(n).padStart(2, "0");
  return `${two(date.getHours())}:${two(date.getMinutes())}`;
}

// A board whose last update failed, and that can be queued again.
export function isFailed(board) {
  const o = board.update_outcome;
  return !!o && typeof o === "object" && typeof o.kind === "string" && o.kind !== "updated" && !isUpdating(board);
}

// What the summary counts, in its order: a board counts once, by what it is
// doing now, else by how its last update ended.
const SUMMARY_PARTS = [
  ["updated", (n) => `${n} updated`],
  ["unchanged", (n) => `${n} still on the old firmware`],
  ["lost", (n) => `${n} did not come back`],
  ["start", (n) => `${n} failed to start`],
  ["queued", (n) => `${n} queued`],
  ["updating", (n) => `${n} updating`],
];

export function fleetSummary(boards) {
  const counts = new Map();
  const add = (part) => counts.set(part, (counts.get(part) || 0) + 1);
  let any = false;
  for (const b of boards) {
    if (isQueued(b)) {
      add("queued");
      any = true;
    } else if (isUpdating(b)) {
      add("updating");
    } else if (b.update_outcome && typeof b.update_outcome === "object") {
      const kind = b.update_outcome.kind;
      add(kind === "updated" || kind === "unchanged" || kind === "lost" ? kind : "start");
      any = true;
    }
  }
  // Updates running by themselves (one board's button) need no summary.
  if (!any) return "";
  return SUMMARY_PARTS.filter(([part]) => counts.has(part))
    .map(([part, text]) => text(counts.get(part)))
    .join(" · ");
}

const fleetBar = $("fleet-bar");
const summaryLine = $("fleet-summary");
const cancelQueuedBtn = $("cancel-queued-btn");
const retryFailedBtn = $("retry-failed-btn");

let queuedIps = [];
let failedCount = 0;

// The toolbar's line of its own: the summary, "Cancel Queued (N)" and "Retry
// Failed (N)".
export function renderFleetToolbar(boards) {
  queuedIps = boards.filter((b) => isQueued(b) && b.ip).map((b) => b.ip);
  failedCount = boards.filter(isFailed).length;
  const summary = fleetSummary(boards);
  setText(summaryLine, summary);
  setHidden(fleetBar, summary === "" && queuedIps.length === 0 && failedCount === 0);
  setText(cancelQueuedBtn, `Cancel Queued (${queuedIps.length})`);
  setHidden(cancelQueuedBtn, queuedIps.length === 0);
  setText(retryFailedBtn, `Retry Failed (${failedCount})`);
  setHidden(retryFailedBtn, failedCount === 0);
}

export async function cancelQueued(ips) {
  if (ips.length === 0) return;
  try {
    await invoke("cancel_queued", { ips });
  } catch (e) {
    console.error("Failed to cancel queued updates:", e);
    showToast("Cancel failed");
  }
}

// The user confirmed these updates once already: no dialog again.
async function retryFailed() {
  if (failedCount === 0) return;
  try {
    const count = await invoke("retry_failed", {});
    showToast(`Updating ${count} board${count === 1 ? "" : "s"}…`);
  } catch (e) {
    console.error("Failed to retry updates:", e);
    showToast("Update failed");
  }
}

export function wireFleet(reload) {
  cancelQueuedBtn.addEventListener("click", () => cancelQueued(queuedIps).then(reload));
  retryFailedBtn.addEventListener("click", () => retryFailed().then(reload));
}
