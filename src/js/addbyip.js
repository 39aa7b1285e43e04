// "Add by IP": a board that broadcast and mDNS do not reach, named by its
// address. The backend checks the address and reads the board; the dialog
// stays open with the reason when no board answers.
import { $ } from "./dom.js";
import { invoke } from "./bridge.js";
import { showToast } from "./notice.js";
import { makeModal } from "./modal.js";

const overlay = $("add-ip-modal");
const field = $("add-ip-field");
const error = $("add-ip-error");
const confirmBtn = $("add-ip-confirm-btn");
let busy = false;

const modal = makeModal(overlay, () => {
  error.textContent = "";
});

function open() {
  field.value = "";
  error.textContent = "";
  modal.open(field);
}

async function add(e) {
  e.preventDefault();
  const ip = field.value.trim();
  if (busy) return;
  if (!/^\d{1,3}(\.\d{1,3}){3}$/.test(ip)) {
    error.textContent = "Enter an IPv4 address such as 10.1.2.3";
    field.focus();
    return;
  }
  busy = true;
  confirmBtn.disabled = true;
  error.textContent = "";
  confirmBtn.textContent = "Checking…";
  try {
    await invoke("add_board_by_ip", { ip });
    modal.close();
    showToast(`Added the board at ${ip}`);
  } catch (err) {
    // The page says it in its own words; the backend's are for the console.
    console.error("Failed to add a board by IP:", err);
    const refused = String(err).startsWith("Not a board address");
    error.textContent = refused ? `${ip} is not an address a board may have` : `No Corvanel board answers at ${ip}`;
    field.focus();
  } finally {
    busy = false;
    confirmBtn.disabled = false;
    confirmBtn.textContent = "Add";
  }
}

export function wireAddByIp() {
  $("add-ip-btn").addEventListener("click", open);
  $("add-ip-cancel-btn").addEventListener("click", () => modal.close());
  $("add-ip-form").addEventListener("submit", add);
}
