// Which discovery source is off, on the footer's muted line.
import { discoveryHealth, el } from "./dom.js";
import { invoke, shell } from "./bridge.js";

// The footer's muted line: which discovery source is off and why, the why in
// the backend's words ({"mdns": why or null, "lldp": why or null,
// "board_list": a line or null}); hidden while all is well.
const DISCOVERY_SOURCES = [
  ["mdns", "mDNS"],
  ["lldp", "LLDP"],
];

function renderDiscoveryHealth(state) {
  const parts = [];
  for (const [key, name] of DISCOVERY_SOURCES) {
    const why = state && typeof state[key] === "string" ? state[key].trim() : "";
    if (why) parts.push(`${name} off: ${why}`);
  }
  // A full board list: the backend's line as it is.
  const full = state && typeof state.board_list === "string" ? state.board_list.trim() : "";
  if (full) parts.push(full);
  showWithCommands(parts.join(" · "));
  discoveryHealth.hidden = parts.length === 0;
}

// A command the line gives to copy ("sudo adduser $USER corvanel-tolvo")
// breaks only before or after it, never inside.
const COMMAND = /sudo [^,;()]+[^,;()\s]/g;

function showWithCommands(text) {
  discoveryHealth.textContent = "";
  let at = 0;
  for (const m of text.matchAll(COMMAND)) {
    if (m.index > at) discoveryHealth.appendChild(document.createTextNode(text.slice(at, m.index)));
    discoveryHealth.appendChild(el("span", "health-command", m[0]));
    at = m.index + m[0].length;
  }
  if (at < text.length) discoveryHealth.appendChild(document.createTextNode(text.slice(at)));
}

// Listens first, then asks without holding up the start: an event that
// arrives while the answer travels is newer than the answer, which is dropped.
export async function watchDiscoveryHealth() {
  let events = 0;
  await shell.listen("discovery-health", (e) => {
    events += 1;
    renderDiscoveryHealth(e.payload);
  });
  const before = events;
  invoke("get_discovery_health").then(
    (state) => {
      if (events === before) renderDiscoveryHealth(state);
    },
    (e) => console.error("Failed to get discovery health:", e),
  );
}
