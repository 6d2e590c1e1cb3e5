// Voice input of the composer: the microphone button records, a second
// press stops, the recording is turned into text by the native speech
// engine and the text joins the field.
import { invoke } from "../shared/ipc.js";
import { byId } from "../ui/dom.js";
import { userErrorText } from "../ui/errors.js";
import { showToast } from "../ui/feedback.js";
import { tr } from "../ui/i18n.js";
import { recorderType, recordingType } from "./attach-rules.js";
import { state } from "./state.js";

// idle → asking (for the microphone) → recording → recognizing → idle
const mic = { phase: "idle", recorder: null, stream: null, chunks: [], type: "" };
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
  mic.recorder = null;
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
  const chosen = recorderType((t) => MediaRecorder.isTypeSupported(t));
  let recorder;
  try {
    recorder = chosen ? new MediaRecorder(stream, { mimeType: chosen }) : new MediaRecorder(stream);
  } catch (err) {
    for (const t of stream.getTracks()) t.stop();
    mic.phase = "idle";
    showToast(tr("mic.no.access", { err: err?.message || String(err) }));
    return;
  }
  mic.stream = stream;
  mic.recorder = recorder;
  mic.chunks = [];
  mic.type = chosen;
  recorder.addEventListener("dataavailable", (e) => {
    if (e.data?.size) mic.chunks.push(e.data);
  });
  recorder.addEventListener("stop", () => finish(recorder));
  recorder.start();
  mic.phase = "recording";
  draw();
}

async function finish(recorder) {
  const type = recordingType(recorder.mimeType, mic.type);
  const blob = new Blob(mic.chunks, { type });
  mic.chunks = [];
  releaseMic();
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
    showToast(tr("mic.failed", { err: userErrorText(err) }));
  }
  mic.phase = "idle";
  draw();
}

export function toggleVoice() {
  if (!state.openId) {
    showToast(tr("mic.select.agent"));
    return;
  }
  if (mic.phase === "recording") {
    if (mic.recorder?.state !== "inactive") mic.recorder?.stop();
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

