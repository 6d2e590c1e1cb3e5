// Escape closes the topmost layer. Screens register their layers by name;
// the order below is fixed here so that every screen agrees on it.
import { byId, hide, isShown } from "./dom.js";
import { cancelPrompt, closeContextMenu, promptOpen } from "./feedback.js";

// Closed one at a time, the first open one wins.
export const STACKED = [
  "zura-delete", "legal-viewer", "confirm", "files", "office-view", "office-panel",
  "employees", "cabinet", "activity", "dashboard",
];
// With none of the above open, Escape closes all of these at once.
export const SWEPT = [
  "chat-search", "image-viewer", "doc-viewer", "connect", "settings", "discover", "logs",
  "pairing", "support", "welcome", "whatsnew", "model-menu", "emoji-menu",
];

const layers = new Map(); // name -> {isOpen(event), close(event)}

export function registerLayer(name, layer) {
  layers.set(name, layer);
}

// A layer that is an element shown and hidden with the class `hidden`.
export function elementLayer(id, close) {
  return {
    isOpen: () => isShown(byId(id)),
    close: close ?? (() => hide(byId(id))),
  };
}

let headerMenu = null; // {isOpen, close}: the chat header's menu comes first
export function registerHeaderMenu(layer) {
  headerMenu = layer;
}

const extraEscapes = new Set(); // menus and overlays with their own handlers
export function onEscape(fn) {
  extraEscapes.add(fn);
  return () => extraEscapes.delete(fn);
}

// Runs one Escape press; returns what it closed (names), for tests and logs.
export function handleEscape(event = null, table = layers) {
  if (byId("ctx-menu")) {
    closeContextMenu();
    return ["ctx-menu"];
  }
  if (promptOpen()) {
    cancelPrompt();
    return ["prompt"];
  }
  if (headerMenu?.isOpen(event)) {
    headerMenu.close(event);
    return ["hdr-more-menu"];
  }
  for (const name of STACKED) {
    const l = table.get(name);
    if (l?.isOpen(event)) {
      l.close(event);
      return [name];
    }
  }
  const closed = [];
  for (const name of SWEPT) {
    const l = table.get(name);
    if (l?.isOpen(event)) {
      l.close(event);
      closed.push(name);
    }
  }
  for (const fn of [...extraEscapes]) if (fn(event)) closed.push("other");
  return closed;
}

export function wireKeyboard() {
  document.addEventListener("keydown", (e) => {
    if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key === "k" || e.key === "K" || e.code === "KeyK")) {
      const s = byId("agent-search");
      if (s) {
        e.preventDefault();
        s.focus();
        s.select();
      }
      return;
    }
    if (e.key === "Escape") handleEscape(e);
  });
}
