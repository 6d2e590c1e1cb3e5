// The lock screen and the PIN prompts.
//
// With a PIN set the window hides everything behind an opaque screen at
// start, after being out of sight for a minute and after five minutes
// without focus; the native PIN lock checks the PIN, counts failures and
// sets the waits. The window tells the native side whenever it locks or
// unlocks (notifications and the pill's hot key follow that flag).
//
// The lock never fails open: when the status cannot be read the last known
// state holds (a locked window stays locked), "novra.lock" keeps its value,
// the status is asked again every few seconds, and digits typed meanwhile
// only say that the PIN cannot be checked. Only an answer that says the
// lock is off, or a correct PIN, lets the window in.
import "../styles/lock.css";
import { takeEarly } from "../shared/early.js";
import { currentWindow, invoke } from "../shared/ipc.js";
import { byId, html, raw, setHtml } from "../ui/dom.js";
import { errorText } from "../ui/errors.js";
import { showToast } from "../ui/feedback.js";
import { tr } from "../ui/i18n.js";
import { storage } from "../ui/storage.js";
import { waitText } from "./settings-rules.js";
import { onSettingsOpen } from "./settings-frame.js";

const HIDDEN_LOCK_MS = 60000;
const UNFOCUSED_LOCK_MS = 300000;
const PROMPT_CLOSE_MS = 120;
const STATUS_RETRY_MS = 3000;

const lock = {
  status: { enabled: false, pinLength: 4, maxAttempts: 5, attemptsLeft: 5, lockoutUntil: 0 },
  known: false,        // the last status read answered
  started: false,      // the start's decision (lock or not) was taken
  locked: false,
  shielded: false,
  digits: "",
  checking: false,
  hiddenAt: 0,
  blurAt: 0,
  idleTimer: null,
  countdown: null,
  retryTimer: null,
};

export const isLocked = () => lock.locked;
export const lockState = () => ({ locked: lock.locked, shielded: lock.shielded, known: lock.known, enabled: lock.status.enabled });

const mark = (locked) => invoke("app_lock_mark", { locked }).catch(() => {});

function normalStatus(s) {
  const n = (v, d) => (Number.isFinite(Number(v)) ? Number(v) : d);
  return {
    enabled: s?.enabled === true,
    pinLength: Math.max(1, n(s?.pinLength, 4)),
    maxAttempts: n(s?.maxAttempts, 5),
    attemptsLeft: n(s?.attemptsLeft, 5),
    lockoutUntil: n(s?.lockoutUntil, 0),
  };
}

// ---- the screen ----

function keypadHtml() {
  const keys = ["1", "2", "3", "4", "5", "6", "7", "8", "9", "", "0", "back"];
  return html`<div class="keypad">${keys.map((k) => (k === ""
    ? raw('<span class="key-gap"></span>')
    : k === "back"
      ? raw('<button type="button" class="key key-back" data-k="back" aria-label="⌫"><span class="icon">backspace</span></button>')
      : html`<button type="button" class="key" data-k="${k}">${k}</button>`))}</div>`;
}

function screenEl() {
  let el = byId("applock");
  if (el) return el;
  if (!document.body) return null;
  el = document.createElement("div");
  el.id = "applock";
  el.className = "applock hidden";
  setHtml(el, html`<div class="applock-box">
      <div class="applock-badge"><span class="icon">lock</span></div>
      <div class="applock-title">NOVRA Raveve</div>
      <div class="applock-pad">
        <div id="applock-sub" class="applock-sub"></div>
        <div id="applock-dots" class="pin-dots"></div>
        <div id="applock-hint" class="applock-hint"></div>
        <div id="applock-keys">${keypadHtml()}</div>
      </div>
    </div>`);
  el.addEventListener("click", (e) => {
    const k = e.target.closest("[data-k]")?.dataset.k;
    if (!k) return;
    if (k === "back") backspace();
    else typeDigit(k);
  });
  document.body.appendChild(el);
  return el;
}

function drawDots() {
  const box = byId("applock-dots");
  if (!box) return;
  const n = lock.status.pinLength;
  setHtml(box, html`${Array.from({ length: n }, (_, i) => html`<span class="pin-dot${i < lock.digits.length ? " on" : ""}"></span>`)}`);
}

function hint(text, error = true) {
  const el = byId("applock-hint");
  if (!el) return;
  el.textContent = text || "";
  el.classList.toggle("error", Boolean(text) && error);
}

function showScreen(shield) {
  const el = screenEl();
  if (!el) return;
  el.classList.remove("hidden");
  el.classList.toggle("shield", shield);
}

const hideScreen = () => byId("applock")?.classList.add("hidden");

// ---- locking ----

function stopIdleTimer() {
  clearTimeout(lock.idleTimer);
  lock.idleTimer = null;
}

// Locked or not, the window starts over: no shield, no digits, no absence.
function setLocked(locked) {
  lock.locked = locked;
  lock.shielded = false;
  lock.digits = "";
  lock.hiddenAt = 0;
  lock.blurAt = 0;
  stopIdleTimer();
  mark(locked);
}

function lockNow() {
  if (!lock.status.enabled) return;
  setLocked(true);
  showScreen(false);
  const sub = byId("applock-sub");
  if (sub) sub.textContent = tr("lock.sub");
  drawDots();
  hint("");
  if (lock.status.lockoutUntil * 1000 > Date.now()) runCountdown();
  document.activeElement?.blur?.();
}

function unlock() {
  setLocked(false);
  clearInterval(lock.countdown);
  lock.countdown = null;
  byId("applock-keys")?.classList.remove("waiting");
  hideScreen();
}

function raiseShield() {
  lock.shielded = true;
  showScreen(true);
}

function lowerShield() {
  lock.shielded = false;
  hideScreen();
}

// ---- the status ----

async function readStatus() {
  let s;
  try {
    s = await (takeEarly("lock-status") ?? invoke("app_lock_status"));
  } catch {
    lock.known = false;
    clearTimeout(lock.retryTimer);
    lock.retryTimer = setTimeout(refreshFromStatus, STATUS_RETRY_MS);
    return false;
  }
  clearTimeout(lock.retryTimer);
  lock.retryTimer = null;
  lock.status = normalStatus(s);
  lock.known = true;
  storage.set("novra.lock", lock.status.enabled ? "on" : "off");
  if (lock.locked) drawDots();
  return true;
}

// After a read that answered: an answer that says "off" takes the screen
// down; the start's first answer that says "on" locks.
function settle(atStart = true) {
  if (!lock.known) return;
  if (!lock.status.enabled) {
    if (lock.locked || lock.shielded || (atStart && !lock.started)) unlock();
  } else if (atStart && !lock.started && !lock.locked) {
    lockNow();
  }
  lock.started = true;
}

async function refreshFromStatus() {
  if (await readStatus()) settle();
}

// While the page script loads: a window last known to be locked shows the
// screen before any native answer.
export function earlyLock() {
  if (storage.get("novra.lock") !== "on") return;
  lock.status = { ...lock.status, enabled: true };
  lock.locked = true;
  mark(true);
  const put = () => {
    showScreen(false);
    const sub = byId("applock-sub");
    if (sub) sub.textContent = tr("lock.sub");
    drawDots();
  };
  if (document.body) put();
  else document.addEventListener("DOMContentLoaded", put, { once: true });
}

// ---- typing ----

function waiting() {
  return lock.status.lockoutUntil * 1000 > Date.now();
}

function typeDigit(d) {
  if (!lock.locked || lock.checking) return;
  if (!lock.known) {
    // Nothing can be checked until the lock answers again.
    hint(tr("lock.error"));
    return;
  }
  if (waiting() || lock.digits.length >= lock.status.pinLength) return;
  lock.digits += d;
  drawDots();
  hint("");
  if (lock.digits.length === lock.status.pinLength) checkPin();
}

function backspace() {
  if (!lock.locked || waiting() || !lock.digits) return;
  lock.digits = lock.digits.slice(0, -1);
  drawDots();
}

function shake() {
  const box = byId("applock-keys");
  if (!box) return;
  box.classList.remove("shake");
  void box.offsetWidth; // restarts the animation
  box.classList.add("shake");
}

async function checkPin() {
  const pin = lock.digits;
  lock.checking = true;
  let r;
  try {
    r = await invoke("app_lock_verify", { pin });
  } catch {
    lock.checking = false;
    lock.digits = "";
    drawDots();
    hint(tr("lock.error"));
    return;
  }
  lock.checking = false;
  lock.digits = "";
  drawDots();
  lock.status.attemptsLeft = Number(r?.attemptsLeft ?? lock.status.attemptsLeft);
  lock.status.lockoutUntil = Number(r?.lockoutUntil ?? 0);
  if (r?.ok === true) {
    unlock();
    return;
  }
  shake();
  if (lock.status.lockoutUntil > 0) runCountdown();
  else hint(tr("lock.wrong", { n: lock.status.attemptsLeft }));
}

function runCountdown() {
  clearInterval(lock.countdown);
  const keys = byId("applock-keys");
  const tick = () => {
    const left = lock.status.lockoutUntil * 1000 - Date.now();
    if (left <= 0) {
      clearInterval(lock.countdown);
      lock.countdown = null;
      keys?.classList.remove("waiting");
      hint("");
      return;
    }
    keys?.classList.add("waiting");
    hint(tr("lock.locked_out", { time: waitText(left) }));
  };
  tick();
  lock.countdown = setInterval(tick, 1000);
}

function onKey(e) {
  if (!lock.locked) return;
  e.stopImmediatePropagation();
  if (/^[0-9]$/.test(e.key)) {
    e.preventDefault();
    typeDigit(e.key);
    return;
  }
  if (e.key === "Backspace") {
    e.preventDefault();
    backspace();
    return;
  }
  if (e.key === "Tab" || (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey)) e.preventDefault();
}

// ---- following the window ----

function onVisibility() {
  if (!lock.status.enabled || lock.locked) return;
  if (document.visibilityState === "hidden") {
    lock.hiddenAt = Date.now();
    stopIdleTimer();
    lock.blurAt = 0;
    raiseShield();
  } else {
    cameBack();
  }
}

function cameBack() {
  stopIdleTimer();
  if (lock.hiddenAt && Date.now() - lock.hiddenAt >= HIDDEN_LOCK_MS) lockNow();
  else {
    lock.hiddenAt = 0;
    lowerShield();
  }
}

function onBlur() {
  if (!lock.status.enabled || lock.locked || document.visibilityState !== "visible") return;
  lock.blurAt = Date.now();
  stopIdleTimer();
  lock.idleTimer = setTimeout(lockNow, UNFOCUSED_LOCK_MS);
  currentWindow.isMinimized().then((min) => {
    if (min === true && !lock.locked && lock.blurAt) {
      lock.hiddenAt = Date.now();
      raiseShield();
    }
  }).catch(() => {});
}

function onFocus() {
  if (!lock.status.enabled || lock.locked) return;
  if (lock.hiddenAt) return cameBack();
  stopIdleTimer();
  const away = lock.blurAt ? Date.now() - lock.blurAt : 0;
  lock.blurAt = 0;
  if (away >= UNFOCUSED_LOCK_MS) lockNow();
}

// Page ready: ask the status, lock or unlock, and follow the window.
export async function startLock() {
  window.addEventListener("keydown", onKey, true);
  document.addEventListener("visibilitychange", onVisibility);
  window.addEventListener("blur", onBlur);
  window.addEventListener("focus", onFocus);
  await refreshFromStatus();
}

// ---- the PIN prompt ----

let promptClose = null;
let promptCount = 0;
export const pinPromptOpen = () => promptClose !== null;

export function pinPrompt(title, subtitle = "") {
  promptClose?.(null);
  return new Promise((resolve) => {
    const length = lock.status.pinLength;
    let digits = "";
    let closing = null;
    const overlay = document.createElement("div");
    overlay.id = "pin-prompt";
    overlay.className = "pin-prompt";
    overlay.dataset.n = String(++promptCount);
    setHtml(overlay, html`<div class="pin-box" role="dialog" aria-modal="true">
        <div class="pin-title">${title}</div>
        <div class="pin-sub">${subtitle}</div>
        <div class="pin-dots"></div>
        ${keypadHtml()}
        <button type="button" class="btn btn-ghost pin-cancel">${tr("btn.cancel")}</button>
      </div>`);
    const dots = overlay.querySelector(".pin-dots");
    const draw = () => setHtml(dots, html`${Array.from({ length }, (_, i) => html`<span class="pin-dot${i < digits.length ? " on" : ""}"></span>`)}`);
    const done = (result) => {
      clearTimeout(closing);
      window.removeEventListener("keydown", onPromptKey, true);
      promptClose = null;
      overlay.remove();
      resolve(result);
    };
    const digit = (d) => {
      if (closing || digits.length >= length) return;
      digits += d;
      draw();
      if (digits.length === length) closing = setTimeout(() => done(digits), PROMPT_CLOSE_MS);
    };
    const back = () => {
      if (closing || !digits) return;
      digits = digits.slice(0, -1);
      draw();
    };
    function onPromptKey(e) {
      if (lock.locked) return;
      e.stopImmediatePropagation();
      if (/^[0-9]$/.test(e.key)) {
        e.preventDefault();
        digit(e.key);
      } else if (e.key === "Backspace") {
        e.preventDefault();
        back();
      } else if (e.key === "Escape") {
        e.preventDefault();
        done(null);
      }
    }
    overlay.addEventListener("mousedown", (e) => {
      if (e.target === overlay) done(null);
    });
    overlay.addEventListener("click", (e) => {
      if (e.target.closest(".pin-cancel")) return done(null);
      const k = e.target.closest("[data-k]")?.dataset.k;
      if (k === "back") back();
      else if (k) digit(k);
    });
    window.addEventListener("keydown", onPromptKey, true);
    promptClose = done;
    draw();
    document.body.appendChild(overlay);
  });
}

// ---- the settings dialog's security row ----

export async function drawSecurityRow() {
  await readStatus();
  settle(false);
  const box = byId("settings-lock");
  if (box) box.checked = lock.status.enabled;
  byId("settings-lock-change")?.classList.toggle("hidden", !lock.status.enabled);
}

async function askNewPin() {
  const pin = await pinPrompt(tr("lock.set.title"), tr("lock.set.sub"));
  if (pin === null) return null;
  const again = await pinPrompt(tr("lock.repeat.title"));
  if (again === null) return null;
  if (again !== pin) {
    showToast(tr("lock.mismatch"));
    return null;
  }
  return pin;
}

async function setFlow() {
  const pin = await askNewPin();
  if (pin === null) return;
  try {
    await invoke("app_lock_set", { pin, current: null });
    showToast(tr("lock.enabled"));
  } catch (e) {
    showToast(errorText(e));
  }
}

async function changeFlow() {
  const current = await pinPrompt(tr("lock.current.title"));
  if (current === null) return;
  const pin = await askNewPin();
  if (pin === null) return;
  try {
    await invoke("app_lock_set", { pin, current });
    showToast(tr("lock.changed"));
  } catch (e) {
    showToast(errorText(e));
  }
}

async function removeFlow() {
  const current = await pinPrompt(tr("lock.off.title"), tr("lock.off.sub"));
  if (current === null) return;
  try {
    await invoke("app_lock_disable", { current });
    showToast(tr("lock.disabled"));
  } catch (e) {
    showToast(errorText(e));
  }
}

export function wireLockSettings() {
  onSettingsOpen(drawSecurityRow);
  byId("settings-lock")?.addEventListener("change", async (e) => {
    const on = e.target.checked;
    try {
      await (on ? setFlow() : removeFlow());
    } finally {
      await drawSecurityRow();
    }
  });
  byId("settings-lock-change")?.addEventListener("click", async () => {
    try {
      await changeFlow();
    } finally {
      await drawSecurityRow();
    }
  });
}
