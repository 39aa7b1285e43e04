// What the page's links and copy buttons ask of the backend.
import { invoke } from "./bridge.js";
import { showToast } from "./notice.js";

const WEBSITE_URL = "https://www.corvanel.com/";

export async function openBoard(board) {
  if (!board.ip) return;
  try {
    await invoke("open_board_url", { ip: board.ip });
  } catch (e) {
    console.error("Failed to open board URL:", e);
  }
}

export async function copyIp(ip) {
  if (!ip) return;
  try {
    await invoke("copy_to_clipboard", { text: ip });
    showToast("Copied!");
  } catch (e) {
    console.error("Failed to copy IP:", e);
  }
}

export async function openWebsite() {
  try {
    await invoke("open_external_url", { url: WEBSITE_URL });
  } catch (e) {
    console.error("Failed to open website:", e);
  }
}
