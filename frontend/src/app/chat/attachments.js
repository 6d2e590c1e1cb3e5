// Files the composer carries with the next message: chosen with the attach
// button, dropped on the chat column (paths from the desktop shell, or files
// from a page drop), stored by the native side at once, and listed above
// the field until sent or removed.
import { currentWindow, invoke } from "../../shared/ipc.js";
import { byId, setHtml } from "../../ui/dom.js";
import { userErrorText } from "../../ui/errors.js";
import { showToast } from "../../ui/feedback.js";
import { tr } from "../../ui/i18n.js";
import { MAX_FILE_MB, MAX_PENDING, dropInside, encodeFileName, lastPathPart, planAttach } from "./attach-rules.js";
import { pendingHtml } from "./attachment-view.js";
import { state } from "../state.js";

// Each: {id, name, att} where att is the stored `Attachment`, null while
// the file is being stored.
const pending = [];
let seq = 0;
let changed = () => {};

export const readyFiles = () => pending.filter((p) => p.att).map((p) => p.att);
export const storingFiles = () => pending.some((p) => !p.att);

// Hands the stored files to a message and forgets them here.
export function takeFiles() {
  const taken = readyFiles();
  for (let i = pending.length - 1; i >= 0; i--) if (pending[i].att) pending.splice(i, 1);
  draw();
  return taken;
}

// Called whenever the pending list changes (the send button's state).
export function onFilesChange(fn) {
  changed = fn;
}

function draw() {
  const box = byId("attach-preview");
  if (box) {
    setHtml(box, pendingHtml(pending));
    box.classList.toggle("hidden", !pending.length);
  }
  changed();
}

function remove(id) {
  const i = pending.findIndex((p) => p.id === id);
  if (i >= 0) pending.splice(i, 1);
  draw();
}

function refuse(step) {
  if (step.refuse === "tooMany") showToast(tr("files.attach.tooMany", { max: MAX_PENDING }));
  else showToast(tr("files.attach.tooBig", { name: step.file.name, max: MAX_FILE_MB }));
}

function asDataUrl(file) {
  return new Promise((ok, fail) => {
    const r = new FileReader();
    r.onload = () => ok(String(r.result));
    r.onerror = () => fail(String(r.error?.message ?? r.error ?? "read"));
    r.readAsDataURL(file);
  });
}

// Large files go as raw bytes; when that way fails, as a data URL.
async function store(file, way) {
  if (way === "raw") {
    try {
      return await invoke("save_file_raw", {}, await file.arrayBuffer(), { "x-file-name": encodeFileName(file.name) });
    } catch {}
  }
  return invoke("save_file", { dataBase64: await asDataUrl(file), name: file.name });
}

// Places are taken before storing starts, so quick successive choices
// never pass the limit; files are stored one after another to keep memory
// to one file at a time.
async function attachAll(items, save, nameOf) {
  const jobs = [];
  for (const step of planAttach(pending.length, items)) {
    if (step.refuse) {
      refuse({ ...step, file: { name: nameOf(step.file) } });
      continue;
    }
    const entry = { id: `p${++seq}`, name: nameOf(step.file), att: null };
    pending.push(entry);
    jobs.push({ entry, step });
  }
  draw();
  for (const { entry, step } of jobs) {
    try {
      const att = await save(step);
      if (!pending.includes(entry)) continue; // removed meanwhile
      if (!att || typeof att !== "object") throw String(att ?? "");
      entry.att = att;
      if (!entry.name) entry.name = att.name ?? "";
    } catch (err) {
      if (pending.includes(entry)) pending.splice(pending.indexOf(entry), 1);
      showToast(tr("files.attach.failed", { name: entry.name, err: userErrorText(err) }));
    }
    draw();
  }
}

export function attachFiles(files) {
  return attachAll([...files], (step) => store(step.file, step.way), (f) => f.name);
}

export function attachPaths(paths) {
  return attachAll(
    paths.map((path) => ({ path })),
    (step) => invoke("attach_file_from_path", { path: step.file.path }),
    (f) => lastPathPart(f.path),
  );
}

// ---- dropping ----

function showZone(on) {
  byId("drop-zone")?.classList.toggle("hidden", !on);
}

function overChat(position) {
  const col = byId("chat-col");
  if (!col || !state.openId) return false;
  const regions = [...document.querySelectorAll("[data-drag-region]")].map((el) => el.getBoundingClientRect());
  return dropInside(position, window.devicePixelRatio, col.getBoundingClientRect(), regions);
}

function wireDrops() {
  // The desktop shell hands over the dropped files' paths.
  currentWindow.onDragDropEvent((ev) => {
    if (ev.type === "enter" || ev.type === "over") showZone(overChat(ev.position));
    else if (ev.type === "leave") showZone(false);
    else if (ev.type === "drop") {
      const zoneShown = !byId("drop-zone")?.classList.contains("hidden");
      const inside = ev.position ? overChat(ev.position) : zoneShown;
      showZone(false);
      if (inside && ev.paths?.length) attachPaths(ev.paths);
    }
  });
  window.addEventListener("blur", () => showZone(false));
  window.addEventListener("focus", () => showZone(false));
  // A page drop (the window served to a browser) carries the files themselves.
  const col = byId("chat-col");
  const hasFiles = (e) => [...(e.dataTransfer?.types ?? [])].includes("Files");
  col?.addEventListener("dragover", (e) => {
    if (!hasFiles(e) || !state.openId) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "copy";
    showZone(true);
  });
  col?.addEventListener("dragleave", (e) => {
    if (!col.contains(e.relatedTarget)) showZone(false);
  });
  col?.addEventListener("drop", (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    showZone(false);
    if (state.openId && e.dataTransfer.files?.length) attachFiles(e.dataTransfer.files);
  });
}

export function wireAttachments() {
  const input = byId("file-input");
  byId("attach-btn")?.addEventListener("click", () => input?.click());
  input?.addEventListener("change", () => {
    const files = [...(input.files ?? [])];
    input.value = "";
    if (files.length) attachFiles(files);
  });
  byId("attach-preview")?.addEventListener("click", (e) => {
    const b = e.target.closest("[data-remove]");
    if (b) remove(b.dataset.remove);
  });
  wireDrops();
  draw();
}
