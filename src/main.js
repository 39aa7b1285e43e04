// The board table page. It holds no data of its own: it renders the board list
// the backend sends and calls backend commands for the user's actions. Board
// data is untrusted and reaches the DOM as text only. This entry wires the
// page's modules (js/) to the shell's bridge.
import { $, appVersion, onClick, rescanBtn, tolvoUpdateLink, updateAllBtn, websiteLink } from "./js/dom.js";
import { shell } from "./js/bridge.js";
import { openWebsite } from "./js/actions.js";
import { onDetailsAsked, onUpdateOffer } from "./js/render.js";
import { listed, watchViewport } from "./js/viewport.js";
import { wireFilter } from "./js/filter.js";
import { applyFilter, applySort, holdRescanWidth, rescanNetwork, setScanning, showSelection } from "./js/table.js";
import { wireSort } from "./js/sort.js";
import { copyList } from "./js/copylist.js";
import { showDetails, wireDetails } from "./js/details.js";
import { watchSessionLog } from "./js/sessionlog.js";
import { wireAddByIp } from "./js/addbyip.js";
import { reloadBoards, showPushedBoards } from "./js/events.js";
import { showUpdateModal, updateAll, updateSelected, wireDialog } from "./js/dialogs.js";
import { wireSelection } from "./js/selection.js";
import { wireFleet } from "./js/fleet.js";
import { openTolvoUpdatePage, scheduleVersionCheck } from "./js/release.js";
import { watchDiscoveryHealth } from "./js/health.js";

async function init() {
  if (!shell || typeof shell.invoke !== "function" || typeof shell.listen !== "function") {
    console.error("The shell's command and event bridge is not available.");
    return;
  }

  onClick(websiteLink, openWebsite);
  onClick(tolvoUpdateLink, openTolvoUpdatePage);
  onClick(rescanBtn, rescanNetwork);
  onClick(updateAllBtn, updateAll);
  onClick($("update-selected-btn"), updateSelected);
  watchViewport();
  wireFilter(applyFilter);
  wireSelection(() => listed, showSelection);
  wireFleet(() => reloadBoards().catch(() => {}));
  holdRescanWidth();
  wireSort(applySort);
  onClick($("copy-list-btn"), copyList);
  wireAddByIp();

  let version = null;
  try {
    version = await shell.getVersion();
    appVersion.textContent = `v${version}`;
  } catch (e) {
    console.error("Failed to get app version:", e);
  }
  scheduleVersionCheck(version);

  await shell.listen("boards-updated", showPushedBoards);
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

  await watchDiscoveryHealth();
  wireDetails();
  await watchSessionLog();

  try {
    await reloadBoards();
  } catch (e) {
    console.error("Failed to list boards:", e);
  }
}

onUpdateOffer(showUpdateModal);
onDetailsAsked(showDetails);
wireDialog();
init().catch((e) => console.error("Start-up failed:", e));
