// The pill window's page: the hot key starts a recording, stops it and
// sends the corrected text; the buttons, the keyboard and dragging the bar.
import "./styles/pill.css";
import { invoke, listen } from "./shared/ipc.js";
import { byId } from "./ui/dom.js";
import { storage } from "./ui/storage.js";
import { applyAccent, readAccent } from "./ui/theme.js";
import {
  chooseAgent, leavePicker, loadPillAgents, moveInPicker, onSearchInput, onTextEdited, openPicker, pickHighlighted, sendText,
  setBarsRedraw, showText,
} from "./pill/agents.js";
import {
  closePill, drawBars, lookAtDevices, releaseMic, startRecording, stopPressed, stopRecording,
} from "./pill/recording.js";
import { DRAG_START_PX } from "./pill/rules.js";
import { pill, setCloser, setHint, setMode } from "./pill/view.js";

export function applyPillTheme() {
  const theme = storage.get("novra.theme") === "light" ? "light" : "dark";
  document.documentElement.dataset.theme = theme;
  document.documentElement.classList.toggle("dark", theme === "dark");
  // The accent the main window chose (both pages share the storage).
  applyAccent(readAccent());
  const accent = getComputedStyle(document.documentElement).getPropertyValue("--accent").trim();
  if (accent) pill.barColour = accent;
}

async function onPillToggle() {
  const a = pill.activity;
  if (a === "starting" || a === "transcribing" || a === "sending") return;
  if (a === "recording") {
    if (pill.mode === "agents") setMode("recording");
    stopRecording();
    return;
  }
  if (pill.mode === "text") return sendText();
  if (pill.mode === "agents") return leavePicker();
  if (pill.mode === "done" && pill.kept) return showText();
  applyPillTheme();
  const run = pill.run;
  await loadPillAgents();
  // Closed while the list was read: this press starts nothing.
  if (run === pill.run) startRecording();
}

function wireButtons() {
  byId("stop-btn")?.addEventListener("click", stopPressed);
  byId("cancel-btn")?.addEventListener("click", closePill);
  byId("back-btn")?.addEventListener("click", leavePicker);
  byId("send-btn")?.addEventListener("click", sendText);
  byId("rerec-btn")?.addEventListener("click", () => {
    pill.kept = "";
    startRecording();
  });
  byId("addr")?.addEventListener("click", () => {
    if (pill.mode === "text" || pill.mode === "recording") openPicker();
  });
  byId("agent-search")?.addEventListener("input", onSearchInput);
  byId("agent-list")?.addEventListener("click", (e) => {
    const row = e.target.closest(".agent-row");
    if (row?.dataset.id) chooseAgent(row.dataset.id);
  });
  const body = byId("text-body");
  body?.addEventListener("input", onTextEdited);
  // Pasted text arrives as plain text.
  body?.addEventListener("paste", (e) => {
    const text = e.clipboardData?.getData("text/plain");
    if (text === undefined) return;
    e.preventDefault();
    document.execCommand("insertText", false, text);
  });
}

function wireKeyboard() {
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape") {
      e.preventDefault();
      if (pill.mode === "agents") leavePicker();
      else closePill();
      return;
    }
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
      if (pill.mode === "text") {
        e.preventDefault();
        sendText();
      } else if (pill.mode === "agents") {
        e.preventDefault();
        pickHighlighted();
      } else if (pill.mode === "recording" && pill.activity === "recording") {
        e.preventDefault();
        stopRecording();
      }
      return;
    }
    if (pill.mode === "agents" && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
      e.preventDefault();
      moveInPicker(e.key === "ArrowDown" ? 1 : -1);
    }
  });
}

// Dragging the bar moves the window; a press that hardly moves stays a click.
function wireDragging() {
  const root = byId("pill");
  if (!root) return;
  let track = null; // {id, x, y, lastX, lastY, dragging}
  let swallowClick = false;
  root.addEventListener("pointerdown", (e) => {
    if (e.button !== 0) return;
    if (e.target.closest("button, input, #text-body, #agent-list")) return;
    track = { id: e.pointerId, x: e.screenX, y: e.screenY, lastX: e.screenX, lastY: e.screenY, dragging: false };
    root.setPointerCapture?.(e.pointerId);
  });
  root.addEventListener("pointermove", (e) => {
    if (!track || e.pointerId !== track.id) return;
    if (!track.dragging) {
      if (Math.abs(e.screenX - track.x) < DRAG_START_PX && Math.abs(e.screenY - track.y) < DRAG_START_PX) return;
      track.dragging = true;
      root.classList.add("dragging");
    }
    const dx = e.screenX - track.lastX, dy = e.screenY - track.lastY;
    track.lastX = e.screenX;
    track.lastY = e.screenY;
    if (dx || dy) invoke("pill_move_by", { dx, dy }).catch(() => {});
  });
  const end = (e) => {
    if (!track || e.pointerId !== track.id) return;
    root.releasePointerCapture?.(e.pointerId);
    if (track.dragging) {
      root.classList.remove("dragging");
      swallowClick = true;
      setTimeout(() => (swallowClick = false), 0);
    }
    track = null;
  };
  root.addEventListener("pointerup", end);
  root.addEventListener("pointercancel", end);
  root.addEventListener("click", (e) => {
    if (!swallowClick) return;
    swallowClick = false;
    e.preventDefault();
    e.stopPropagation();
  }, true);
}

function start() {
  setCloser(closePill);
  setBarsRedraw(drawBars);
  listen("pill-toggle", () => {
    onPillToggle().catch((e) => console.error("pill: toggle", e));
  });
  applyPillTheme();
  // A theme or accent changed in the main window reaches the pill at once.
  window.addEventListener("storage", (e) => {
    if (e.key === null || e.key === "novra.theme" || e.key === "novra.accent") applyPillTheme();
  });
  wireButtons();
  wireKeyboard();
  wireDragging();
  setMode("recording");
  loadPillAgents();
  lookAtDevices();
  setHint("listen", "Говорите…");
  // The window may be closed: the microphone goes with it.
  window.addEventListener("pagehide", releaseMic);
  window.addEventListener("beforeunload", releaseMic);
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
else start();
