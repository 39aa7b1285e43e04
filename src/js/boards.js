// What a board record means for the page: whether it is being updated, what
// it offers, its name and key.
import { shownText } from "./text.js";

export const UPDATING_STATES = new Set(["starting", "started", "updating", "reconnecting"]);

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

// What the firmware cell holds, which alone decides the row's height.
export function rowKind(board) {
  if (board.firmware_version === "factory") return "factory";
  if (isUpdating(board)) return "progress";
  if (board.update_available === true && board.update_label) return "offer";
  return "version";
}

export function boardKey(board) {
  return String(board.id || board.ip || "");
}
