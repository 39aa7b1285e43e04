// The notice line: a short message that goes away by itself.
import { toast } from "./dom.js";

const TOAST_DURATION_MS = 1500;

let toastTimer = null;

export function showToast(message, ms = TOAST_DURATION_MS) {
  toast.textContent = message;
  toast.hidden = false;
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toast.hidden = true;
    toastTimer = null;
  }, ms);
}
