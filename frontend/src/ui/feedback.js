// Toast, confirmation dialog, prompt dialog and context menu.
import { byId, escapeHtml, hide, html, isShown, raw, setHtml, show } from "./dom.js";
import { tr } from "./i18n.js";

const TOAST_MS = 4000;
let toastTimer = null;

export function showToast(text) {
  const box = byId("toast");
  const inner = byId("toast-inner");
  if (!box || !inner) return;
  inner.textContent = String(text ?? "");
  show(box);
  box.classList.add("toast-in");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    box.classList.remove("toast-in");
    hide(box);
  }, TOAST_MS);
}

// Dialogs close on a press on their dark backdrop itself, not on content.
export function closeOnBackdrop(overlay, close) {
  overlay?.addEventListener("mousedown", (e) => {
    if (e.target === overlay) close();
  });
}

let confirmAction = null;

export function confirmDialog(title, text, action) {
  byId("confirm-title").textContent = title || tr("confirm.title.default");
  byId("confirm-text").textContent = text || "";
  confirmAction = action;
  show(byId("confirm-modal"), true);
  byId("confirm-ok")?.focus();
}

export function closeConfirm() {
  confirmAction = null;
  hide(byId("confirm-modal"));
}

export const confirmOpen = () => isShown(byId("confirm-modal"));

export function wireConfirm() {
  byId("confirm-ok")?.addEventListener("click", () => {
    const action = confirmAction;
    closeConfirm();
    if (action) action();
  });
  byId("confirm-cancel")?.addEventListener("click", closeConfirm);
  closeOnBackdrop(byId("confirm-modal"), closeConfirm);
}

// A small overlay with one text field. Resolves with the text on OK or
// Enter, with nothing on Cancel, Escape or a press on the backdrop.
let promptClose = null;

export function promptDialog(title, placeholder = "", value = "") {
  promptClose?.(undefined);
  return new Promise((resolve) => {
    const overlay = document.createElement("div");
    overlay.id = "prompt-modal";
    overlay.className = "overlay flex";
    setHtml(overlay, html`<div class="dialog dialog-sm" role="dialog" aria-modal="true">
        <div class="dialog-title">${title}</div>
        <input class="field" type="text" autocomplete="off" placeholder="${placeholder}" value="${value}">
        <div class="dialog-actions">
          <button type="button" class="btn btn-ghost" data-act="cancel">${tr("btn.cancel")}</button>
          <button type="button" class="btn btn-primary" data-act="ok">${tr("btn.ok")}</button>
        </div></div>`);
    const input = overlay.querySelector("input");
    const done = (result) => {
      promptClose = null;
      overlay.remove();
      resolve(result);
    };
    promptClose = done;
    overlay.addEventListener("mousedown", (e) => {
      if (e.target === overlay) done(undefined);
    });
    overlay.querySelector('[data-act="cancel"]').addEventListener("click", () => done(undefined));
    overlay.querySelector('[data-act="ok"]').addEventListener("click", () => done(input.value));
    input.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        done(input.value);
      }
    });
    document.body.appendChild(overlay);
    input.focus();
    input.select();
  });
}

export const promptOpen = () => promptClose !== null;
export const cancelPrompt = () => promptClose?.(undefined);

// Where a menu of the given size goes so that it stays on screen.
export function placeMenu(x, y, w, h, viewW, viewH) {
  const left = Math.max(6, Math.min(x, viewW - w - 8));
  const top = Math.max(6, Math.min(y, viewH - h - 8));
  return { left, top };
}

export function closeContextMenu() {
  byId("ctx-menu")?.remove();
}

// items: [{icon, label, action, danger}] or {separator: true}.
export function contextMenu(x, y, items) {
  closeContextMenu();
  const menu = document.createElement("div");
  menu.id = "ctx-menu";
  menu.className = "ctx-menu";
  menu.setAttribute("role", "menu");
  setHtml(menu, html`${items.map((it, i) =>
    it.separator
      ? raw('<div class="ctx-sep"></div>')
      : html`<button type="button" role="menuitem" class="ctx-item${it.danger ? " danger" : ""}${it.checked ? " checked" : ""}" data-i="${i}"><span class="icon">${it.icon || ""}</span><span>${it.label}</span>${it.checked ? raw('<span class="icon ctx-check">check</span>') : ""}</button>`)}`);
  menu.style.left = "0px";
  menu.style.top = "0px";
  document.body.appendChild(menu);
  const r = menu.getBoundingClientRect();
  const p = placeMenu(x, y, r.width, r.height, window.innerWidth, window.innerHeight);
  menu.style.left = `${p.left}px`;
  menu.style.top = `${p.top}px`;
  menu.addEventListener("click", (e) => {
    const b = e.target.closest("[data-i]");
    if (!b) return;
    e.stopPropagation();
    closeContextMenu();
    items[Number(b.dataset.i)]?.action?.();
  });
  return menu;
}

export function wireContextMenuDismiss() {
  document.addEventListener("click", (e) => {
    const m = byId("ctx-menu");
    if (m && !m.contains(e.target)) closeContextMenu();
  });
  document.addEventListener("contextmenu", (e) => {
    const m = byId("ctx-menu");
    if (m && !m.contains(e.target)) closeContextMenu();
  }, true);
}

export { escapeHtml };
