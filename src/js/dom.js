// The page's elements and the small helpers that change them only where they
// differ, so that a changed node reads exactly as a freshly built one.
export const $ = (id) => document.getElementById(id);
export const boardCount = $("board-count");
export const updateAllBtn = $("update-all-btn");
export const rescanBtn = $("rescan-btn");
export const emptyState = $("empty-state");
export const tableWrap = $("table-wrap");
export const tableBody = $("board-table-body");
export const appVersion = $("app-version");
export const tolvoUpdateLink = $("tolvo-update-link");
export const websiteLink = $("website-link");
export const footer = document.querySelector(".app-footer");
export const discoveryHealth = $("discovery-health");
export const updateModal = $("update-modal");
export const updateModalTitle = $("update-modal-title");
export const updateModalBody = $("update-modal-body");
export const updateCancelBtn = $("update-cancel-btn");
export const updateConfirmBtn = $("update-confirm-btn");
export const toast = $("toast");

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function muted(text) {
  return el("span", "uptime-muted", text);
}

export function setAttr(node, name, value) {
  if (value === null) {
    if (node.hasAttribute(name)) node.removeAttribute(name);
  } else if (node.getAttribute(name) !== value) {
    node.setAttribute(name, value);
  }
}

export function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

// Adds or removes one class, leaving no empty class attribute behind, so that
// a changed node reads exactly as a freshly built one.
export function setClass(node, name, on) {
  if (node.classList.contains(name) === on) return;
  node.classList.toggle(name, on);
  if (node.classList.length === 0) node.removeAttribute("class");
}

export function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}

export function onClick(element, action) {
  element.addEventListener("click", (e) => {
    e.preventDefault();
    action();
  });
}
