// The check for a newer Tolvo, a while after start-up, and its footer link.
import { footer, tolvoUpdateLink } from "./dom.js";
import { invoke } from "./bridge.js";

const VERSION_CHECK_DELAY_MS = 20000;

const TOLVO_DOWNLOAD_PAGE = "https://www.corvanel.com/en/fun-stuff/corvanel-tolvo";

let tolvoUpdateTarget = "";

function parseVersionParts(version) {
  const text = String(version).trim().replace(/^[vV]/, "");
  return text.split(".").map((piece) => {
    const n = parseInt(piece, 10);
    return Number.isNaN(n) ? 0 : n;
  });
}

function isNewerVersion(latest, current) {
  const a = parseVersionParts(latest);
  const b = parseVersionParts(current);
  const length = Math.max(a.length, b.length);
  for (let i = 0; i < length; i++) {
    const x = a[i] ?? 0;
    const y = b[i] ?? 0;
    if (x !== y) return x > y;
  }
  return false;
}

function showTolvoUpdateAvailable(version, page) {
  const v = String(version).replace(/^[vV]/, "");
  tolvoUpdateTarget = page ? String(page) : TOLVO_DOWNLOAD_PAGE;
  tolvoUpdateLink.textContent = `v${v} available — Download`;
  // The address is only shown as the link's target when it is a web address;
  // the click itself always goes through the backend.
  tolvoUpdateLink.href = /^https?:\/\//i.test(tolvoUpdateTarget) ? tolvoUpdateTarget : "#";
  tolvoUpdateLink.hidden = false;
  footer.classList.add("has-update");
}

export async function openTolvoUpdatePage() {
  try {
    await invoke("open_external_url", { url: tolvoUpdateTarget || TOLVO_DOWNLOAD_PAGE });
  } catch (e) {
    console.error("Failed to open Tolvo download page:", e);
  }
}

export function scheduleVersionCheck(version) {
  if (!version) return;
  setTimeout(async () => {
    try {
      const latest = await invoke("fetch_latest_release");
      if (latest && latest.version && isNewerVersion(latest.version, version)) {
        showTolvoUpdateAvailable(latest.version, latest.release_page);
      }
    } catch (e) {
      console.error("Version check failed:", e);
    }
  }, VERSION_CHECK_DELAY_MS);
}
