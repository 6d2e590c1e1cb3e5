// The pill page's rules without a page: what counts as noise, the level
// meter's arithmetic, the window heights it asks for, the addressee and the
// picker's rows, message ids and what a send's progress shows.
import { shownErrorText } from "../ui/errors.js";
import { initialColour } from "../ui/theme.js";

export const HEIGHT_MIN = 72;
export const HEIGHT_AGENTS = 380;
export const HEIGHT_MAX = 520;
export const TEXT_MAX = 230;
export const TEXT_PAD_TOP = 14;
export const TEXT_PAD_BOTTOM = 6;
export const MIN_AUDIO_BYTES = 1800;
export const MIN_AUDIO_MS = 300;
export const PROMPT_MAX = 220;
export const SPEECH_LEVEL = 0.22;
export const SILENCE_WARN_MS = 3000;
export const HISTORY_STEP_MS = 45;
export const HISTORY_KEEP = 120;
export const DRAG_START_PX = 4;
export const RECENT_KEEP = 6;

// How long the microphone may take to open before the pill takes it as
// refused: some web views never answer the request on a machine without one
// (a machine whose device list holds no microphone is told at once).
export const MIC_OPEN_MS = 8000;
// How long a stopped recorder may take to hand its recording over.
export const RECORDER_STOP_MS = 3000;

// How long an outcome line stays before the pill hides itself.
export const CLOSE_MS = { error: 2600, notHeard: 2200, noEngine: 4500, recognition: 3000, noAgent: 2000, sent: 1400 };
export const BACK_TO_TEXT_MS = 2400;
// A failure line is shown whole, so it stays long enough to be read before
// the text comes back: BACK_TO_TEXT_MS for a reason of up to 48 characters,
// and a quick reader's pace for each character beyond.
const FAILURE_READ_FREE = 48;
const FAILURE_READ_MS_PER_CHAR = 40;
const failureStayMs = (reason) =>
  BACK_TO_TEXT_MS + FAILURE_READ_MS_PER_CHAR * Math.max(0, [...String(reason ?? "")].length - FAILURE_READ_FREE);

// What the recogniser makes of silence and background sound.
export const NOISE_PHRASES = new Set([
  "спасибо", "спасибо.", "продолжение следует", "продолжение следует...", "субтитры", "субтитры сделал",
  "до новых встреч", "до новых встреч.", "thank you", "thank you.", "thanks for watching", "you", ".", "..", "...",
  "пока", "ну", "э", "а", "и",
]);

export function isNoise(text) {
  const t = String(text ?? "").trim();
  if (!t) return true;
  if (NOISE_PHRASES.has(t.toLowerCase())) return true;
  return (t.match(/[\p{L}\p{N}]/gu) ?? []).length <= 1;
}

// ---- the level meter ----

// The root mean square of an analyser's time-domain bytes (128 is silence).
export function rmsOf(bytes) {
  if (!bytes?.length) return 0;
  let sum = 0;
  for (let i = 0; i < bytes.length; i++) {
    const v = (bytes[i] - 128) / 128;
    sum += v * v;
  }
  return Math.sqrt(sum / bytes.length);
}

// −50 dB gives 0 and −8 dB gives 1.
export function levelOf(rms) {
  if (!(rms > 0)) return 0;
  return Math.min(1, Math.max(0, (20 * Math.log10(rms) + 50) / 42));
}

// The shown level follows a rise quickly and a fall slowly.
export const smoothLevel = (level, target) => level + (target - level) * (target > level ? 0.6 : 0.25);

export function timerText(ms) {
  const s = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// The hint over the bars: gone once speech was heard, a warning after three
// silent seconds.
export function hintFor(heard, sinceStartMs) {
  if (heard) return { kind: "none" };
  if (sinceStartMs >= SILENCE_WARN_MS) return { kind: "warn", text: "Микрофон молчит", icon: "mic_off" };
  return { kind: "listen", text: "Говорите…" };
}

// The bars of the level history on a canvas of width × height device
// pixels: 3 px wide with 3 px gaps, aligned to the right edge, the newest on
// the right, older ones fading out.
export function barsFor(history, width, height) {
  const n = Math.max(1, Math.floor((width + 3) / 6));
  const x0 = width - (n * 6 - 3);
  const bars = [];
  for (let i = 0; i < n; i++) {
    const back = n - i;
    const value = back <= history.length ? history[history.length - back] : 0;
    const h = 3 + value * (height - 2 - 3);
    bars.push({ x: x0 + i * 6, y: (height - h) / 2, w: 3, h, alpha: Math.min(1, 0.18 + (1.5 * i) / n) });
  }
  return bars;
}

// ---- window heights ----

export const clampHeight = (h) => Math.min(HEIGHT_MAX, Math.max(HEIGHT_MIN, Math.round(Number(h) || 0)));

// The window in mode text: the bar, the text up to 230 px, the footer.
export const textModeHeight = (bar, text, foot) => TEXT_PAD_TOP + bar + Math.min(text, TEXT_MAX) + TEXT_PAD_BOTTOM + foot;

// The window in mode done: the bar holding the outcome line, which wraps,
// with the frame's 6 px and the block's 1 px edge above and below it. A bar
// of one line (58 px) gives HEIGHT_MIN.
export const doneModeHeight = (bar) => bar + 2 * (6 + 1);

// ---- the addressee ----

// The pill lists every agent but the built-in demo ones.
export const pillAgents = (list) => (Array.isArray(list) ? list.filter((a) => a && a.connector?.kind !== "mock") : []);

export function readRecent(value) {
  let v = value;
  if (typeof v === "string") {
    try {
      v = JSON.parse(v);
    } catch {
      return [];
    }
  }
  return Array.isArray(v) && v.every((x) => typeof x === "string") ? v : [];
}

export function withRecent(recent, id) {
  return [id, ...readRecent(recent).filter((x) => x !== id)].slice(0, RECENT_KEEP);
}

// The agent a text goes to: the one last chosen, else the most recent one
// still listed, else the first; "" with no agents.
export function currentFrom(agents, stored, recent) {
  const has = (id) => agents.some((a) => a.id === id);
  if (stored && has(stored)) return stored;
  const r = readRecent(recent).find(has);
  if (r) return r;
  return agents[0]?.id ?? "";
}

// The picker's rows: with a search, every agent whose name holds it (any
// case) and no groups; without one, the recent ones first, then the rest.
export function pickerGroups(agents, search, recent) {
  const q = String(search ?? "").trim().toLowerCase();
  if (q) return { recent: [], rest: agents.filter((a) => String(a.name ?? "").toLowerCase().includes(q)) };
  const ids = readRecent(recent);
  const first = ids.map((id) => agents.find((a) => a.id === id)).filter(Boolean);
  const taken = new Set(first.map((a) => a.id));
  return { recent: first, rest: agents.filter((a) => !taken.has(a.id)) };
}

// Arrow keys over `count` rows: from none, down is the first and up the last.
export function moveHighlight(index, count, step) {
  if (!count) return -1;
  if (index < 0) return step > 0 ? 0 : count - 1;
  return Math.min(count - 1, Math.max(0, index + step));
}

export function avatarLetter(agent) {
  const s = String(agent?.avatarInitial || [...String(agent?.name ?? "")][0] || "?");
  return s.toUpperCase();
}

// The letter's colour on the agent's colour; null leaves the default.
export const avatarInk = (color) => (/^#[0-9a-fA-F]{6}$/.test(String(color ?? "")) ? initialColour(color).toUpperCase() : null);

export function imageTypeOf(path) {
  const p = String(path ?? "").toLowerCase();
  if (p.endsWith(".jpg") || p.endsWith(".jpeg")) return "image/jpeg";
  if (p.endsWith(".webp")) return "image/webp";
  return "image/png";
}

// The recogniser's hint: the agents' names.
export function promptOf(agents) {
  return agents.map((a) => String(a.name ?? "")).filter(Boolean).join(", ").slice(0, PROMPT_MAX);
}

// ---- sending ----

function randomTail(n, random) {
  let s = "";
  for (let i = 0; i < n; i++) s += Math.floor(random() * 36).toString(36);
  return s;
}

export const newMessageId = (now = Date.now(), random = Math.random) => `pill-${now.toString(36)}${randomTail(8, random)}`;

// A repeated send of the same text to the same agent keeps its id, so the
// native side can tell a message it already has.
export function messageIdFor(last, agentId, text, make = newMessageId) {
  if (last && last.agentId === agentId && last.text === text) return last.id;
  return make();
}

const folded = (text, max = Infinity) => String(text ?? "").replace(/\s+/g, " ").trim().slice(0, max);

// What one progress event of a send means: whether the agent has the
// message now, the line the pill shows and the notification to send.
export function turnOutcome(accepted, event, name) {
  const sent = { kind: "ok", text: `Отправлено: ${name}`, closing: true };
  if (event.type === "saved") return { accepted: true, show: accepted ? null : sent, notify: null };
  if (event.isError) {
    if (accepted) return { accepted: true, show: null, notify: event.dropped ? null : "Агент не смог ответить, откройте чат" };
    // The whole reason, without the window's mark of its kind: its end
    // often says what to do about it.
    const reason = folded(shownErrorText(event.text));
    const text = reason ? `Не отправилось: ${reason}` : "Не отправилось";
    return { accepted: false, show: { kind: "err", text, closing: false, stayMs: failureStayMs(reason) }, notify: "Не удалось отправить задачу" };
  }
  const reply = folded(event.text, 140);
  if (accepted) return { accepted: true, show: null, notify: reply || "Агент ответил" };
  return { accepted: true, show: sent, notify: reply || "Задача принята" };
}
