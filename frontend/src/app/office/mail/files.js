// Files of the mail: the picker under a reply or a new mail (checked for
// count and size before anything is uploaded, then uploaded one by one),
// and a mail's attachments saved into the user's downloads, from the
// reader or from the panel's files section.
import { html, raw } from "../../../ui/dom.js";
import { tr } from "../../../ui/i18n.js";
import { mailSizeText } from "../format.js";
import * as api from "../api.js";
import { panelText, said } from "./state.js";

// The key of the text that refuses these sizes together, or "".
export function filesProblemKey(sizes) {
  const why = api.filesProblem(sizes);
  if (why === "count") return "mail.files.too.many";
  return why ? "mail.files.too.big" : "";
}

export function filePicker(p, target, files, isNew) {
  const uploading = p.mail.uploading;
  return html`<div class="op-files"><span>${tr("mail.attachments")}</span>
    <label class="op-btn op-file-btn">${files.length ? tr("mail.files.more") : tr("mail.files.attach")}
      <input type="file" multiple hidden data-change="files-pick" data-target="${target}" ${uploading ? raw("disabled") : ""}></label>
    ${files.length ? html`<span class="op-muted">${tr("mail.files.count", { n: files.length })}</span>` : ""}
    ${isNew ? html`<span class="op-muted">${tr("mail.files.limit")}</span>` : ""}
    ${uploading ? html`<span class="op-muted">${tr("mail.files.uploading")}</span>` : ""}
    ${files.map((f, i) => html`<div class="op-file">${f.name} · ${mailSizeText(f.size, p.lang)} <button type="button" class="op-link" data-act="files-remove" data-target="${target}" data-i="${i}">${tr("mail.files.remove")}</button></div>`)}</div>`;
}

function readAsBase64(file) {
  return new Promise((ok, fail) => {
    const r = new FileReader();
    r.onload = () => ok(String(r.result).replace(/^data:[^,]*,/, ""));
    r.onerror = () => fail(r.error);
    r.readAsDataURL(file);
  });
}

async function pickFiles(p, el) {
  const m = p.mail;
  const target = el.dataset.target;
  const chosen = [...(el.files ?? [])];
  el.value = "";
  if (!chosen.length || m.uploading) return;
  const list = target === "compose" ? m.composer?.fields.files : m.files;
  if (!list) return;
  const extra = target === "compose" ? m.composer.forwardAttachments.map((a) => a.size) : [];
  const problem = filesProblemKey([...list.map((f) => f.size), ...extra, ...chosen.map((f) => f.size)]);
  const setError = (text) => {
    if (target === "compose") m.composer.error = text;
    else m.reply.error = text;
  };
  if (problem) {
    setError(said(problem));
    return p.render(true);
  }
  m.uploading = true;
  setError("");
  p.render(true);
  const counter = m.counter;
  for (const file of chosen) {
    try {
      const up = await api.uploadFile(p.s.call, file.name, await readAsBase64(file));
      if (counter !== m.counter && target !== "compose") break;
      list.push({ ...up, size: up.size || file.size });
    } catch {
      setError(said("mail.files.failed"));
      break;
    }
  }
  m.uploading = false;
  if (target === "compose" && m.composer) m.composer.touched = true;
  p.render(true);
}

async function downloadAttachment(p, el) {
  const m = p.mail;
  const mid = el.dataset.mail;
  const n = Number(el.dataset.n);
  const key = `${mid}/${n}`;
  if (m.busyFiles.has(key)) return;
  const detail = m.open?.id === mid ? m.open : p.filesData?.details.find((d) => d.id === mid);
  const a = detail?.attachments?.[n];
  if (!a) return;
  m.busyFiles.add(key);
  p.render(true);
  try {
    if (!a.fileId) a.fileId = (await api.saveAttachment(p.s.call, mid, n)).fileId;
    const path = await p.s.downloadFile({ fileId: a.fileId, name: a.name });
    m.saved = { path: String(path ?? "") };
    p.say("");
  } catch (e) {
    m.saved = null;
    if (e instanceof api.BridgeError) p.say(api.failureText(e, panelText("mail.attachment.failed"), panelText("mail.attachment.retry")));
    else if (!p.view && api.networkWording(String(e))) p.say(panelText("mail.attachment.offline"));
    else p.say(String(e?.message ?? e));
    if (p.section === "files") p.errors.files = p.actionMsg?.text ?? "";
  }
  m.busyFiles.delete(key);
  p.render(true);
  if (p.section === "files" && m.saved) {
    p.errors.files = "";
    p.say(panelText("mail.saved", { path: m.saved.path }), "ok");
    p.render(true);
  }
}

export const fileActs = {
  "files-pick": (p, el) => pickFiles(p, el),
  "files-remove": (p, el) => {
    const list = el.dataset.target === "compose" ? p.mail.composer?.fields.files : p.mail.files;
    list?.splice(Number(el.dataset.i), 1);
    p.render(true);
  },
  attachment: (p, el) => downloadAttachment(p, el),
  "mail-reveal": async (p) => {
    const path = p.mail.saved?.path;
    if (!path) return;
    try {
      await p.s.revealFile(path);
    } catch {
      p.say(panelText("mail.reveal.failed", { path }));
      p.render(true);
    }
  },
};
