// The board table page. It holds no data of its own: it renders the board list
// the backend sends and calls backend commands for the user's actions. Board
// data is untrusted and reaches the DOM as text only.

const VERSION_CHECK_DELAY_MS = 20000;
const TOAST_DURATION_MS = 1500;
const WEBSITE_URL = "https://www.corvanel.com/";
const TOLVO_DOWNLOAD_PAGE = "https://www.corvanel.com/en/fun-stuff/corvanel-tolvo";
const UPDATING_STATES = new Set(["starting", "started", "updating", "reconnecting"]);

const shell = window.__TOLVO__;

const $ = (id) => document.getElementById(id);
const boardCount = $("board-count");
const updateAllBtn = $("update-all-btn");
const rescanBtn = $("rescan-btn");
const emptyState = $("empty-state");
const tableWrap = $("table-wrap");
const tableBody = $("board-table-body");
const appVersion = $("app-version");
const tolvoUpdateLink = $("tolvo-update-link");
const websiteLink = $("website-link");
const footer = document.querySelector(".app-footer");
const updateModal = $("update-modal");
const updateModalTitle = $("update-modal-title");
const updateModalBody = $("update-modal-body");
const updateCancelBtn = $("update-cancel-btn");
const updateConfirmBtn = $("update-confirm-btn");
const toast = $("toast");

let isScanning = true;
let pendingUpdateBoard = null;
let pendingUpdateBoards = null;
let toastTimer = null;
let tolvoUpdateTarget = "";
// Addresses whose start command has not answered yet: not offered again.
const startsInFlight = new Set();

function invoke(cmd, args) {
  return shell.invoke(cmd, args);
}

function isStarting(board) {
  return !!board.ip && startsInFlight.has(board.ip);
}

// From the confirmation on, a row reads as being updated: while its start is
// on its way, and at "finished", the moment between the board's last report
// and the wait for it to restart.
function isUpdating(board) {
  return (
    UPDATING_STATES.has(board.update_state) || board.update_state === "finished" || isStarting(board)
  );
}

function getUpdatableBoards(boards) {
  return boards.filter((b) => b.update_available === true && !!b.update_label && !isUpdating(b));
}

// Marks the addresses as starting until the command answers, then shows the
// latest list.
async function whileStarting(ips, command) {
  for (const ip of ips) startsInFlight.add(ip);
  reloadBoards().catch(() => {});
  try {
    return await command();
  } finally {
    for (const ip of ips) startsInFlight.delete(ip);
    reloadBoards().catch(() => {});
  }
}

// Board texts shown in the dialog stay on their own line.
function oneLine(text) {
  return String(text ?? "").replace(/[\r\n\v\f\u0085\u2028\u2029]+/g, " ");
}

function formatCount(n) {
  return n === 1 ? "1 Board found!" : `${n} Boards found!`;
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function muted(text) {
  return el("span", "uptime-muted", text);
}

// A link that never navigates the page; the click runs the action instead.
function actionLink(text, onClick) {
  const a = el("a", "board-link", text);
  a.title = text;
  a.href = "#";
  a.addEventListener("click", (e) => {
    e.preventDefault();
    onClick();
  });
  return a;
}

function copyIcon() {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 16 16");
  svg.setAttribute("width", "16");
  svg.setAttribute("height", "16");
  svg.setAttribute("aria-hidden", "true");
  const squares = [
    ["5.5", "5.5"],
    ["2", "2"],
  ];
  for (const [x, y] of squares) {
    const r = document.createElementNS(ns, "rect");
    r.setAttribute("x", x);
    r.setAttribute("y", y);
    r.setAttribute("width", "8.5");
    r.setAttribute("height", "8.5");
    r.setAttribute("rx", "1.5");
    r.setAttribute("fill", "none");
    r.setAttribute("stroke", "currentColor");
    r.setAttribute("stroke-width", "1.3");
    svg.appendChild(r);
  }
  return svg;
}

// progress ÷ total × 100 to the nearest whole number, an exact half up, in
// integers (23 of 40 is 58, which floating point makes 57); at most 100.
function updatePercent(board) {
  const p = board.update_progress;
  if (!p || !(p.total > 0)) return 0;
  const pct = (BigInt(p.progress) * 200n + BigInt(p.total)) / (BigInt(p.total) * 2n);
  return pct > 100n ? 100 : Number(pct);
}

function firmwareCell(board) {
  const td = el("td", "firmware-cell");
  if (board.firmware_version === "factory") {
    td.appendChild(el("span", "badge-awaiting", "Awaiting setup"));
    return td;
  }
  td.appendChild(el("span", "firmware-version", board.firmware_version || "—"));
  if (isUpdating(board)) {
    const pct = updatePercent(board);
    const reconnecting = board.update_state === "reconnecting";
    const track = el("div", "update-progress");
    const bar = el("div", "update-progress-bar");
    if (pct === 0 && !reconnecting) {
      bar.classList.add("indeterminate");
    } else {
      bar.style.width = `${pct}%`;
    }
    track.appendChild(bar);
    td.appendChild(track);
    let label = "Updating…";
    if (reconnecting) label = "Reconnecting…";
    else if (pct > 0) label = `Updating… ${pct}%`;
    td.appendChild(el("div", "update-progress-label", label));
  } else if (board.update_available === true && board.update_label) {
    const btn = el("button", "btn-update-inline", board.update_label);
    btn.type = "button";
    btn.addEventListener("click", () => showUpdateModal(board));
    td.appendChild(btn);
  }
  return td;
}

function ipCell(board) {
  const td = el("td", "ip-cell");
  td.appendChild(actionLink(board.ip || "—", () => openBoard(board)));
  const copy = el("button", "btn-copy");
  copy.type = "button";
  copy.title = "Copy IP";
  copy.setAttribute("aria-label", "Copy IP");
  copy.appendChild(copyIcon());
  copy.addEventListener("click", (e) => {
    e.preventDefault();
    e.stopPropagation();
    copyIp(board.ip);
  });
  td.appendChild(copy);
  return td;
}

function dataCell(board) {
  const td = el("td", "data-cell");
  if (board.enrichment_status === "pending") {
    td.appendChild(muted("—"));
  } else if (board.receiving_data === true) {
    const dot = el("span", "status-dot receiving");
    dot.setAttribute("role", "img");
    dot.setAttribute("aria-label", "Receiving data");
    td.appendChild(dot);
    const rate = typeof board.frame_rate === "number" ? `${Math.round(board.frame_rate)} fps` : "Active";
    td.appendChild(document.createTextNode(rate));
  } else if (board.receiving_data === false) {
    const dot = el("span", "status-dot idle");
    dot.setAttribute("role", "img");
    dot.setAttribute("aria-label", "Idle");
    td.appendChild(dot);
    td.appendChild(document.createTextNode("Idle"));
  } else {
    td.appendChild(muted("—"));
  }
  return td;
}

function uptimeCell(board) {
  const td = el("td", "uptime-cell");
  if (board.uptime) {
    td.textContent = board.uptime;
  } else if (board.enrichment_status === "pending") {
    td.appendChild(el("span", "scanning", "Scanning…"));
  } else if (board.enrichment_status === "failed") {
    td.appendChild(muted("Unreachable"));
  } else {
    td.appendChild(muted("—"));
  }
  return td;
}

function boardRow(board) {
  const tr = el("tr");
  if (isUpdating(board)) tr.classList.add("row-updating");
  const name = board.hostname || board.ip || "Unknown";
  const nameCell = el("td", "name-cell");
  nameCell.appendChild(actionLink(name, () => openBoard(board)));
  tr.appendChild(nameCell);
  tr.appendChild(el("td", "type-cell", board.board_type || "—"));
  tr.appendChild(firmwareCell(board));
  tr.appendChild(ipCell(board));
  tr.appendChild(dataCell(board));
  tr.appendChild(uptimeCell(board));
  return tr;
}

function renderBoards(list) {
  const boards = Array.isArray(list) ? list : [];
  tableBody.replaceChildren();

  const updatable = getUpdatableBoards(boards).length;
  updateAllBtn.hidden = updatable < 2;
  updateAllBtn.textContent = `Update All (${updatable})`;

  if (boards.length > 0) {
    isScanning = false;
    boardCount.classList.remove("scanning");
  }
  if (isScanning && boards.length === 0) {
    boardCount.textContent = "Scanning for boards…";
    boardCount.classList.add("scanning");
    emptyState.hidden = true;
    tableWrap.hidden = true;
    return;
  }
  if (boards.length === 0) {
    boardCount.textContent = "No boards found";
    emptyState.hidden = false;
    tableWrap.hidden = true;
    return;
  }
  boardCount.textContent = formatCount(boards.length);
  emptyState.hidden = true;
  tableWrap.hidden = false;
  for (const board of boards) tableBody.appendChild(boardRow(board));
}

function setScanning(scanning) {
  isScanning = scanning;
  if (!scanning) {
    boardCount.classList.remove("scanning");
    return;
  }
  boardCount.classList.add("scanning");
  boardCount.textContent = "Scanning for boards…";
  emptyState.hidden = true;
  if (tableBody.rows.length === 0) tableWrap.hidden = true;
}

async function reloadBoards() {
  renderBoards(await invoke("list_boards"));
}

async function rescanNetwork() {
  setScanning(true);
  rescanBtn.disabled = true;
  rescanBtn.classList.add("spinning");
  rescanBtn.textContent = "Scanning…";
  try {
    await invoke("rescan_network");
  } catch (e) {
    console.error("Failed to rescan:", e);
    showToast("Rescan failed");
    setScanning(false);
  } finally {
    rescanBtn.disabled = false;
    rescanBtn.classList.remove("spinning");
    rescanBtn.textContent = "Rescan";
  }
}

async function openBoard(board) {
  if (!board.ip) return;
  try {
    await invoke("open_board_url", { ip: board.ip });
  } catch (e) {
    console.error("Failed to open board URL:", e);
  }
}

async function copyIp(ip) {
  if (!ip) return;
  try {
    await invoke("copy_to_clipboard", { text: ip });
    showToast("Copied!");
  } catch (e) {
    console.error("Failed to copy IP:", e);
  }
}

async function openWebsite() {
  try {
    await invoke("open_external_url", { url: WEBSITE_URL });
  } catch (e) {
    console.error("Failed to open website:", e);
  }
}

// Dialogs

function showUpdateModal(board) {
  pendingUpdateBoard = board;
  pendingUpdateBoards = null;
  const name = oneLine(board.hostname || board.ip);
  const label = oneLine(board.update_label || "Update");
  updateModalTitle.textContent = "Confirm Update";
  updateModalBody.textContent =
    `Update ${name} (${oneLine(board.ip)})?\n\n` +
    `${label}. The board will be offline for approximately 30 seconds.`;
  updateConfirmBtn.textContent = "Update";
  updateModal.hidden = false;
}

function showUpdateAllModal(boards) {
  pendingUpdateBoard = null;
  pendingUpdateBoards = boards;
  const lines = boards.map(
    (b) =>
      `• ${oneLine(b.hostname || b.ip || "Unknown")} (${oneLine(b.ip)}) — ${oneLine(b.update_label)}`,
  );
  updateModalTitle.textContent = "Confirm Update All";
  updateModalBody.textContent =
    `Update ${boards.length} boards?\n\n${lines.join("\n")}\n\n` +
    "Each board will be offline for approximately 30 seconds. Updates run in parallel.";
  updateConfirmBtn.textContent = "Update All";
  updateModal.hidden = false;
}

function hideUpdateModal() {
  pendingUpdateBoard = null;
  pendingUpdateBoards = null;
  updateModal.hidden = true;
}

async function confirmUpdate() {
  if (pendingUpdateBoards && pendingUpdateBoards.length > 0) {
    const ips = pendingUpdateBoards.map((b) => b.ip).filter((ip) => !!ip);
    hideUpdateModal();
    try {
      const count = await whileStarting(ips, () => invoke("start_all_updates", { ips }));
      showToast(`Updating ${count} board${count === 1 ? "" : "s"}…`);
    } catch (e) {
      console.error("Failed to start updates:", e);
      showToast("Update failed");
    }
    return;
  }
  if (pendingUpdateBoard && pendingUpdateBoard.ip) {
    const ip = pendingUpdateBoard.ip;
    hideUpdateModal();
    try {
      await whileStarting([ip], () => invoke("start_update", { ip }));
    } catch (e) {
      console.error("Failed to start update:", e);
      showToast("Update failed");
    }
  }
}

async function updateAll() {
  let boards;
  try {
    boards = await invoke("list_boards");
  } catch (e) {
    console.error("Failed to list boards:", e);
    return;
  }
  const updatable = getUpdatableBoards(Array.isArray(boards) ? boards : []);
  if (updatable.length >= 2) showUpdateAllModal(updatable);
}

// Notice

function showToast(message) {
  toast.textContent = message;
  toast.hidden = false;
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toast.hidden = true;
    toastTimer = null;
  }, TOAST_DURATION_MS);
}

// Version check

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

async function openTolvoUpdatePage() {
  try {
    await invoke("open_external_url", { url: tolvoUpdateTarget || TOLVO_DOWNLOAD_PAGE });
  } catch (e) {
    console.error("Failed to open Tolvo download page:", e);
  }
}

function scheduleVersionCheck(version) {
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

// Start-up

function wireDialog() {
  updateCancelBtn.addEventListener("click", hideUpdateModal);
  updateConfirmBtn.addEventListener("click", confirmUpdate);
  updateModal.addEventListener("click", (e) => {
    if (e.target === updateModal) hideUpdateModal();
  });
  updateModal.querySelector(".modal-dialog").addEventListener("click", (e) => e.stopPropagation());
  hideUpdateModal();
}

function onClick(element, action) {
  element.addEventListener("click", (e) => {
    e.preventDefault();
    action();
  });
}

async function init() {
  if (!shell || typeof shell.invoke !== "function" || typeof shell.listen !== "function") {
    console.error("The shell's command and event bridge is not available.");
    return;
  }

  onClick(websiteLink, openWebsite);
  onClick(tolvoUpdateLink, openTolvoUpdatePage);
  onClick(rescanBtn, rescanNetwork);
  onClick(updateAllBtn, updateAll);

  let version = null;
  try {
    version = await shell.getVersion();
    appVersion.textContent = `v${version}`;
  } catch (e) {
    console.error("Failed to get app version:", e);
  }
  scheduleVersionCheck(version);

  await shell.listen("boards-updated", (e) => renderBoards(e.payload ?? []));
  await shell.listen("scan-state", (e) => {
    if (e.payload && e.payload.scanning) {
      setScanning(true);
      return;
    }
    setScanning(false);
    reloadBoards().catch(() => {});
  });
  await shell.listen("board-update-progress", () => {
    reloadBoards().catch(() => {});
  });

  try {
    await reloadBoards();
  } catch (e) {
    console.error("Failed to list boards:", e);
  }
}

wireDialog();
init().catch((e) => console.error("Start-up failed:", e));
