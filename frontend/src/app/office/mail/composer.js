// The composer of a new mail or a forward from a connected mailbox: its
// fields with address suggestions, the checks before sending, and the send
// with one client id for every retry, so that the bridge recognises a
// repeated send of the same mail.
import { html, raw } from "../../../ui/dom.js";
import { tr } from "../../../ui/i18n.js";
import * as api from "../api.js";
import { fmtTime } from "../format.js";
import { newToken } from "../letter.js";
import { filePicker, filesProblemKey } from "./files.js";
import { knownAddresses, recentAfterSend, sendWord, suggestFor } from "./rules.js";
import { connected, said, wording } from "./state.js";

const CHECKS = { connection: "mail.check.connection", to: "mail.check.to", cc: "mail.check.cc", recipients: "mail.check.recipients",
  subject: "mail.check.subject", text: "mail.check.text" };

function suggestions(p, value) {
  const known = knownAddresses(p.s.recentAddresses.load(), p.mail.items.filter(api.isSent));
  return suggestFor(known, value);
}

export function composerView(p) {
  const c = p.mail.composer;
  const f = c.fields;
  const boxes = connected(p);
  const sending = c.busy;
  return html`<form class="op-editor op-composer" data-composer>
    <div class="op-sec-head"><h3>${tr(c.forwardOf ? "mail.composer.forward" : "mail.composer.new")}</h3>
      <button type="button" class="op-btn" data-act="compose-cancel" ${sending ? raw("disabled") : ""}>${tr("mail.composer.cancel")}</button></div>
    ${c.agentDraft ? html`<div class="op-note">${tr("mail.draft.by", { name: c.agentDraft.agentName })}</div>` : ""}
    ${c.error ? html`<div class="op-error" role="alert">${wording(c.error).split("\n").map((l) => html`<div>${l}</div>`)}</div>` : ""}
    <label>${tr("mail.composer.from")}<select data-change="compose-field" data-name="connectionId" ${c.agentDraft ? raw("disabled") : ""}>
      ${boxes.map((b) => html`<option value="${b.id}" ${f.connectionId === b.id ? raw("selected") : ""}>${b.account}</option>`)}</select></label>
    <label>${tr("mail.composer.to")}<input data-field="compose-to" data-input="compose-input" data-name="to" value="${f.to}" placeholder="name@example.com" list="op-suggest-to" autocomplete="off"></label>
    <label>${tr("mail.composer.cc")}<input data-field="compose-cc" data-input="compose-input" data-name="cc" value="${f.cc}" placeholder="name@example.com" list="op-suggest-cc" autocomplete="off"></label>
    ${p.view ? "" : html`<datalist id="op-suggest-to">${suggestions(p, f.to).map((s) => html`<option value="${s}"></option>`)}</datalist>
      <datalist id="op-suggest-cc">${suggestions(p, f.cc).map((s) => html`<option value="${s}"></option>`)}</datalist>`}
    <p class="op-muted">${tr(p.view ? "mail.composer.hint.view" : "mail.composer.hint")}</p>
    <label>${tr("mail.composer.subject")}<input data-field="compose-subject" data-input="compose-input" data-name="subject" value="${f.subject}"></label>
    <label>${tr("mail.composer.text")}<textarea data-field="compose-text" data-input="compose-input" data-name="text" rows="8">${f.text}</textarea></label>
    ${c.forwardAttachments.length ? html`<div class="op-muted">${tr("mail.composer.original", { names: c.forwardAttachments.map((a) => a.name).join(", ") })}</div>` : ""}
    ${filePicker(p, "compose", f.files, true)}
    <button type="button" class="op-primary" data-act="compose-send" ${sending || p.mail.uploading ? raw("disabled") : ""}>${tr(sendWord(sending, c.unknown || c.retry))}</button></form>`;
}

// Opens the composer when a mailbox is connected: from the forwarded mail's
// mailbox when it is connected, else from the first one.
export function openComposer(p, { forward = null, draft = null, fields = {} } = {}) {
  const boxes = connected(p);
  if (!boxes.length) return;
  const from = draft?.mailboxId ?? (forward?.source && boxes.some((b) => b.id === forward.source.connectionId) ? forward.source.connectionId : boxes[0].id);
  p.mail.composer = {
    fields: { connectionId: from, to: "", cc: "", subject: "", text: "", files: [], ...fields },
    forwardOf: forward?.id ?? "", forwardAttachments: forward?.attachments ?? [], agentDraft: draft ? { draftId: draft.id, agentName: draft.agentName } : null,
    clientId: newToken(16), busy: false, unknown: draft?.status === "unknown", retry: false, touched: false,
    error: draft?.status === "unknown" ? said("mail.unknown.sent") : "",
  };
  p.render(true);
}

export function forwardFields(p, x) {
  const date = fmtTime(x.receivedAt, p.lang);
  return { subject: api.forwardSubject(x.subject), text: api.forwardText(x, date) };
}

async function sendComposer(p) {
  const m = p.mail;
  const c = m.composer;
  if (!c || c.busy || m.uploading) return;
  const forwardSizes = c.forwardAttachments.map((a) => a.size);
  const problem = api.composeProblem(c.fields, forwardSizes);
  if (problem) {
    c.error = said(problem === "files" ? filesProblemKey([...c.fields.files.map((f) => f.size), ...forwardSizes]) : CHECKS[problem]);
    return p.render(true);
  }
  c.busy = true;
  c.error = "";
  p.render(true);
  const r = await api.sendNew(p.s.call, { ...c.fields, forwardOf: c.forwardOf, draftId: c.agentDraft?.draftId ?? "" }, { clientId: c.clientId, confirmUnknown: c.unknown });
  if (m.composer !== c) return;
  c.busy = false;
  if (r.outcome === "accepted") {
    if (!p.view) p.s.recentAddresses.save(recentAfterSend([...api.splitAddresses(c.fields.to), ...api.splitAddresses(c.fields.cc)], p.s.recentAddresses.load()));
    Object.assign(m, { composer: null, open: null, openId: "", folder: "sent", drafts: false, search: "", loaded: false });
    m.counter += 1;
    p.load(p.section);
    return;
  }
  if (r.outcome === "unknown") {
    c.unknown = true;
    // The bridge's own words first, when they say more than the known text.
    c.error = r.message && r.message !== tr("mail.unknown.sent") ? [r.message, said("mail.unknown.sent")] : said("mail.unknown.sent");
  } else if (r.reason === "offline" && !p.view) {
    c.retry = true;
    c.error = said("mail.composer.offline");
  } else c.error = r.message || said("mail.composer.failed");
  p.render(true);
}

export const composerActs = {
  "mail-compose": (p) => openComposer(p),
  "mail-forward": (p) => {
    const x = p.mail.open;
    if (x) openComposer(p, { forward: x, fields: forwardFields(p, x) });
  },
  "compose-input": (p, el) => {
    const c = p.mail.composer;
    if (!c) return;
    c.fields[el.dataset.name] = el.value;
    c.touched = true;
    if (!p.view && (el.dataset.name === "to" || el.dataset.name === "cc")) {
      const list = p.el.querySelector(`#op-suggest-${el.dataset.name}`);
      if (list) list.replaceChildren(...suggestions(p, el.value).map((s) => Object.assign(document.createElement("option"), { value: s })));
    }
  },
  "compose-field": (p, el) => {
    const c = p.mail.composer;
    if (c) c.fields[el.dataset.name] = el.value;
  },
  "compose-send": (p) => sendComposer(p),
};
