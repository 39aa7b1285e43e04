// A dialog over the page that holds the keyboard while it is open: focus goes
// in, Tab stays inside, Escape and a click beside the box close it, and the
// focus goes back to the control that opened it (or "Rescan" when that is
// gone).
import { rescanBtn } from "./dom.js";

const FOCUSABLE = "button:not([disabled]), input:not([disabled]), [tabindex='0']";

export function anyModalOpen() {
  return document.querySelector(".modal-overlay:not([hidden])") !== null;
}

export function makeModal(overlay, onClose) {
  let opener = null;

  function close() {
    if (overlay.hidden) return;
    overlay.hidden = true;
    onClose();
    const back = opener;
    opener = null;
    if (back && back.isConnected) back.focus();
    if (!back || document.activeElement !== back) rescanBtn.focus();
  }

  function open(first) {
    if (overlay.hidden) {
      const active = document.activeElement;
      opener = active && active !== document.body && !overlay.contains(active) ? active : null;
    }
    overlay.hidden = false;
    (first || overlay.querySelector(FOCUSABLE)).focus();
  }

  document.addEventListener(
    "keydown",
    (e) => {
      if (overlay.hidden) return;
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        close();
        return;
      }
      if (e.key !== "Tab") return;
      const stops = [...overlay.querySelectorAll(FOCUSABLE)];
      e.preventDefault();
      if (stops.length === 0) return;
      const at = stops.indexOf(document.activeElement);
      const next = e.shiftKey ? (at <= 0 ? stops.length - 1 : at - 1) : (at + 1) % stops.length;
      stops[next].focus();
    },
    true,
  );
  overlay.addEventListener("click", (e) => {
    if (e.target === overlay) close();
  });
  return { open, close, isOpen: () => !overlay.hidden };
}
