// Desktop notifications of finished replies and of work in progress, and
// the send sound.
import { invoke } from "../shared/ipc.js";
import { tr } from "./i18n.js";
import { markdownPlain } from "./plain-text.js";
import { storage } from "./storage.js";

const PHASE_KEYS = {
  queued: "push.work.queued",
  thinking: "push.work.thinking",
  composing: "push.work.composing",
  writing: "push.work.composing",
  reading: "push.work.reading",
  writing_file: "push.work.writing_file",
  command: "push.work.command",
  web: "push.work.web",
  delegating: "push.work.delegating",
  working: "push.work.working",
  tool: "push.work.working",
  uploading: "push.work.uploading",
  file: "push.work.file",
};

export const progressBody = (phase) => tr(PHASE_KEYS[phase] ?? "push.work.default");

export function replyBody(text) {
  const t = markdownPlain(text).replace(/\s+/g, " ").trim();
  if (!t) return tr("push.file");
  return t.length > 140 ? t.slice(0, 140) : t;
}

export function agentTitle(agent) {
  const name = agent?.name || agent?.id || "";
  return String(agent?.id ?? "").startsWith("zura~") ? `${name} · ZURA` : name;
}

const pushOn = () => storage.get("novra.push") !== "off";
const agentAllows = (agent) => agent?.settings?.notifications !== false;
export const windowActive = () => document.visibilityState === "visible" && document.hasFocus();

let findAgent = () => null;
let openAgentId = () => null;
// The sidebar tells which agents exist and which chat is open.
export function setNotifyContext({ agentById, openId }) {
  findAgent = agentById;
  openAgentId = openId;
}

export function notifyMessage(agentId, text, call = invoke) {
  const agent = findAgent(agentId) ?? { id: agentId, name: agentId };
  if (!pushOn() || !agentAllows(agent)) return false;
  if (windowActive() && openAgentId() === agentId) return false;
  call("notify_native", {
    title: agentTitle(agent),
    body: replyBody(text),
    lockedTitle: tr("push.locked.title"),
    lockedBody: tr("push.locked.body"),
  }).catch(() => {});
  return true;
}

const progress = new Map(); // agent id -> last body sent

export function notifyProgress(agentId, phase, call = invoke) {
  if (windowActive()) {
    notifyProgressDone(agentId, call);
    return false;
  }
  const agent = findAgent(agentId) ?? { id: agentId, name: agentId };
  if (!pushOn() || !agentAllows(agent)) return false;
  const body = progressBody(phase);
  if (progress.get(agentId) === body) return false;
  progress.set(agentId, body);
  call("notify_progress", {
    key: agentId,
    title: tr("push.work.title", { name: agent.name || agentId }),
    body,
    finished: false,
    lockedTitle: tr("push.locked.title"),
    lockedBody: tr("push.locked.work"),
  }).catch(() => {});
  return true;
}

export function notifyProgressDone(agentId, call = invoke) {
  if (!progress.has(agentId)) return false;
  progress.delete(agentId);
  call("notify_progress", { key: agentId, title: "", body: "", finished: true }).catch(() => {});
  return true;
}

export function finishAllProgress() {
  for (const id of [...progress.keys()]) notifyProgressDone(id);
}

export function wireProgressFinish() {
  window.addEventListener("focus", finishAllProgress);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") finishAllProgress();
  });
}

// One audio context for the page: making one costs tens of milliseconds
// (the audio device is opened), too much for the moment of sending. It is
// made while the page is idle after the user's first key or click, and only
// resumed when the sound plays.
let soundCtx = null;

function audioContext() {
  if (!soundCtx) {
    const Ctx = window.AudioContext || window.webkitAudioContext;
    soundCtx = new Ctx();
  }
  if (soundCtx.state === "suspended") soundCtx.resume().catch(() => {});
  return soundCtx;
}

// Plays a sound file's bytes through the page's audio context; resolves when
// it has played. The web view of the desktop window refuses media elements
// that start without a click (a spoken answer arrives later), and where no
// sound server runs its media elements can stop the page; the context, made
// after the user's first key or click, has neither trouble.
export async function playSoundBytes(bytes) {
  const ctx = audioContext();
  const buffer = await ctx.decodeAudioData(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
  const source = ctx.createBufferSource();
  source.buffer = buffer;
  source.connect(ctx.destination);
  // A context that cannot run (no sound device) never ends its sources: the
  // sound counts as played after its length and a little more.
  await new Promise((ok) => {
    source.onended = ok;
    setTimeout(ok, buffer.duration * 1000 + 2000);
    source.start();
  });
  source.disconnect();
}

export function warmSendSound() {
  if (soundCtx || storage.get("novra.sound") === "off") return;
  const idle = window.requestIdleCallback ?? ((f) => setTimeout(f, 200));
  idle(() => {
    try {
      audioContext();
    } catch {}
  });
}

export function playSendSound() {
  if (storage.get("novra.sound") === "off") return;
  try {
    const ctx = audioContext();
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    const t = ctx.currentTime;
    osc.type = "sine";
    osc.frequency.setValueAtTime(660, t);
    osc.frequency.exponentialRampToValueAtTime(990, t + 0.08);
    gain.gain.setValueAtTime(0.0001, t);
    gain.gain.exponentialRampToValueAtTime(0.12, t + 0.01);
    gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.16);
    osc.connect(gain).connect(ctx.destination);
    osc.start(t);
    osc.stop(t + 0.18);
    osc.onended = () => {
      osc.disconnect();
      gain.disconnect();
    };
  } catch {}
}
