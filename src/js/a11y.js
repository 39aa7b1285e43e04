// What assistive technology is told: the names of controls, the progress
// bars' values, the status dots, and the end of each update.
import { $, el, setAttr } from "./dom.js";
import { shownText } from "./text.js";
import { UPDATING_STATES, boardKey, boardName } from "./boards.js";
import { showToast } from "./notice.js";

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
// cannot tell (an indeterminate bar).
export function setProgress(track, pct, reconnecting, name) {
  const indeterminate = pct === 0 && !reconnecting;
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

// The end of each update, told once: a board that was being updated and no
// longer is has come back on its new firmware (its status read again) or has
// not come back at all (its status failed). The polite status says it; a
// board that did not come back is also named on the notice line.
const IN_PROGRESS = new Set([...UPDATING_STATES, "finished"]);
const updateAnnouncer = $("update-announcer");
let inProgress = new Map(); // key -> the board's name, for boards being updated
const NOT_BACK_NOTICE_MS = 8000;

export function announceUpdateEnds(boards) {
  const next = new Map();
  const ends = [];
  for (const b of boards) {
    const key = boardKey(b);
    if (IN_PROGRESS.has(b.update_state)) {
      next.set(key, true);
    } else if (inProgress.has(key) && !b.update_state) {
      const name = boardName(b);
      if (b.enrichment_status === "ok") ends.push([`${name} updated to ${shownText(b.firmware_version)}`, false]);
      else if (b.enrichment_status === "failed") ends.push([`${name} did not come back after its update`, true]);
      else next.set(key, true); // its status is being read: the end is told once it is known
    }
  }
  inProgress = next;
  if (ends.length === 0) return;
  updateAnnouncer.textContent = ends.map(([text]) => text).join(". ");
  const lost = ends.filter(([, failed]) => failed).map(([text]) => text);
  if (lost.length > 0) showToast(lost.join(". "), NOT_BACK_NOTICE_MS);
}
