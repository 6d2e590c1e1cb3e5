// How attachments look in a message: pictures as thumbnails, audio as a small
// player, everything else as a file card (with a few lines of text files).
// Markup only, built as escaped text like the rows it goes into; the file
// contents are read and the controls brought to life by attachment-live.js
// once the rows are on screen.
import { html } from "../../ui/dom.js";
import { currentLang, tr } from "../../ui/i18n.js";
import { ICONS, attachmentView, cardMeta, clockText, fileKind } from "./attach-rules.js";

const SNIPPET_KINDS = new Set(["text", "code", "sheet"]);

// The data an element carries to find its file again.
function dataAttrs(a) {
  const dur = Number(a?.durationMs) > 0 ? html` data-dur="${Math.round(Number(a.durationMs))}"` : "";
  return html`data-att data-path="${a?.path ?? ""}" data-name="${a?.name ?? ""}" data-mime="${a?.mime ?? ""}" data-kind="${a?.kind ?? ""}"${dur}`;
}

// A file card; `actions` adds save, open and reveal buttons (the agent's files).
export function fileCardHtml(a, { actions = false } = {}) {
  const kind = fileKind(a?.name || a?.path, a?.mime);
  const name = a?.name || a?.path || tr("msg.file");
  const acts = actions
    ? html`<span class="att-acts"><button type="button" class="att-act" data-file-act="save" title="${tr("doc.save")}"><span class="icon">download</span></button><button type="button" class="att-act" data-file-act="open" title="${tr("doc.open.system")}"><span class="icon">open_in_new</span></button><button type="button" class="att-act" data-file-act="reveal" title="${tr("doc.show.folder")}"><span class="icon">folder_open</span></button></span>`
    : "";
  const snippet = SNIPPET_KINDS.has(kind) ? html`<div class="att-snippet hidden" data-snippet="${kind}"></div>` : "";
  return html`<div class="att-file" ${dataAttrs(a)} data-view="file"><div class="att-card" role="button" tabindex="0"><span class="icon att-icon">${ICONS[kind]}</span><span class="att-card-body"><span class="att-name">${name}</span><span class="att-meta">${cardMeta(a, tr("msg.file"), currentLang())}</span></span>${acts}</div>${snippet}</div>`;
}

function thumbHtml(a) {
  return html`<button type="button" class="att-thumb loading" ${dataAttrs(a)} data-view="image" title="${a?.name ?? ""}"><img alt="${a?.name ?? ""}"></button>`;
}

function audioHtml(a) {
  const dur = Number(a?.durationMs) > 0 ? clockText(a.durationMs) : "0:00";
  return html`<div class="att-audio" ${dataAttrs(a)} data-view="audio"><button type="button" class="aud-play" title="${tr("audio.play")}"><span class="icon">play_arrow</span></button><div class="aud-bar" role="slider" aria-valuemin="0" aria-valuemax="100" aria-valuenow="0"><div class="aud-fill"></div></div><span class="aud-time">${dur}</span></div>`;
}

// One attachment.
export function attachmentHtml(a, opts = {}) {
  const view = attachmentView(a);
  if (view === "image") return thumbHtml(a);
  if (view === "audio") return audioHtml(a);
  return fileCardHtml(a, opts);
}

// The attachments of a message, nothing when it has none. `agent` marks an
// agent's message, whose files get the file actions.
export function attachmentsHtml(list, { agent = false } = {}) {
  const items = Array.isArray(list) ? list.filter((a) => a && (a.path || a.name)) : [];
  if (!items.length) return "";
  return html`<div class="att-list">${items.map((a) => attachmentHtml(a, { actions: agent }))}</div>`;
}

// The composer's list of pending files: icon by kind, name, remove button;
// a file still being stored shows a spinner instead of its icon.
export function pendingHtml(pending) {
  return html`${pending.map((p) => {
    const kind = fileKind(p.name, p.att?.mime);
    const icon = p.att ? html`<span class="icon">${ICONS[kind]}</span>` : html`<span class="spinner"></span>`;
    return html`<div class="attach-chip${p.att ? "" : " storing"}" data-pending="${p.id}">${icon}<span class="attach-chip-name" title="${p.name}">${p.name}</span><button type="button" class="attach-remove" data-remove="${p.id}" title="${tr("attach.remove")}"><span class="icon">close</span></button></div>`;
  })}`;
}
