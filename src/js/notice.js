// The notice line: a short message that goes away by itself; and what a
// screen reader is told, each message a new element in the live region (an
// accessibility bridge tells newly inserted nodes, not a changed text).
import { $, el, toast } from "./dom.js";

const TOAST_DURATION_MS = 1500;

let toastTimer = null;

// The notice line is seen; what it says is heard through announce(), unless
// the caller tells it in its own words.
export function showToast(message, ms = TOAST_DURATION_MS, heard = true) {
  toast.textContent = message;
  toast.hidden = false;
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toast.hidden = true;
    toastTimer = null;
  }, ms);
  if (heard) announce(message);
}

// The last few stay in the region (a reader's review of recent messages);
// older ones go, which is not announced.
const announcer = $("update-announcer");
const KEPT_ANNOUNCEMENTS = 5;

export function announce(text) {
  announcer.appendChild(el("p", null, text));
  while (announcer.childElementCount > KEPT_ANNOUNCEMENTS) announcer.firstElementChild.remove();
}
