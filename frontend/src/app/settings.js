// The settings dialog's own sections: the shortcuts to other screens, the
// general preferences, appearance, the "about" block and clearing the agent
// list. The other sections are wired by their own modules and refresh
// themselves when the dialog opens.
import "../styles/settings.css";
import { invoke } from "../shared/ipc.js";
import { byId, html, setHtml } from "../ui/dom.js";
import { userErrorText } from "../ui/errors.js";
import { confirmDialog, showToast } from "../ui/feedback.js";
import { tr } from "../ui/i18n.js";
import { setReportsEnabled } from "../ui/reports.js";
import { storage } from "../ui/storage.js";
import { ACCENTS, readAccent, setAccent, setTheme } from "../ui/theme.js";
import { closeSettings, onSettingsOpen } from "./settings-frame.js";
import { openHelp } from "./help.js";
import { openIntro } from "./intro.js";
import { renderSidebar, showWelcomeState } from "./sidebar/index.js";
import { state } from "./state.js";

function drawSwitches() {
  const push = byId("settings-push");
  if (push) push.checked = storage.get("novra.push") !== "off";
  const sound = byId("settings-sound");
  if (sound) sound.checked = storage.get("novra.sound") !== "off";
  const reports = byId("settings-reports");
  if (reports) reports.checked = storage.get("novra.reports.enabled") !== "0";
}

function drawAccents() {
  const box = byId("settings-accent");
  if (!box) return;
  const stored = readAccent();
  const selected = ACCENTS.some((a) => a.c === stored?.c) ? stored.c : ACCENTS[0].c;
  setHtml(box, html`${ACCENTS.map((a) => html`<button type="button" class="accent-swatch${a.c === selected ? " selected" : ""}" data-c="${a.c}" title="${a.name}" aria-label="${a.name}" style="background:${a.c}"></button>`)}`);
}

function drawTheme() {
  const current = document.documentElement.dataset.theme === "light" ? "light" : "dark";
  for (const b of byId("settings-theme-toggle")?.querySelectorAll("[data-theme-val]") ?? [])
    b.classList.toggle("active", b.dataset.themeVal === current);
}

function openSections() {
  const count = byId("settings-agent-count");
  if (count) count.textContent = String(state.agents.length);
  drawSwitches();
  drawAccents();
  drawTheme();
}

function clearAgents() {
  if (!state.agents.length) {
    showToast(tr("clear.empty"));
    return;
  }
  confirmDialog(tr("clear.title"), tr("clear.text"), async () => {
    let list;
    try {
      list = await invoke("clear_agents");
    } catch (e) {
      showToast(tr("clear.failed", { err: userErrorText(e) }));
      return;
    }
    state.agents = Array.isArray(list) ? list : [];
    state.statuses = {};
    state.openId = null;
    state.topicId = null;
    const count = byId("settings-agent-count");
    if (count) count.textContent = String(state.agents.length);
    closeSettings();
    renderSidebar();
    showWelcomeState();
    showToast(tr("clear.done"));
  });
}

// A shortcut closes the dialog and then presses the control it stands for.
// It is taken before the target's own listeners see the click, so the
// control is pressed once, after the dialog is gone.
function wireShortcuts() {
  byId("settings-shortcuts")?.addEventListener("click", (e) => {
    const b = e.target.closest("[data-legacy]");
    if (!b) return;
    e.stopPropagation();
    closeSettings();
    byId(b.dataset.legacy)?.click();
  }, true);
}

export function wireSettings() {
  onSettingsOpen(openSections);
  wireShortcuts();
  const model = byId("settings-default-model");
  if (model) {
    const stored = storage.get("novra.defaultModel");
    model.value = ["sonnet", "opus", "haiku"].includes(stored) ? stored : "sonnet";
    model.addEventListener("change", () => storage.set("novra.defaultModel", model.value));
  }
  byId("settings-push")?.addEventListener("change", (e) => storage.set("novra.push", e.target.checked ? "on" : "off"));
  byId("settings-sound")?.addEventListener("change", (e) => storage.set("novra.sound", e.target.checked ? "on" : "off"));
  byId("settings-reports")?.addEventListener("change", (e) => setReportsEnabled(e.target.checked));
  byId("settings-accent")?.addEventListener("click", (e) => {
    const b = e.target.closest("[data-c]");
    const accent = ACCENTS.find((a) => a.c === b?.dataset.c);
    if (!accent) return;
    setAccent(accent);
    drawAccents();
  });
  byId("settings-theme-toggle")?.addEventListener("click", (e) => {
    const b = e.target.closest("[data-theme-val]");
    if (!b) return;
    setTheme(b.dataset.themeVal);
    drawTheme();
  });
  byId("settings-help")?.addEventListener("click", () => {
    closeSettings();
    openHelp();
  });
  byId("settings-intro")?.addEventListener("click", () => {
    closeSettings();
    openIntro();
  });
  byId("settings-done")?.addEventListener("click", closeSettings);
  byId("settings-logout")?.addEventListener("click", clearAgents);
}
