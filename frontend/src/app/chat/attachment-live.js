// Attachments on screen: thumbnails and text snippets read through the file
// cache, the audio players, the image viewer and the file actions. Rows are
// built as text elsewhere; whatever attachment markup appears under the
// message area is picked up here as it is inserted.
import { invoke, opener } from "../../shared/ipc.js";
import { byId, html, setHtml } from "../../ui/dom.js";
import { userErrorText } from "../../ui/errors.js";
import { showToast } from "../../ui/feedback.js";
import { tr } from "../../ui/i18n.js";
import { elementLayer, registerLayer } from "../../ui/layers.js";
import { mimeOf, playerTime, seekFraction, snippetOf } from "./attach-rules.js";
import { attachmentHtml, fileCardHtml } from "./attachment-view.js";
import { makeFileCache } from "./file-cache.js";

// The window's one cache of file contents.
export const fileCache = makeFileCache({ read: (path) => invoke("read_file_base64", { path }) });

const attOf = (el) => ({
  path: el.dataset.path ?? "",
  name: el.dataset.name ?? "",
  mime: el.dataset.mime ?? "",
  kind: el.dataset.kind ?? "",
  durationMs: el.dataset.dur ? Number(el.dataset.dur) : undefined,
});

// ---- thumbnails and snippets ----

async function liveThumb(el) {
  const a = attOf(el);
  const img = el.querySelector("img");
  let lease;
  try {
    lease = await fileCache.open(a.path, mimeOf(a));
  } catch {
    return toCard(el, a);
  }
  if (!el.isConnected) return lease.release();
  img.addEventListener("load", () => {
    lease.release();
    el.classList.remove("loading");
  }, { once: true });
  img.addEventListener("error", () => {
    lease.release();
    toCard(el, a);
  }, { once: true });
  img.src = lease.url;
}

// A picture that cannot be read becomes a file card.
function toCard(el, a) {
  if (!el.isConnected) return;
  const tmp = document.createElement("div");
  setHtml(tmp, fileCardHtml(a, { actions: Boolean(el.closest(".msg-row.agent")) }));
  const card = tmp.firstChild;
  card.dataset.live = "1";
  el.replaceWith(card);
}

async function liveSnippet(el) {
  const box = el.querySelector(".att-snippet");
  if (!box) return;
  const a = attOf(el);
  let lease;
  try {
    lease = await fileCache.open(a.path, mimeOf(a));
  } catch {
    return;
  }
  try {
    const bytes = new Uint8Array(await lease.blob.arrayBuffer());
    const text = snippetOf(new TextDecoder("utf-8", { fatal: false }).decode(bytes), box.dataset.snippet);
    if (text && box.isConnected) {
      box.textContent = text;
      box.classList.remove("hidden");
    }
  } catch {
  } finally {
    lease.release();
  }
}

export function bringToLife(root) {
  if (!root?.querySelectorAll) return;
  const found = root.matches?.("[data-att]") ? [root] : [];
  found.push(...root.querySelectorAll("[data-att]"));
  for (const el of found) {
    if (el.dataset.live) continue;
    el.dataset.live = "1";
    if (el.dataset.view === "image") liveThumb(el);
    else if (el.dataset.view === "file") liveSnippet(el);
    else if (el.dataset.view === "audio") drawPlayer(el);
  }
}

// `renderAttachment`: one attachment into a container.
export function renderAttachment(container, a) {
  if (!container) return;
  setHtml(container, attachmentHtml(a));
  bringToLife(container);
}

// ---- audio ----

const players = new WeakMap(); // element -> {audio, lease, lengthMs}
let playing = null; // the element whose audio plays now

function playerOf(el) {
  let p = players.get(el);
  if (!p) {
    p = { audio: null, lease: null, lengthMs: Number(el.dataset.dur) || 0 };
    players.set(el, p);
  }
  return p;
}

function drawPlayer(el) {
  const p = playerOf(el);
  const on = Boolean(p.audio && !p.audio.paused);
  const pos = p.audio ? p.audio.currentTime * 1000 : 0;
  const icon = el.querySelector(".aud-play .icon");
  if (icon) icon.textContent = on ? "pause" : "play_arrow";
  el.querySelector(".aud-play")?.setAttribute("title", tr(on ? "audio.pause" : "audio.play"));
  el.classList.toggle("playing", on);
  const fraction = p.lengthMs > 0 ? Math.min(1, pos / p.lengthMs) : 0;
  const fill = el.querySelector(".aud-fill");
  if (fill) fill.style.width = `${(fraction * 100).toFixed(2)}%`;
  el.querySelector(".aud-bar")?.setAttribute("aria-valuenow", String(Math.round(fraction * 100)));
  const time = el.querySelector(".aud-time");
  if (time) time.textContent = playerTime({ playing: on || pos > 0, positionMs: pos, lengthMs: p.lengthMs });
}

// The content stays leased while the audio plays; a paused player gives its
// lease back, and when the cache let the file go meanwhile, playing again
// reads it again and goes on from the same place.
async function ensureSource(el, p) {
  const a = attOf(el);
  const lease = await fileCache.open(a.path, mimeOf(a));
  if (p.lease) p.lease.release();
  p.lease = lease;
  if (!p.audio) {
    p.audio = new Audio();
    p.audio.preload = "auto";
    for (const ev of ["timeupdate", "play", "pause", "seeked"]) p.audio.addEventListener(ev, () => drawPlayer(el));
    p.audio.addEventListener("loadedmetadata", () => {
      const d = p.audio.duration;
      if (!(p.lengthMs > 0) && Number.isFinite(d) && d > 0) p.lengthMs = d * 1000;
      drawPlayer(el);
    });
    p.audio.addEventListener("ended", () => {
      p.audio.currentTime = 0;
      letGo(el, p);
      drawPlayer(el);
    });
    p.audio.addEventListener("pause", () => letGo(el, p));
  }
  if (p.audio.src !== lease.url) {
    const at = p.audio.currentTime || p.position || 0;
    p.audio.src = lease.url;
    if (at) p.audio.currentTime = at;
  }
}

function letGo(el, p) {
  if (playing === el && p.audio?.paused) playing = null;
  if (p.audio) p.position = p.audio.currentTime;
  p.lease?.release();
  p.lease = null;
}

async function togglePlay(el) {
  const p = playerOf(el);
  if (p.audio && !p.audio.paused) {
    p.audio.pause();
    return;
  }
  if (playing && playing !== el) players.get(playing)?.audio?.pause();
  playing = el;
  try {
    await ensureSource(el, p);
    await p.audio.play();
  } catch (err) {
    if (playing === el) playing = null;
    letGo(el, p);
    if (typeof err === "string") showToast(tr("file.open.failed", { err: userErrorText(err) }));
  }
  drawPlayer(el);
}

async function seek(el, e) {
  const bar = el.querySelector(".aud-bar");
  const p = playerOf(el);
  const r = bar.getBoundingClientRect();
  const f = seekFraction(e.clientX, r.left, r.width);
  if (!(p.lengthMs > 0)) return;
  const at = (f * p.lengthMs) / 1000;
  p.position = at;
  if (p.audio) p.audio.currentTime = at;
  drawPlayer(el);
  if (!p.audio || p.audio.paused) {
    // Drawing the place chosen while paused.
    const fill = el.querySelector(".aud-fill");
    if (fill) fill.style.width = `${(f * 100).toFixed(2)}%`;
  }
}

// ---- image viewer ----

const viewer = { a: null, lease: null, scale: 1 };

function lightbox() {
  let box = byId("lightbox");
  if (box) return box;
  box = document.createElement("div");
  box.id = "lightbox";
  box.className = "lightbox hidden";
  setHtml(box, html`<div class="lb-bar"><span id="lb-name" class="lb-name"></span><button type="button" id="lb-zoom-out" class="icon-btn" title="${tr("lb.zoom.out")}"><span class="icon">zoom_out</span></button><span id="lb-scale" class="lb-scale">100%</span><button type="button" id="lb-zoom-in" class="icon-btn" title="${tr("lb.zoom.in")}"><span class="icon">zoom_in</span></button><button type="button" id="lb-save" class="icon-btn" title="${tr("doc.save")}"><span class="icon">download</span></button><button type="button" id="lightbox-close" class="icon-btn" title="${tr("lb.close")}"><span class="icon">close</span></button></div><div class="lb-stage"><img id="lb-img" alt=""></div>`);
  document.body.appendChild(box);
  box.addEventListener("click", (e) => {
    if (e.target === box || e.target.classList.contains("lb-stage")) closeImage();
  });
  byId("lightbox-close").addEventListener("click", closeImage);
  byId("lb-zoom-in").addEventListener("click", () => zoom(0.25));
  byId("lb-zoom-out").addEventListener("click", () => zoom(-0.25));
  byId("lb-save").addEventListener("click", () => viewer.a && saveFile(viewer.a));
  return box;
}

function zoom(step) {
  viewer.scale = Math.min(4, Math.max(0.5, Math.round((viewer.scale + step) * 100) / 100));
  const img = byId("lb-img");
  if (img) img.style.transform = `scale(${viewer.scale})`;
  const label = byId("lb-scale");
  if (label) label.textContent = `${Math.round(viewer.scale * 100)}%`;
}

// `openImage`: the picture in the viewer at scale 1.
export async function openImage(a) {
  const box = lightbox();
  closeImage();
  viewer.a = a;
  viewer.scale = 1;
  zoom(0);
  byId("lb-name").textContent = a.name ?? "";
  const img = byId("lb-img");
  img.removeAttribute("src");
  img.alt = a.name ?? "";
  box.classList.remove("hidden");
  try {
    const lease = await fileCache.open(a.path, mimeOf(a));
    if (viewer.a !== a) return lease.release();
    viewer.lease = lease;
    img.src = lease.url;
  } catch (err) {
    closeImage();
    showToast(tr("file.open.failed", { err: userErrorText(err) }));
  }
}

export function closeImage() {
  byId("lightbox")?.classList.add("hidden");
  viewer.a = null;
  viewer.lease?.release();
  viewer.lease = null;
}

// ---- file actions ----

let documentOpener = null;

// The document viewer, when the window has one, opens file cards; without
// it a card opens in the system.
export function setDocumentOpener(fn) {
  documentOpener = fn;
}

function openDocument(a) {
  if (documentOpener) return documentOpener(a);
  openInSystem(a);
}

export async function openInSystem(a) {
  try {
    await invoke("open_path_cmd", { path: a.path });
  } catch (err) {
    showToast(tr("file.open.failed", { err: userErrorText(err) }));
  }
}

export async function saveFile(a) {
  try {
    const path = await invoke("save_to_downloads", { path: a.path, name: a.name || null });
    showToast(tr("file.saved", { path: String(path ?? "") }));
  } catch (err) {
    showToast(tr("file.save.failed", { err: userErrorText(err) }));
  }
}

export async function revealFile(a) {
  try {
    await invoke("reveal_file", { path: a.path });
  } catch (err) {
    try {
      await opener.revealItemInDir(a.path);
    } catch {
      showToast(tr("file.show.failed", { err: userErrorText(err) }));
    }
  }
}

function onClick(e) {
  const t = e.target;
  if (!t?.closest) return;
  const host = t.closest("[data-att]");
  if (!host || !host.closest("#messages, #docviewer, .att-host")) return;
  const a = attOf(host);
  const act = t.closest("[data-file-act]");
  if (act) {
    e.preventDefault();
    e.stopPropagation();
    const which = act.dataset.fileAct;
    if (which === "save") saveFile(a);
    else if (which === "open") openInSystem(a);
    else if (which === "reveal") revealFile(a);
    return;
  }
  if (host.dataset.view === "image") {
    e.preventDefault();
    openImage(a);
  } else if (host.dataset.view === "audio") {
    if (t.closest(".aud-play")) {
      e.preventDefault();
      togglePlay(host);
    } else if (t.closest(".aud-bar")) seek(host, e);
  } else if (t.closest(".att-card, .att-snippet")) {
    e.preventDefault();
    openDocument(a);
  }
}

export function wireAttachmentView() {
  registerLayer("image-viewer", elementLayer("lightbox", closeImage));
  document.addEventListener("click", onClick);
  document.addEventListener("keydown", (e) => {
    if ((e.key === "Enter" || e.key === " ") && e.target?.classList?.contains("att-card")) onClick(e);
  });
  const area = byId("messages");
  if (area) {
    new MutationObserver((changes) => {
      for (const c of changes) for (const n of c.addedNodes) if (n.nodeType === 1) bringToLife(n);
    }).observe(area, { childList: true, subtree: true });
    bringToLife(area);
  }
}
