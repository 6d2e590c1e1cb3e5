// The pill page's state and what it shows: the mode, the window height it
// asks for, the hint over the level bars, the outcome line and the timers
// that hide the pill again.
import { invoke } from "../shared/ipc.js";
import { byId } from "../ui/dom.js";
import { clampHeight, doneModeHeight, HEIGHT_AGENTS, HEIGHT_MIN, textModeHeight } from "./rules.js";

export const pill = {
  mode: "recording",   // recording, text, agents, done
  activity: "idle",    // idle, starting, recording, transcribing, sending
  run: 0,              // raised by every recording and every close
  kept: "",            // the recognised (and corrected) text
  closeTimer: null,
  backTimer: null,
  barColour: "#B9C8D8",
};

// The page's own mark of its activity, read by tests and the benchmark.
export function setActivity(a) {
  pill.activity = a;
  const root = byId("pill");
  if (root) root.dataset.activity = a;
  if (a === "recording") root?.setAttribute("data-recording-since", String(Date.now()));
}

export function resizePill(h) {
  invoke("pill_resize", { height: clampHeight(h) }).catch(() => {});
}

export function fitTextMode() {
  requestAnimationFrame(() => {
    if (pill.mode !== "text") return;
    const bar = byId("bar")?.offsetHeight ?? 54;
    const body = byId("text-body")?.scrollHeight ?? 0;
    const foot = byId("text-foot")?.offsetHeight ?? 54;
    resizePill(textModeHeight(bar, body, foot));
  });
}

// The outcome line is shown whole: it wraps, and the window grows to hold
// it (a line taller than the largest window scrolls inside it).
function fitDoneMode() {
  const bar = byId("bar")?.offsetHeight;
  resizePill(bar ? doneModeHeight(bar) : HEIGHT_MIN);
}

export function setMode(mode) {
  pill.mode = mode;
  const root = byId("pill");
  if (!root) return;
  root.dataset.mode = mode;
  root.classList.toggle("expanded", mode === "text" || mode === "agents");
  for (const el of root.querySelectorAll("[data-in]")) el.classList.toggle("hidden", !el.dataset.in.split(" ").includes(mode));
  if (mode === "text") fitTextMode();
  else if (mode === "done") fitDoneMode();
  else resizePill(mode === "agents" ? HEIGHT_AGENTS : HEIGHT_MIN);
}

let hintNow = "";
export function setHint(kind, text = "", icon = "") {
  const key = `${kind}|${text}|${icon}`;
  if (key === hintNow) return;
  hintNow = key;
  const meter = byId("meter");
  if (meter) meter.dataset.hint = kind;
  const ic = byId("hint-ic");
  if (ic) ic.textContent = icon;
  ic?.classList.toggle("hidden", !icon);
  const t = byId("hint-text");
  if (t) t.textContent = text;
}

const RESULT_ICONS = { info: "", ok: "check", err: "error", warn: "mic_off" };

export function setResult(text, kind) {
  const box = byId("result");
  if (box) {
    for (const k of Object.keys(RESULT_ICONS)) box.classList.toggle(k, k === kind);
  }
  const ic = byId("result-ic");
  if (ic) ic.textContent = RESULT_ICONS[kind] ?? "";
  const t = byId("result-text");
  if (t) {
    t.textContent = text;
    t.scrollTop = 0;
  }
  if (pill.mode === "done") fitDoneMode();
}

// The line first, then the mode: the window is sized once, for this line.
export function showResult(text, kind) {
  setResult(text, kind);
  setMode("done");
}

// The page's close (set by the entry): the timers below end in it.
let closer = () => {};
export function setCloser(fn) {
  closer = fn;
}

export function closeLater(ms) {
  clearTimeout(pill.closeTimer);
  pill.closeTimer = setTimeout(() => closer(), ms);
}

export function clearPillTimers() {
  clearTimeout(pill.closeTimer);
  clearTimeout(pill.backTimer);
  pill.closeTimer = null;
  pill.backTimer = null;
}

// The text field's plain text.
export const fieldText = () => byId("text-body")?.innerText.replace(/\n$/, "") ?? "";

export function setFieldText(text) {
  const el = byId("text-body");
  if (el) el.textContent = text;
}
