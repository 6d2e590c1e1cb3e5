// The document viewer: a stored file shown inside the window (PDF pages,
// DOCX text, pictures, video, audio, text and code), or a placeholder with
// the file's actions when it cannot be shown. Each opening takes a counter:
// work of an older opening is dropped when it finishes.
import { invoke } from "../../shared/ipc.js";
import { byId, hide, html, setHtml, setSanitizedHtml, show } from "../../ui/dom.js";
import { errorText, userErrorText } from "../../ui/errors.js";
import { showToast } from "../../ui/feedback.js";
import { currentLang, tr } from "../../ui/i18n.js";
import { elementLayer, registerLayer } from "../../ui/layers.js";
import { ICONS, cardMeta, fileKind, mimeOf } from "./attach-rules.js";
import { DOCX_MAX_BYTES, docView } from "./doc-rules.js";
import { fileCache, openInSystem, revealFile, saveFile, setDocumentOpener } from "./attachment-live.js";

const viewer = { gen: 0, a: null, pdf: null, lease: null };

function build() {
  if (byId("docviewer")) return;
  const box = document.createElement("div");
  box.id = "docviewer";
  box.className = "docviewer hidden";
  box.setAttribute("role", "dialog");
  box.setAttribute("aria-modal", "true");
  setHtml(box, html`<div class="dv-bar"><span class="icon dv-icon">description</span><span id="docviewer-name" class="dv-name"></span>
      <button type="button" id="docviewer-hdr-save" class="icon-btn" data-i18n-title="doc.save" title="${tr("doc.save")}"><span class="icon">download</span></button>
      <button type="button" id="docviewer-hdr-open" class="icon-btn" data-i18n-title="doc.open.system" title="${tr("doc.open.system")}"><span class="icon">open_in_new</span></button>
      <button type="button" id="docviewer-hdr-reveal" class="icon-btn" data-i18n-title="doc.show.folder" title="${tr("doc.show.folder")}"><span class="icon">folder_open</span></button>
      <button type="button" id="docviewer-close" class="icon-btn" data-i18n-title="doc.close" title="${tr("doc.close")}"><span class="icon">close</span></button></div>
    <div id="docviewer-body" class="dv-body"></div>`);
  document.body.appendChild(box);
  const act = (fn) => () => viewer.a && fn(viewer.a);
  byId("docviewer-hdr-save").addEventListener("click", act(saveFile));
  byId("docviewer-hdr-open").addEventListener("click", act(openInSystem));
  byId("docviewer-hdr-reveal").addEventListener("click", act(revealFile));
  byId("docviewer-close").addEventListener("click", closeDocument);
  byId("docviewer-body").addEventListener("click", onBodyClick);
}

function body() {
  return byId("docviewer-body");
}

function placeholder(a, reason) {
  const kind = fileKind(a.name || a.path, a.mime);
  setHtml(body(), html`<div class="dv-placeholder"><span class="icon dv-big">${ICONS[kind] ?? "draft"}</span>
      <div class="dv-ph-name">${a.name || a.path}</div><div class="muted">${cardMeta(a, tr("msg.file"), currentLang())}</div>
      <div class="dv-reason">${reason}</div>
      <div class="dv-actions"><button type="button" id="docviewer-open" class="btn btn-ghost" data-dv="open"><span class="icon">open_in_new</span><span>${tr("doc.open.system")}</span></button>
        <button type="button" id="docviewer-save" class="btn btn-ghost" data-dv="save"><span class="icon">download</span><span>${tr("doc.save")}</span></button>
        <button type="button" id="docviewer-reveal" class="btn btn-ghost" data-dv="reveal"><span class="icon">folder_open</span><span>${tr("doc.show.folder")}</span></button></div></div>`);
}

// Links of a converted document open only through the checked opener; its
// refusal is the end of it.
async function openDocLink(url) {
  try {
    await invoke("open_url_cmd", { url });
  } catch (e) {
    showToast(tr("link.open.failed", { err: userErrorText(e) }));
  }
}

function onBodyClick(e) {
  const link = e.target.closest("[data-extlink]");
  if (link) {
    e.preventDefault();
    e.stopPropagation();
    openDocLink(link.dataset.url ?? "");
    return;
  }
  const b = e.target.closest("[data-dv]");
  if (!b || !viewer.a) return;
  if (b.dataset.dv === "open") openInSystem(viewer.a);
  else if (b.dataset.dv === "save") saveFile(viewer.a);
  else if (b.dataset.dv === "reveal") revealFile(viewer.a);
}

function dropWork() {
  viewer.gen++;
  const pdf = viewer.pdf;
  viewer.pdf = null;
  try {
    pdf?.destroy();
  } catch {}
  viewer.lease?.release();
  viewer.lease = null;
}

async function readBytes(a, gen) {
  const lease = await fileCache.open(a.path, mimeOf(a));
  try {
    if (gen !== viewer.gen) return null;
    return new Uint8Array(await lease.blob.arrayBuffer());
  } finally {
    lease.release();
  }
}

// `openDocument`: the attachment in the viewer.
export async function openDocument(a) {
  build();
  dropWork();
  const gen = viewer.gen;
  viewer.a = a;
  byId("docviewer-name").textContent = a.name || a.path || "";
  setHtml(body(), html`<div class="dv-loading"><span class="spinner on"></span><span>${tr("doc.loading")}</span></div>`);
  show(byId("docviewer"));
  const view = docView(a);
  try {
    if (view === "pdf") {
      const bytes = await readBytes(a, gen);
      if (!bytes || gen !== viewer.gen) return;
      let pdf;
      try {
        const { renderPdf } = await import("./pdf-view.js");
        if (gen !== viewer.gen) return;
        const holder = document.createElement("div");
        holder.className = "dv-pdf";
        pdf = await renderPdf(holder, bytes, (n, total) => tr("doc.pdf.page", { n, total }),
          { labels: { zoomIn: tr("doc.pdf.zoom.in"), zoomOut: tr("doc.pdf.zoom.out") } });
        if (gen !== viewer.gen) return pdf.destroy();
        body().replaceChildren(holder);
        viewer.pdf = pdf;
      } catch (e) {
        if (gen === viewer.gen) placeholder(a, tr("doc.pdf.failed", { err: errorText(e) }));
      }
    } else if (view === "docx") {
      // A size known beforehand spares reading a file that would be refused.
      if (Number(a.size) > DOCX_MAX_BYTES) return placeholder(a, tr("doc.docx.failed", { err: tr("doc.too.large") }));
      const bytes = await readBytes(a, gen);
      if (!bytes || gen !== viewer.gen) return;
      let out;
      try {
        const { renderDocx } = await import("./docx-view.js");
        out = await renderDocx(bytes);
      } catch (e) {
        if (gen === viewer.gen) placeholder(a, tr("doc.docx.failed", { err: errorText(e) }));
        return;
      }
      if (gen !== viewer.gen) return;
      if (!out.hasContent) return placeholder(a, tr("doc.docx.empty"));
      const page = document.createElement("div");
      page.className = "dv-docx";
      setSanitizedHtml(page, out.html);
      body().replaceChildren(page);
      body().scrollTop = 0;
    } else if (view === "image" || view === "video" || view === "audio") {
      const lease = await fileCache.open(a.path, mimeOf(a));
      if (gen !== viewer.gen) return lease.release();
      viewer.lease = lease;
      if (view === "image") setHtml(body(), html`<div class="dv-media"><img src="${lease.url}" alt="${a.name ?? ""}"></div>`);
      else if (view === "video") setHtml(body(), html`<div class="dv-media"><video src="${lease.url}" controls autoplay></video></div>`);
      else setHtml(body(), html`<div class="dv-media dv-audio"><span class="icon dv-big">audio_file</span><div>${a.name ?? ""}</div><audio src="${lease.url}" controls autoplay></audio></div>`);
    } else if (view === "text") {
      const bytes = await readBytes(a, gen);
      if (!bytes || gen !== viewer.gen) return;
      setHtml(body(), html`<pre class="dv-text">${new TextDecoder("utf-8", { fatal: false }).decode(bytes)}</pre>`);
    } else {
      placeholder(a, tr("doc.no.preview"));
    }
  } catch (e) {
    if (gen === viewer.gen) setHtml(body(), html`<div class="dv-error">${tr("doc.error", { err: userErrorText(e) })}</div>`);
  }
}

// `closeDocument`.
export function closeDocument() {
  hide(byId("docviewer"));
  dropWork();
  viewer.a = null;
  body()?.replaceChildren();
}

export const documentOpen = () => !byId("docviewer")?.classList.contains("hidden") && Boolean(byId("docviewer"));

// For tests and measurements: the live PDF canvases.
export const pdfCanvases = () => viewer.pdf?.liveCanvases() ?? 0;

export function wireDocViewer() {
  build();
  registerLayer("doc-viewer", elementLayer("docviewer", closeDocument));
  setDocumentOpener(openDocument);
}
