// What assistive technology is told: the names of controls, the progress
// bars' values, the status dots, and the end of each update.
import { el, setAttr } from "./dom.js";
import { shownText } from "./text.js";
import { UPDATING_STATES, boardKey, boardName } from "./boards.js";
import { announce, showToast } from "./notice.js";

// What the update button says to a screen reader: which board it updates
// ("Update lab-2 to 2.5.0" for the label "Update to 2.5.0").
export function updateButtonName(label, name) {
  const to = /^Update to (.+)$/.exec(label);
  return to ? `Update ${name} to ${to[1]}` : `${label} for ${name}`;
}

export function progressLabel(pct, reconnecting) {
  if (reconnecting) return "Reconnecting…";
  return pct > 0 ? `Updating… ${pct}%` : "Updating…";
}

// The track is what assistive technology sees: a progress bar from 0 to 100
// with the visible label as its spoken value; no value at all while it
// cannot tell (an indeterminate bar, or no report yet).
export function setProgress(track, pct, reconnecting, name, reported) {
  const indeterminate = !reported || (pct === 0 && !reconnecting);
  setAttr(track, "role", "progressbar");
  setAttr(track, "aria-label", `Firmware update of ${name}`);
  // The value attributes come and go together, last: a patched bar keeps the
  // attribute order of a new one.
  for (const attr of ["aria-valuemin", "aria-valuemax", "aria-valuetext", "aria-valuenow"]) {
    setAttr(track, attr, null);
  }
  if (indeterminate) return;
  setAttr(track, "aria-valuemin", "0");
  setAttr(track, "aria-valuemax", "100");
  setAttr(track, "aria-valuetext", progressLabel(pct, reconnecting));
  setAttr(track, "aria-valuenow", String(Math.min(pct, 100)));
}

// A dot whose label says what the text beside it does not; a dot that says
// the same ("Idle" beside "Idle") is left out of what is read.
export function statusDot(kind, label) {
  const dot = el("span", `status-dot ${kind}`);
  if (label) {
    dot.setAttribute("role", "img");
    dot.setAttribute("aria-label", label);
  } else {
    dot.setAttribute("aria-hidden", "true");
  }
  return dot;
}

// The end of each update, told once. Where the backend records outcomes, a
// board whose outcome is newer than the one last seen has ended its update
// (the first list of a page names no ends: they happened before it). Else a
// board that was being updated and no longer is has come back on its new
// firmware (its status read again) or has not come back at all (its status
// failed). The live region says each round; the notice line shows it too
// while the window has the focus, and shows a board that did not come back
// whatever the focus.
const IN_PROGRESS = new Set([...UPDATING_STATES, "finished"]);
let inProgress = new Map(); // key -> true, for boards being updated
let lastList = null; // the list seen last, null before the first
const NOT_BACK_NOTICE_MS = 8000;
const ENDS_NOTICE_MS = 4000;

const lowerFirst = (text) => text.charAt(0).toLowerCase() + text.slice(1);

function outcomeEnd(b, name) {
  const o = b.update_outcome;
  return [`${name} ${lowerFirst(shownText(o.text))}`, o.kind !== "updated"];
}

function stateEnd(b, name, next, key) {
  if (b.enrichment_status === "ok") return [`${name} updated to ${shownText(b.firmware_version)}`, false];
  if (b.enrichment_status === "failed") return [`${name} did not come back`, true];
  next.set(key, true); // its status is being read: the end is told once it is known
  return null;
}

const endTime = (o) => (o && typeof o === "object" && typeof o.text === "string" ? o.ended_at : null);

// Key -> when its last outcome ended (or null), for the boards of a list
// that carry an outcome.
function endTimes(boards) {
  const at = new Map();
  for (const b of boards) if (b.update_outcome !== undefined) at.set(boardKey(b), endTime(b.update_outcome));
  return at;
}

export function announceUpdateEnds(boards) {
  const next = new Map();
  const ends = [];
  // Only a board with an end time can have ended: the last list's times are
  // looked up once one is met, not kept for every list of thousands.
  let endedAt = null;
  for (const b of boards) {
    const o = b.update_outcome;
    if (o !== undefined) {
      const at = endTime(o);
      if (at === null || at === undefined || lastList === null) continue;
      if (endedAt === null) endedAt = endTimes(lastList);
      const before = endedAt.get(boardKey(b));
      if (before !== undefined && at !== before) ends.push(outcomeEnd(b, boardName(b)));
      continue;
    }
    if (IN_PROGRESS.has(b.update_state)) {
      next.set(boardKey(b), true);
    } else if (inProgress.size > 0 && !b.update_state) {
      const key = boardKey(b);
      if (!inProgress.has(key)) continue;
      const end = stateEnd(b, boardName(b), next, key);
      if (end) ends.push(end);
    }
  }
  inProgress = next;
  lastList = boards;
  if (ends.length === 0) return;
  announce(ends.map(([text]) => text).join(". "));
  const lost = ends.filter(([, failed]) => failed).map(([text]) => text);
  if (document.hasFocus()) {
    showToast(endsNotice(ends), lost.length > 0 ? NOT_BACK_NOTICE_MS : ENDS_NOTICE_MS, false);
  } else if (lost.length > 0) {
    showToast(lost.join(". "), NOT_BACK_NOTICE_MS, false);
  }
}

// One end in its own words; several: the boards updated counted ("3 boards
// updated"), the others named.
function endsNotice(ends) {
  if (ends.length === 1) return ends[0][0];
  const updated = ends.filter(([, failed]) => !failed);
  const parts = [];
  if (updated.length === 1) parts.push(updated[0][0]);
  else if (updated.length > 1) parts.push(`${updated.length} boards updated`);
  for (const [text, failed] of ends) if (failed) parts.push(text);
  return parts.join(". ");
}
