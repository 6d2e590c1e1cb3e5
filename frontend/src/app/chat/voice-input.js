// Voice input of the composer: the microphone button records, a second
// press stops, the recording is turned into text by the native speech
// engine and the text joins the field.
import { invoke } from "../../shared/ipc.js";
import { byId } from "../../ui/dom.js";
import { errorText, userErrorText } from "../../ui/errors.js";
import { showToast } from "../../ui/feedback.js";
import { tr } from "../../ui/i18n.js";
import { recorderType, recordingType, wavFromSamples } from "./attach-rules.js";
import { state } from "../state.js";

// idle → asking (for the microphone) → recording → recognizing → idle
const mic = { phase: "idle", stream: null, stop: null };
let deliver = () => {};

function draw() {
  const btn = byId("mic-btn");
  if (!btn) return;
  const icon = btn.querySelector(".icon");
  btn.classList.toggle("recording", mic.phase === "recording");
  btn.classList.toggle("recognizing", mic.phase === "recognizing");
  byId("mic-ring")?.classList.toggle("hidden", mic.phase !== "recording");
  if (icon) icon.textContent = mic.phase === "recording" ? "stop" : "mic";
  btn.querySelector(".spinner")?.classList.toggle("hidden", mic.phase !== "recognizing");
  btn.title = mic.phase === "recognizing" ? tr("mic.recognizing") : tr("composer.voice");
  btn.disabled = mic.phase === "recognizing";
}

function readAsDataUrl(blob) {
  return new Promise((ok, fail) => {
    const r = new FileReader();
    r.onload = () => ok(String(r.result));
    r.onerror = () => fail(String(r.error?.message ?? r.error ?? "read"));
    r.readAsDataURL(blob);
  });
}

function releaseMic() {
  for (const t of mic.stream?.getTracks() ?? []) t.stop();
  mic.stream = null;
}

async function start() {
  mic.phase = "asking";
  let stream;
  try {
    // The recogniser does better with the raw signal than with the
    // browser's voice-call processing.
    stream = await navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
    });
  } catch (err) {
    mic.phase = "idle";
    showToast(tr("mic.no.access", { err: err?.message || err?.name || String(err) }));
    return;
  }
  mic.stream = stream;
  try {
    startRecorder(stream);
  } catch {
    // Some web views hand out the microphone but cannot encode a recording
    // (no recorder, no type it takes, or a start that throws): the samples
    // are then taken through Web Audio and written as a WAV file.
    try {
      startSampler(stream);
    } catch (err) {
      releaseMic();
      mic.phase = "idle";
      showToast(tr("mic.no.access", { err: err?.message || String(err) }));
      return;
    }
  }
  mic.phase = "recording";
  draw();
}

function startRecorder(stream) {
  if (typeof MediaRecorder !== "function") throw new Error("MediaRecorder");
  const chosen = recorderType((t) => MediaRecorder.isTypeSupported(t));
  const recorder = chosen ? new MediaRecorder(stream, { mimeType: chosen }) : new MediaRecorder(stream);
  const chunks = [];
  recorder.addEventListener("dataavailable", (e) => {
    if (e.data?.size) chunks.push(e.data);
  });
  recorder.addEventListener("stop", () => {
    const type = recordingType(recorder.mimeType, chosen);
    finish(new Blob(chunks, { type }), type);
  });
  recorder.start();
  mic.stop = () => {
    if (recorder.state !== "inactive") recorder.stop();
  };
}

function startSampler(stream) {
  const Ctx = window.AudioContext || window.webkitAudioContext;
  const ctx = new Ctx();
  const source = ctx.createMediaStreamSource(stream);
  const tap = ctx.createScriptProcessor(4096, 1, 1);
  const blocks = [];
  tap.onaudioprocess = (e) => blocks.push(new Float32Array(e.inputBuffer.getChannelData(0)));
  source.connect(tap);
  tap.connect(ctx.destination);
  ctx.resume?.().catch(() => {});
  mic.stop = () => {
    source.disconnect();
    tap.disconnect();
    const rate = ctx.sampleRate;
    ctx.close().catch(() => {});
    const bytes = blocks.length ? wavFromSamples(blocks, rate) : new Uint8Array(0);
    finish(new Blob([bytes], { type: "audio/wav" }), "audio/wav");
  };
}

async function finish(blob, type) {
  releaseMic();
  mic.stop = null;
  if (!blob.size) {
    mic.phase = "idle";
    draw();
    return;
  }
  mic.phase = "recognizing";
  draw();
  try {
    const text = await invoke("transcribe", { audioBase64: await readAsDataUrl(blob), mime: type });
    const piece = String(text ?? "").trim();
    if (piece) deliver(piece);
  } catch (err) {
    // A build without the speech engine: said in words, not by the folder
    // the native side looked in.
    const missing = errorText(err).includes("Встроенный движок распознавания не найден");
    showToast(missing ? tr("mic.no.engine") : tr("mic.failed", { err: userErrorText(err) }));
  }
  mic.phase = "idle";
  draw();
}

export function toggleVoice() {
  // A recording under way always stops, even when its chat was closed meanwhile.
  if (mic.phase === "recording") {
    mic.stop?.();
    return;
  }
  if (!state.openId) {
    showToast(tr("mic.select.agent"));
    return;
  }
  if (mic.phase === "idle") start();
}

// `onText` receives each recognised text.
export function wireVoice(onText) {
  deliver = onText;
  byId("mic-btn")?.addEventListener("click", toggleVoice);
  draw();
}

