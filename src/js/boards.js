// What a board record means for the page: whether it is being updated, what
// it offers, its name and key.
import { shownText } from "./text.js";

// "queued": waiting in the backend's update queue for a free slot.
export const UPDATING_STATES = new Set(["queued", "starting", "started", "updating", "reconnecting"]);

// Addresses whose start command has not answered yet: not offered again.
export const startsInFlight = new Set();

function isStarting(board) {
  return !!board.ip && startsInFlight.has(board.ip);
}

// From the confirmation on, a row reads as being updated: while its start is
// on its way, and at "finished", the moment between the board's last report
// and the wait for it to restart.
export function isUpdating(board) {
  return (
    UPDATING_STATES.has(board.update_state) || board.update_state === "finished" || isStarting(board)
  );
}

export function getUpdatableBoards(boards) {
  return boards.filter((b) => b.update_available === true && !!b.update_label && !isUpdating(b));
}

// progress ÷ total × 100 to the nearest whole number, an exact half up, in
// integers (23 of 40 is 58, which floating point makes 57); at most 100.
export function updatePercent(board) {
  const p = board.update_progress;
  if (!p || !(p.total > 0)) return 0;
  const pct = (BigInt(p.progress) * 200n + BigInt(p.total)) / (BigInt(p.total) * 2n);
  return pct > 100n ? 100 : Number(pct);
}

export function boardName(board) {
  return shownText(board.hostname || board.ip || "Unknown");
}

// What the firmware cell holds, which alone decides the row's height: a
// board waiting in the queue, one being updated, or its version with its
// offer and the line of how its last update ended, each where it has one.
export function rowKind(board) {
  if (board.firmware_version === "factory") return "factory";
  if (board.update_state === "queued") return "queued";
  if (isUpdating(board)) return "progress";
  const outcome = board.update_outcome && typeof board.update_outcome.text === "string" && board.update_outcome.text;
  const kind = board.update_available === true && board.update_label ? "offer" : "version";
  return outcome ? `${kind}-outcome` : kind;
}

// Whether the board's live cells (data, up time) tell what is true now: not
// while it is down for an update, given up, or its last read failed.
export function isLive(board) {
  if (board.live === false) return false;
  return board.update_state !== "reconnecting" && board.enrichment_status !== "failed";
}

export function boardKey(board) {
  return String(board.id || board.ip || "");
}
