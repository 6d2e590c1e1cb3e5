// The pill's voice: opening the microphone, recording with a level meter,
// handing the recording to the recogniser, throwing away noise, and closing
// the pill with everything released.
import { invoke } from "../shared/ipc.js";
import { recorderType, recordingType, wavFromSamples } from "../app/chat/attach-rules.js";
import { byId } from "../ui/dom.js";
import { book, forgetLastSend, showText } from "./agents.js";
import {
  barsFor, CLOSE_MS, hintFor, HISTORY_KEEP, HISTORY_STEP_MS, isNoise, levelOf, MIC_OPEN_MS, MIN_AUDIO_BYTES,
  MIN_AUDIO_MS, promptOf, RECORDER_STOP_MS, rmsOf, smoothLevel, SPEECH_LEVEL, timerText,
} from "./rules.js";
import { clearPillTimers, closeLater, pill, setActivity, setFieldText, setHint, setMode, showResult } from "./view.js";

const mic = {
  stream: null,
  ctx: null,
  analyser: null,
  source: null,
  recorder: null,     // {state, stop(), detach()}
  frame: 0,
  level: 0,
  history: [],
  lastPush: 0,
  heard: false,
  startedAt: 0,
};

function logError(what, e) {
  console.error(`pill: ${what}`, e);
}

const stopStream = (stream) => {
  for (const t of stream?.getTracks() ?? []) t.stop();
};

export function releaseMic() {
  cancelAnimationFrame(mic.frame);
  mic.frame = 0;
  mic.ctx?.close().catch(() => {});
  mic.ctx = null;
  mic.analyser = null;
  mic.source = null;
  stopStream(mic.stream);
  mic.stream = null;
}

function clearCanvas() {
  const c = byId("wave");
  c?.getContext("2d")?.clearRect(0, 0, c.width, c.height);
}

export function resetMeter() {
  mic.history = [];
  mic.level = 0;
  mic.heard = false;
  mic.lastPush = 0;
  const t = byId("timer-text");
  if (t) t.textContent = "0:00";
  byId("rec-dot")?.classList.remove("live");
  const stop = byId("stop-btn");
  if (stop) {
    stop.disabled = false;
    stop.classList.remove("busy");
  }
  setHint("listen", "Говорите…");
  clearCanvas();
}

export function drawBars() {
  const c = byId("wave");
  if (!c) return;
  const ratio = window.devicePixelRatio || 1;
  const w = Math.round(c.clientWidth * ratio), h = Math.round(c.clientHeight * ratio);
  if (c.width !== w) c.width = w;
  if (c.height !== h) c.height = h;
  const g = c.getContext("2d");
  if (!g) return;
  g.clearRect(0, 0, w, h);
  g.fillStyle = pill.barColour;
  for (const b of barsFor(mic.history, w, h)) {
    g.globalAlpha = b.alpha;
    g.beginPath();
    if (g.roundRect) g.roundRect(b.x, b.y, b.w, b.h, 1.5);
    else g.rect(b.x, b.y, b.w, b.h);
    g.fill();
  }
  g.globalAlpha = 1;
}

function meterFrame() {
  const now = performance.now();
  if (mic.analyser) {
    const bytes = new Uint8Array(512);
    mic.analyser.getByteTimeDomainData(bytes);
    mic.level = smoothLevel(mic.level, levelOf(rmsOf(bytes)));
  }
  if (mic.level >= SPEECH_LEVEL) mic.heard = true;
  if (now - mic.lastPush >= HISTORY_STEP_MS) {
    mic.history.push(mic.level);
    if (mic.history.length > HISTORY_KEEP) mic.history.splice(0, mic.history.length - HISTORY_KEEP);
    mic.lastPush = now;
  }
  const t = byId("timer-text");
  if (t) t.textContent = timerText(now - mic.startedAt);
  const hint = hintFor(mic.heard, now - mic.startedAt);
  setHint(hint.kind, hint.text ?? "", hint.icon ?? "");
  if (pill.mode === "recording") drawBars();
  mic.frame = requestAnimationFrame(meterFrame);
}

// The engine's first look at the sound devices takes a second or more: done
// when the page starts, the one made at a press answers at once.
export function lookAtDevices() {
  navigator.mediaDevices?.enumerateDevices?.().catch(() => {});
}

// False only when the device list says there is no microphone; a list that
// cannot be read leaves the answer to the request itself.
async function microphoneListed() {
  try {
    return (await navigator.mediaDevices.enumerateDevices()).some((d) => d.kind === "audioinput");
  } catch {
    return true;
  }
}

// Which road ended the last wait for the microphone ("asking" meanwhile):
// "open", "refused", "absent" (the device list has none) or "timeout". The
// page's own mark, read by tests: from outside, a quick refusal and the
// fallback below look alike.
function markMicRoad(road) {
  const root = byId("pill");
  if (root) root.dataset.mic = road;
}

// The microphone's stream. A machine without a microphone is known from its
// device list at once, while some web views let the request itself hang, so
// a request unanswered after MIC_OPEN_MS counts as refused. A stream that
// arrives after that is closed at once.
function askMicrophone() {
  markMicRoad("asking");
  return new Promise((ok, fail) => {
    let settled = false;
    const settle = (road, answer, value) => {
      if (settled) return false;
      settled = true;
      clearTimeout(timer);
      markMicRoad(road);
      answer(value);
      return true;
    };
    const timer = setTimeout(() => settle("timeout", fail, new Error("the microphone did not open in time")), MIC_OPEN_MS);
    microphoneListed().then((listed) => listed || settle("absent", fail, new Error("no microphone")));
    // The recogniser does better with the raw signal than with voice-call
    // processing.
    navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
    }).then((stream) => settle("open", ok, stream) || stopStream(stream), (e) => settle("refused", fail, e));
  });
}

// The level meter on the open stream.
function connectMeter() {
  try {
    const Ctx = window.AudioContext || window.webkitAudioContext;
    mic.ctx = new Ctx();
    mic.ctx.resume?.().catch(() => {});
    const source = mic.ctx.createMediaStreamSource(mic.stream);
    const analyser = mic.ctx.createAnalyser();
    analyser.fftSize = 512;
    analyser.smoothingTimeConstant = 0.6;
    source.connect(analyser);
    mic.analyser = analyser;
    mic.source = source;
  } catch (e) {
    // No meter then; the recording itself goes on.
    logError("level meter", e);
    mic.analyser = null;
  }
}

// A recorder with the first type the web view takes. Some web views hand
// out the microphone but cannot encode (no type taken, or a start that
// throws): the samples are then read through Web Audio and written as WAV.
function makeRecorder(onStop) {
  try {
    if (typeof MediaRecorder !== "function") throw new Error("MediaRecorder");
    const chosen = recorderType((t) => MediaRecorder.isTypeSupported(t));
    const rec = chosen ? new MediaRecorder(mic.stream, { mimeType: chosen }) : new MediaRecorder(mic.stream);
    const chunks = [];
    rec.addEventListener("dataavailable", (e) => {
      if (e.data?.size) chunks.push(e.data);
    });
    let handler = () => onStop(chunks, recordingType(rec.mimeType, chosen));
    rec.addEventListener("stop", () => handler());
    rec.start();
    // A recorder that took the call but is not recording would never hand
    // anything over: the samples are read instead.
    if (rec.state !== "recording") {
      handler = () => {};
      throw new Error(`the recorder did not start (${rec.state})`);
    }
    return {
      get state() {
        return rec.state;
      },
      stop: () => rec.stop(),
      detach: () => (handler = () => {}),
    };
  } catch (e) {
    logError("recorder, reading samples instead", e);
  }
  const ctx = mic.ctx;
  if (!ctx) throw new Error("no audio context");
  const source = mic.source ?? ctx.createMediaStreamSource(mic.stream);
  const tap = ctx.createScriptProcessor(4096, 1, 1);
  const blocks = [];
  tap.onaudioprocess = (e) => blocks.push(new Float32Array(e.inputBuffer.getChannelData(0)));
  source.connect(tap);
  tap.connect(ctx.destination);
  let state = "recording";
  let handler = onStop;
  return {
    get state() {
      return state;
    },
    stop() {
      state = "inactive";
      source.disconnect(tap);
      tap.disconnect();
      const bytes = blocks.length ? wavFromSamples(blocks, ctx.sampleRate) : new Uint8Array(0);
      // Like a recorder's stop event, after the call returns.
      setTimeout(() => handler(bytes.length ? [new Blob([bytes], { type: "audio/wav" })] : [], "audio/wav"), 0);
    },
    detach: () => (handler = () => {}),
  };
}

export async function startRecording() {
  if (pill.activity !== "idle") return;
  clearPillTimers();
  if (!book.agents.length) {
    showResult("Нет агентов. Добавьте агента в приложении", "err");
    closeLater(CLOSE_MS.error);
    return;
  }
  const run = ++pill.run;
  forgetLastSend();
  pill.kept = "";
  setFieldText("");
  resetMeter();
  setHint("busy", "Включаю микрофон…");
  setMode("recording");
  setActivity("starting");
  let stream;
  try {
    stream = mic.stream?.active ? mic.stream : await askMicrophone();
  } catch (e) {
    logError("microphone", e);
    if (run === pill.run) noMicrophone();
    return;
  }
  if (run !== pill.run) {
    // Given up meanwhile (stopped, closed, or another recording started):
    // a stream opened for this run is nobody's.
    if (stream !== mic.stream) stopStream(stream);
    else if (pill.activity === "idle") releaseMic();
    return;
  }
  mic.stream = stream;
  connectMeter();
  try {
    mic.recorder = makeRecorder((chunks, type) => {
      const duration = performance.now() - mic.startedAt;
      mic.recorder = null;
      releaseMic();
      afterRecording(chunks, type, duration, run);
    });
  } catch (e) {
    logError("recording", e);
    releaseMic();
    setActivity("idle");
    showResult("Не удалось начать запись", "err");
    closeLater(CLOSE_MS.error);
    return;
  }
  mic.startedAt = performance.now();
  setActivity("recording");
  byId("rec-dot")?.classList.add("live");
  mic.frame = requestAnimationFrame(meterFrame);
}

function noMicrophone() {
  releaseMic();
  setActivity("idle");
  showResult("Нет доступа к микрофону", "err");
  closeLater(CLOSE_MS.error);
}

// The stop button stops whatever state the pill is in: a recording; a start
// still waiting for the microphone, which the user gave up and nothing
// refused, so the pill closes quietly as Escape closes it (a stream that
// arrives later is closed); and the idle bar, which closes.
export function stopPressed() {
  if (pill.activity === "starting" || (pill.activity === "idle" && pill.mode === "recording")) closePill();
  else stopRecording();
}

function stopFailed(e) {
  logError("stopping", e);
  mic.recorder?.detach();
  mic.recorder = null;
  releaseMic();
  setActivity("idle");
  showResult("Не удалось остановить запись", "err");
  closeLater(CLOSE_MS.error);
}

export function stopRecording() {
  if (pill.activity !== "recording" || !mic.recorder) return;
  setActivity("transcribing");
  cancelAnimationFrame(mic.frame);
  mic.frame = 0;
  byId("rec-dot")?.classList.remove("live");
  const stop = byId("stop-btn");
  if (stop) {
    stop.disabled = true;
    stop.classList.add("busy");
  }
  setHint("busy", "Распознаю…");
  if (pill.mode === "recording") drawBars();
  const recorder = mic.recorder;
  try {
    recorder.stop();
  } catch (e) {
    stopFailed(e);
    return;
  }
  // A recorder that never hands its recording over would leave the pill
  // recognising for good.
  const run = pill.run;
  setTimeout(() => {
    if (run === pill.run && mic.recorder === recorder) stopFailed(new Error("the recorder did not stop"));
  }, RECORDER_STOP_MS);
}

function readAsDataUrl(blob) {
  return new Promise((ok, fail) => {
    const r = new FileReader();
    r.onload = () => ok(String(r.result));
    r.onerror = () => fail(r.error);
    r.readAsDataURL(blob);
  });
}

function notHeard() {
  setActivity("idle");
  showResult("Не расслышал. Попробуйте ещё раз", "warn");
  closeLater(CLOSE_MS.notHeard);
}

async function afterRecording(chunks, type, duration, run) {
  if (run !== pill.run) return;
  const size = chunks.reduce((n, c) => n + c.size, 0);
  if (!chunks.length || size < MIN_AUDIO_BYTES || duration < MIN_AUDIO_MS) return notHeard();
  let text;
  try {
    const audioBase64 = await readAsDataUrl(new Blob(chunks, { type }));
    text = String((await invoke("transcribe", { audioBase64, mime: type, prompt: promptOf(book.agents) })) ?? "").trim();
  } catch (e) {
    logError("recognition", e);
    if (run !== pill.run) return;
    setActivity("idle");
    if (String(e ?? "").includes("Встроенный движок распознавания не найден")) {
      showResult("Голос недоступен: установите полную версию", "err");
      closeLater(CLOSE_MS.noEngine);
    } else {
      showResult("Не удалось распознать речь", "err");
      closeLater(CLOSE_MS.recognition);
    }
    return;
  }
  if (run !== pill.run) return;
  setActivity("idle");
  if (isNoise(text)) return notHeard();
  pill.kept = text;
  if (pill.mode === "agents") setFieldText(text);
  else showText();
}

export function closePill() {
  clearPillTimers();
  pill.run += 1;
  forgetLastSend();
  if (mic.recorder && mic.recorder.state !== "inactive") {
    mic.recorder.detach();
    try {
      mic.recorder.stop();
    } catch {}
  }
  mic.recorder = null;
  setActivity("idle");
  releaseMic();
  pill.kept = "";
  setFieldText("");
  resetMeter();
  setMode("recording");
  // Hidden once the idle bar is painted: a window shown again starts from
  // the picture it had, and the outcome line must not come back over the
  // fading recording controls. A recording started meanwhile keeps it shown.
  const run = pill.run;
  requestAnimationFrame(() => requestAnimationFrame(() => {
    if (run === pill.run && pill.activity === "idle") invoke("pill_hide").catch(() => {});
  }));
}
