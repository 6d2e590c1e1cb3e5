// The settings dialog's frame: opening and closing it, and its account
// entry. The dialog's sections are added by the settings screen.
import { byId, hide, show } from "../ui/dom.js";
import { closeOnBackdrop } from "../ui/feedback.js";
import { onLanguageChange, tr } from "../ui/i18n.js";
import { elementLayer, registerLayer } from "../ui/layers.js";
import { accountEntry } from "./login.js";
import { state } from "./state.js";

export function drawAccountEntry() {
  const signedIn = Boolean(state.login);
  const icon = byId("settings-account-icon");
  const label = byId("settings-account-label");
  const note = byId("settings-account-note");
  if (icon) icon.textContent = signedIn ? "logout" : "login";
  if (label) {
    label.dataset.i18n = signedIn ? "settings.account.logout" : "settings.account.login";
    label.textContent = tr(label.dataset.i18n);
  }
  if (note) {
    note.dataset.i18n = signedIn ? "settings.account.note" : "settings.account.login.note";
    note.textContent = tr(note.dataset.i18n);
  }
}

// The dialog's sections refresh themselves at every opening; each one
// registers here.
const openers = new Set();
export function onSettingsOpen(fn) {
  openers.add(fn);
  return () => openers.delete(fn);
}

export function openSettings() {
  drawAccountEntry();
  const count = byId("settings-agent-count");
  if (count) count.textContent = String(state.agents.length);
  show(byId("settings-modal"), true);
  for (const fn of [...openers]) {
    try {
      fn();
    } catch (e) {
      console.error("settings section failed to open", e);
    }
  }
}

export const closeSettings = () => hide(byId("settings-modal"));

export function wireSettingsFrame() {
  byId("settings-btn")?.addEventListener("click", openSettings);
  byId("settings-close")?.addEventListener("click", closeSettings);
  closeOnBackdrop(byId("settings-modal"), closeSettings);
  byId("settings-account-logout")?.addEventListener("click", accountEntry);
  registerLayer("settings", elementLayer("settings-modal", closeSettings));
  onLanguageChange(drawAccountEntry);
}
