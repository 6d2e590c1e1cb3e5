// The files view: every file of the application's store, filtered by kind,
// opened in the viewers, deleted. Pictures get thumbnails as they scroll
// into sight, a few reads at a time, through the window's bounded cache.
import { invoke } from "../shared/ipc.js";
import { byId, hide, html, setHtml, show } from "../ui/dom.js";
import { userErrorText } from "../ui/errors.js";
import { confirmDialog, showToast } from "../ui/feedback.js";
import { currentLang, onLanguageChange, sizeText, tr } from "../ui/i18n.js";
import { registerLayer } from "../ui/layers.js";
import { ICONS, mimeOf } from "./chat/attach-rules.js";
import { fileCache, openImage } from "./chat/attachment-live.js";
import { documentOpen, openDocument } from "./chat/doc-viewer.js";
import { FILTERS, entryView, fileTime, filterChips, inFilter } from "./files-rules.js";
import { provide } from "./state.js";

const files = { list: [], filter: "all", loading: false, failed: "", drawGen: 0 };
const FIRST_CARDS = 120;
const CARDS_PER_FRAME = 400;
const THUMBS_AT_ONCE = 3;
const thumbs = { queue: [], running: 0, observer: null };

const viewShown = () => Boolean(byId("files-view")) && !byId("files-view").classList.contains("hidden");
const imageViewerShown = () => Boolean(byId("lightbox")) && !byId("lightbox").classList.contains("hidden");

function build() {
  if (byId("files-view")) return;
  const box = document.createElement("div");
  box.id = "files-view";
  box.className = "fullview hidden";
  setHtml(box, html`<div class="fv-head"><div class="fv-title"><span class="icon">folder_open</span><span data-i18n="files.title">${tr("files.title")}</span>
        <span class="fv-sub"><span id="files-count">0</span> <span id="files-subtitle">${tr("files.subtitle", { n: 0 })}</span></span></div>
      <button type="button" id="files-refresh-btn" class="icon-btn" data-i18n-title="files.refresh" title="${tr("files.refresh")}"><span class="icon">refresh</span></button>
      <button type="button" id="files-close-btn" class="icon-btn" data-i18n-title="files.close" title="${tr("files.close")}"><span class="icon">close</span></button></div>
    <div id="files-filters" class="files-filters"></div>
    <div id="files-grid" class="files-grid"></div>`);
  document.body.appendChild(box);
  byId("files-close-btn").addEventListener("click", closeFilesView);
  byId("files-refresh-btn").addEventListener("click", reloadFiles);
  byId("files-filters").addEventListener("click", (e) => {
    const chip = e.target.closest("[data-filter]");
    if (!chip) return;
    files.filter = chip.dataset.filter;
    draw();
  });
  byId("files-grid").addEventListener("click", onGridClick);
}

// ---- thumbnails ----

function pump() {
  while (thumbs.running < THUMBS_AT_ONCE && thumbs.queue.length) {
    const card = thumbs.queue.shift();
    if (!card.isConnected) continue;
    thumbs.running++;
    loadThumb(card).finally(() => {
      thumbs.running--;
      pump();
    });
  }
}

async function loadThumb(card) {
  const a = { path: card.dataset.path, name: card.dataset.name, mime: card.dataset.mime };
  let lease;
  try {
    lease = await fileCache.open(a.path, mimeOf(a));
  } catch {
    return;
  }
  if (!card.isConnected) return lease.release();
  const img = new Image();
  img.alt = "";
  img.decoding = "async";
  await new Promise((done) => {
    img.onload = done;
    img.onerror = done;
    img.src = lease.url;
  });
  lease.release();
  if (!card.isConnected || !img.naturalWidth) return;
  const slot = card.querySelector(".file-thumb");
  slot?.replaceChildren(img);
  slot?.classList.add("loaded");
}

function watchThumbs(grid) {
  thumbs.observer?.disconnect();
  thumbs.queue = [];
  thumbs.observer = new IntersectionObserver((seen) => {
    for (const s of seen) {
      if (!s.isIntersecting) continue;
      thumbs.observer.unobserve(s.target);
      thumbs.queue.push(s.target);
    }
    pump();
  }, { root: grid, rootMargin: "200px" });
  for (const card of grid.querySelectorAll(".file-card[data-thumb]")) thumbs.observer.observe(card);
}

// ---- drawing ----

function draw() {
  if (!byId("files-view")) return;
  const grid = byId("files-grid");
  // The count and its word agree ("1 файл", "2 файла", "5 файлов").
  byId("files-count").textContent = String(files.list.length);
  byId("files-subtitle").textContent = tr("files.subtitle", { n: files.list.length });
  if (files.failed) {
    setHtml(byId("files-filters"), html``);
    setHtml(grid, html`<div class="fv-empty"><span class="icon">error</span><div>${tr("files.load.failed", { err: files.failed })}</div></div>`);
    return;
  }
  const { chips, active } = filterChips(files.list, files.filter);
  files.filter = active;
  setHtml(byId("files-filters"), html`${chips.map((c) => html`<button type="button" class="chip${c.key === active ? " active" : ""}" data-filter="${c.key}"><span class="icon">${c.icon}</span><span>${tr(c.label)}</span><span class="chip-count">${c.count}</span></button>`)}`);
  const filter = FILTERS.find((f) => f.key === active);
  const shown = files.list.filter((f) => inFilter(filter, f));
  if (!shown.length) {
    setHtml(grid, html`<div class="fv-empty"><span class="icon">folder_off</span><div class="empty-title">${tr("files.empty")}</div><div class="muted">${tr("files.empty.hint")}</div></div>`);
    return;
  }
  const lang = currentLang();
  const card = (f) => {
    const pic = f.view === "image";
    return html`<div class="file-card" role="button" tabindex="0" data-path="${f.path}" data-name="${f.name}" data-mime="${f.mime}"${pic ? html` data-thumb="1"` : ""}>
      <div class="file-thumb"><span class="icon">${ICONS[f.view] ?? "draft"}</span></div>
      <div class="file-name" title="${f.name}">${f.name}</div>
      <div class="file-meta muted">${sizeText(f.size, lang)} · ${fileTime(f.modifiedTs)}</div>
      <button type="button" class="icon-btn file-del" data-del="1" title="${tr("files.delete")}"><span class="icon">delete</span></button></div>`;
  };
  // The first screenful at once, the rest a batch per frame: a store of
  // thousands of files paints as soon as the first cards are there.
  const gen = ++files.drawGen;
  setHtml(grid, html`${shown.slice(0, FIRST_CARDS).map(card)}`);
  watchThumbs(grid);
  let at = FIRST_CARDS;
  const more = () => {
    if (gen !== files.drawGen || at >= shown.length) return;
    const tmp = document.createElement("div");
    setHtml(tmp, html`${shown.slice(at, at + CARDS_PER_FRAME).map(card)}`);
    at += CARDS_PER_FRAME;
    for (const el of [...tmp.children]) {
      grid.appendChild(el);
      if (el.dataset.thumb) thumbs.observer.observe(el);
    }
    requestAnimationFrame(more);
  };
  requestAnimationFrame(more);
}

// `reloadFiles`: one load at a time; the refresh icon spins meanwhile.
export async function reloadFiles() {
  if (files.loading || !byId("files-view")) return;
  files.loading = true;
  byId("files-refresh-btn")?.classList.add("spinning");
  try {
    const list = await invoke("list_files");
    files.list = (Array.isArray(list) ? list : []).map(entryView);
    files.failed = "";
  } catch (e) {
    files.list = [];
    files.failed = userErrorText(e);
  } finally {
    files.loading = false;
    byId("files-refresh-btn")?.classList.remove("spinning");
  }
  draw();
}

export function openFilesView() {
  build();
  show(byId("files-view"), true);
  reloadFiles();
}

export function closeFilesView() {
  thumbs.observer?.disconnect();
  thumbs.queue = [];
  hide(byId("files-view"));
}

function onGridClick(e) {
  const card = e.target.closest(".file-card");
  if (!card) return;
  const f = files.list.find((x) => x.path === card.dataset.path);
  if (!f) return;
  if (e.target.closest("[data-del]")) {
    e.stopPropagation();
    confirmDialog(tr("files.delete.q", { name: f.name }), tr("files.delete.sub"), async () => {
      try {
        await invoke("delete_file", { path: f.path });
      } catch (err) {
        showToast(tr("files.delete.failed", { err: userErrorText(err) }));
        return;
      }
      showToast(tr("files.deleted"));
      reloadFiles();
    });
    return;
  }
  if (f.view === "image") openImage(f);
  else openDocument(f);
}

export function wireFilesView() {
  build();
  provide("reloadFiles", () => {
    if (viewShown()) reloadFiles();
  });
  byId("files-open-btn")?.addEventListener("click", openFilesView);
  byId("files-grid").addEventListener("keydown", (e) => {
    if ((e.key === "Enter" || e.key === " ") && e.target.classList?.contains("file-card")) {
      e.preventDefault();
      onGridClick(e);
    }
  });
  // Escape closes a viewer above the view first.
  registerLayer("files", {
    isOpen: () => viewShown() && !documentOpen() && !imageViewerShown(),
    close: closeFilesView,
  });
  onLanguageChange(draw);
}
