// The settings dialog's "Система" form (config.json) and the pill's hot key.
//
// The form writes the configuration back whole, so it must start from what
// the native side holds: until a read in this window succeeded there is
// nothing to start from, and saving (or anything else that writes the
// configuration) stays off rather than resetting the keys the form does not
// show to their defaults.
import { invoke } from "../shared/ipc.js";
import { byId, hide, show } from "../ui/dom.js";
import { errorText } from "../ui/errors.js";
import { showToast } from "../ui/feedback.js";
import { onLanguageChange, tr } from "../ui/i18n.js";
import { configToSave, hotkeyPress, hotkeyShown, hotkeyToApply, isMacLike } from "./settings-rules.js";
import { onSettingsOpen } from "./settings-frame.js";

const DEFAULT_HOTKEY = "CmdOrCtrl+Shift+Space";

const cfg = {
  held: null,        // the configuration last read or written here
  loaded: false,     // the last read succeeded
  loadGen: 0,
  loadError: "",
  pending: null,
  recording: null,   // {before, listener} while a hot key is being recorded
};
const followers = new Set(); // who shows apiEnabled elsewhere (mobile access)
// The controls that write the configuration: off until a read succeeded.
const writers = new Set(["cfg-save"]);

export const configLoaded = () => cfg.loaded && cfg.held !== null;
export const heldConfig = () => (cfg.held ? { ...cfg.held } : null);

// A control of another section that writes the configuration is off while
// nothing was read, as the form's own save is.
export function writesConfig(id) {
  writers.add(id);
  setWritersEnabled();
}

// Another section that shows a configuration key follows every read and
// write of it.
export function onConfig(fn) {
  followers.add(fn);
  return () => followers.delete(fn);
}

function tellFollowers() {
  for (const fn of [...followers]) {
    try {
      fn(cfg.held);
    } catch (e) {
      console.error("configuration follower failed", e);
    }
  }
}

// A status line's text, given as a function of the texts when it is the
// window's own, is said again after a switch of the language.
const said = new Map(); // status line id -> (tr) => text

function status(id, text, tone) {
  const el = byId(id);
  if (!el) return;
  if (typeof text === "function") said.set(id, text);
  else said.delete(id);
  if (!text) return hide(el);
  el.textContent = typeof text === "function" ? text(tr) : text;
  el.classList.remove("ok", "bad", "muted");
  el.classList.add(tone === "ok" ? "ok" : tone === "bad" ? "bad" : "muted");
  show(el);
}

function setWritersEnabled() {
  for (const id of writers) {
    const b = byId(id);
    if (b) b.disabled = !configLoaded();
  }
}

// Stores `change(held)` as the whole configuration; refused while nothing
// was read. Resolves with the stored object, rejects with the error text.
export async function writeConfig(change) {
  if (!configLoaded()) throw tr("cfg.load.failed", { err: cfg.loadError || tr("cfg.loading") });
  const next = change({ ...cfg.held });
  await invoke("set_config", { config: next });
  cfg.held = next;
  tellFollowers();
  return next;
}

// Resolves when the load under way (if any) has ended.
export const configFormSettled = () => cfg.pending ?? Promise.resolve();

export function loadConfigForm() {
  cfg.pending = readConfigIntoForm();
  return cfg.pending;
}

async function readConfigIntoForm() {
  const gen = ++cfg.loadGen;
  const loading = byId("settings-config-loading");
  if (loading) loading.textContent = tr("cfg.loading");
  show(loading);
  hide(byId("settings-config-form"));
  status("cfg-status", "");
  cfg.loaded = false;
  setWritersEnabled();
  let c;
  try {
    c = await invoke("get_config");
    if (!c || typeof c !== "object" || Array.isArray(c)) throw "get_config: не объект";
  } catch (e) {
    if (gen !== cfg.loadGen) return;
    cfg.loadError = errorText(e);
    if (loading) loading.textContent = tr("cfg.load.failed", { err: cfg.loadError });
    show(byId("settings-config-form"));
    return;
  }
  if (gen !== cfg.loadGen) return;
  cfg.held = c;
  cfg.loaded = true;
  const put = (id, v) => {
    const el = byId(id);
    if (el) el.value = v === undefined || v === null ? "" : String(v);
  };
  put("cfg-maxConcurrent", c.maxConcurrent);
  put("cfg-claudeTimeoutSec", c.claudeTimeoutSec);
  put("cfg-apiPort", c.apiPort);
  const api = byId("cfg-apiEnabled");
  if (api) api.checked = Boolean(c.apiEnabled);
  put("cfg-supportAgentUrl", c.supportAgentUrl ?? "");
  if (!cfg.recording) put("cfg-pillHotkey", hotkeyShown(c.pillHotkey || DEFAULT_HOTKEY, isMac()));
  readHotkeyStatus();
  tellFollowers();
  hide(loading);
  show(byId("settings-config-form"));
  setWritersEnabled();
}

async function saveConfigForm() {
  if (!configLoaded()) return;
  const value = (id) => byId(id)?.value ?? "";
  const form = {
    maxConcurrent: value("cfg-maxConcurrent"),
    claudeTimeoutSec: value("cfg-claudeTimeoutSec"),
    apiPort: value("cfg-apiPort"),
    apiEnabled: byId("cfg-apiEnabled")?.checked ?? false,
    supportAgentUrl: value("cfg-supportAgentUrl"),
  };
  const b = byId("cfg-save");
  if (b) b.disabled = true;
  try {
    await writeConfig((held) => configToSave(held, form));
    status("cfg-status", (t) => t("cfg.saved"), "ok");
  } catch (e) {
    const err = errorText(e);
    status("cfg-status", (t) => t("cfg.error", { err }), "bad");
  }
  setWritersEnabled();
}

// ---- the pill's hot key ----

const isMac = () => isMacLike(navigator.platform, navigator.userAgent);

export async function readHotkeyStatus() {
  let s;
  try {
    s = await invoke("pill_hotkey_status");
  } catch {
    return;
  }
  if (!s || typeof s !== "object") return;
  const field = byId("cfg-pillHotkey");
  const reported = hotkeyShown(String(s.hotkey ?? ""), isMac());
  if (s.registered) {
    if (reported && reported !== hotkeyShown(field?.value, isMac())) {
      if (field) field.value = reported;
      status("pill-hotkey-status", (t) => t("pill.hotkey.fallback", { key: reported }), "ok");
    } else {
      if (field && reported && !cfg.recording) field.value = reported;
      status("pill-hotkey-status", (t) => t("pill.hotkey.active", { key: reported }), "ok");
    }
  } else {
    const err = String(s.error ?? "");
    const mac = isMac();
    status("pill-hotkey-status", (t) => t("pill.hotkey.notreg", { err }) + (mac ? ` ${t("pill.hotkey.machint")}` : ""), "bad");
  }
}

export async function applyHotkey() {
  const field = byId("cfg-pillHotkey");
  const hotkey = hotkeyToApply(field?.value, cfg.held?.pillHotkey || DEFAULT_HOTKEY, isMac());
  if (!hotkey) {
    status("pill-hotkey-status", (t) => t("pill.hotkey.empty"), "bad");
    return;
  }
  const b = byId("cfg-pillHotkey-apply");
  if (b) b.disabled = true;
  try {
    await invoke("set_pill_hotkey", { hotkey });
    // A later save of the form must not put back an older hot key.
    if (cfg.held) cfg.held.pillHotkey = hotkey;
    status("pill-hotkey-status", (t) => t("pill.hotkey.ok"), "ok");
    showToast(tr("pill.hotkey.ok"));
    await readHotkeyStatus();
  } catch (e) {
    const err = errorText(e);
    status("pill-hotkey-status", (t) => t("pill.hotkey.err", { err }), "bad");
    showToast(tr("pill.hotkey.err", { err }));
  } finally {
    if (b) b.disabled = false;
  }
}

function endRecording() {
  const r = cfg.recording;
  if (!r) return;
  window.removeEventListener("keydown", r.listener, true);
  cfg.recording = null;
  const field = byId("cfg-pillHotkey");
  if (field) field.placeholder = tr("pill.hotkey.ph");
  const b = byId("cfg-pillHotkey-record");
  if (b) b.disabled = false;
}

export const recordingHotkey = () => cfg.recording !== null;

function startRecordingHotkey() {
  if (cfg.recording) return;
  const field = byId("cfg-pillHotkey");
  const before = field?.value ?? "";
  if (field) {
    field.value = "";
    field.placeholder = tr("pill.hotkey.press");
  }
  const b = byId("cfg-pillHotkey-record");
  if (b) b.disabled = true;
  status("pill-hotkey-status", (t) => t("pill.hotkey.press"), "muted");
  const listener = (e) => {
    // The dialog was closed meanwhile: the keys are the page's again.
    if (byId("settings-modal")?.classList.contains("hidden")) {
      if (field) field.value = before;
      status("pill-hotkey-status", "");
      endRecording();
      return;
    }
    e.preventDefault();
    e.stopImmediatePropagation();
    if (e.key === "Escape") {
      if (field) field.value = before;
      status("pill-hotkey-status", "");
      endRecording();
      return;
    }
    const p = hotkeyPress(e);
    if (p.needMod) {
      status("pill-hotkey-status", (t) => t("pill.hotkey.needmod"), "bad");
      return;
    }
    if (field) field.value = hotkeyShown(p.shown, isMac());
    if (!p.done) return;
    endRecording();
    applyHotkey();
  };
  cfg.recording = { before, listener };
  window.addEventListener("keydown", listener, true);
}

export function wireConfigForm() {
  onSettingsOpen(() => {
    status("cfg-status", "");
    loadConfigForm();
  });
  byId("cfg-save")?.addEventListener("click", saveConfigForm);
  onLanguageChange(() => {
    for (const [id, text] of said) {
      const el = byId(id);
      if (el) el.textContent = text(tr);
    }
  });
  byId("settings-config-form")?.addEventListener("submit", (e) => {
    e.preventDefault();
    saveConfigForm();
  });
  byId("cfg-pillHotkey-apply")?.addEventListener("click", applyHotkey);
  byId("cfg-pillHotkey-record")?.addEventListener("click", startRecordingHotkey);
  byId("cfg-pillHotkey")?.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      applyHotkey();
    }
  });
}
