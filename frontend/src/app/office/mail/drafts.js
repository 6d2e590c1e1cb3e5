// The drafts agents prepared on their own ("Черновики"): their list, a
// draft opened (a reply opens the mail it answers, a new mail or a forward
// opens the composer filled with it) and a draft discarded after a
// question that says what the button cannot undo.
import { html, raw } from "../../../ui/dom.js";
import { tr } from "../../../ui/i18n.js";
import * as api from "../api.js";
import { fmtTime } from "../format.js";
import { forwardFields, openComposer } from "./composer.js";
import { openMail } from "./reader.js";
import { connected, panelText, said, wording } from "./state.js";

const KINDS = { reply: "mail.draft.kind.reply", replyAll: "mail.draft.kind.reply_all", forward: "mail.draft.kind.forward", new: "mail.draft.kind.new" };

export async function loadDrafts(p, { current, fail }) {
  const jobs = [api.listDrafts(p.s.call)];
  if (!p.conn.snapshot) jobs.push(api.getConnections(p.s.call).then((v) => (p.conn.snapshot = v)));
  const [d, c] = await Promise.allSettled(jobs);
  if (!current()) return;
  if (d.status === "rejected") fail(api.failureText(d.reason, panelText("mail.drafts.load.failed"), p.view ? "" : p.retryAdvice));
  else {
    p.mail.draftItems = d.value;
    p.mail.draftsLoaded = true;
  }
  if (c?.status === "rejected") fail(panelText("mail.drafts.boxes.failed"));
}

export function draftsView(p) {
  const m = p.mail;
  if (p.loading.has(p.section) && !m.draftsLoaded) return html`<p class="op-muted">${tr("mail.drafts.loading")}</p>`;
  const msg = m.draftMsg ? html`<div class="op-msg op-msg-${m.draftMsg.kind}" role="status">${wording(m.draftMsg.text)}</div>` : "";
  if (!m.draftItems.length) return html`${msg}<p class="op-muted">${tr("mail.drafts.empty")}</p>`;
  return html`${msg}${m.draftItems.map((d) => {
    const busy = m.draftBusy.has(d.id) ? raw("disabled") : "";
    const state = d.status === "sending" ? tr("mail.send.sending")
      : d.status === "unknown" ? d.error || tr("mail.unknown.sent")
        : d.error ? tr("mail.draft.not.sent", { error: d.error }) : "";
    return html`<div class="op-card" data-draft="${d.id}"><div class="op-card-title">${d.subject || tr("mail.no.subject")}</div>
      <div class="op-muted">${tr(KINDS[d.kind])} · ${tr("mail.agent", { name: d.agentName })} · ${fmtTime(d.updatedAt, p.lang)}</div>
      ${d.to.length ? html`<div class="op-muted">${tr("mail.to.line", { to: d.to.join(", ") })}</div>` : ""}${d.cc.length ? html`<div class="op-muted">${tr("mail.cc.line", { cc: d.cc.join(", ") })}</div>` : ""}
      <div>${[...d.text].slice(0, 200).join("")}</div>${state ? html`<div class="op-warn">${state}</div>` : ""}
      ${d.status === "sending" ? "" : html`<div class="op-row"><button type="button" class="op-btn" data-act="draft-open" data-id="${d.id}" ${busy}>${tr("mail.draft.open")}</button>
        <button type="button" class="op-btn" data-act="draft-discard" data-id="${d.id}" ${busy}>${tr("mail.draft.discard")}</button></div>`}</div>`;
  })}`;
}

export const draftActs = {
  "mail-drafts": (p) => {
    p.mail.drafts = true;
    p.mail.draftMsg = null;
    p.load(p.section);
  },
  "draft-open": async (p, el) => {
    const m = p.mail;
    const d = m.draftItems.find((x) => x.id === el.dataset.id);
    if (!d) return;
    if (d.kind === "reply" || d.kind === "replyAll") {
      if (d.replyToId) {
        m.drafts = false;
        openMail(p, d.replyToId);
      }
      return;
    }
    if (!connected(p).some((c) => c.id === d.mailboxId)) {
      m.draftMsg = { kind: "error", text: said("mail.draft.box.off") };
      return p.render(true);
    }
    let forward = null, text = d.text;
    if (d.kind === "forward" && d.replyToId) {
      m.draftBusy.add(d.id);
      p.render(true);
      try {
        forward = await api.readMail(p.s.call, d.replyToId);
        if (!text.includes(api.FORWARD_LINE)) text += forwardFields(p, forward).text;
      } catch {}
      m.draftBusy.delete(d.id);
    }
    openComposer(p, { forward, draft: d, fields: { to: d.to.join(", "), cc: d.cc.join(", "), subject: d.subject, text } });
  },
  "draft-discard": (p, el) => {
    const m = p.mail;
    const d = m.draftItems.find((x) => x.id === el.dataset.id);
    if (!d) return;
    const names = { subject: d.subject || tr("mail.no.subject"), agent: d.agentName };
    const unknown = d.status === "unknown";
    const title = tr(unknown ? "mail.draft.discard.unknown.q" : "mail.draft.discard.q");
    const text = tr(unknown ? "mail.draft.discard.unknown.text" : "mail.draft.discard.text", names);
    p.s.confirm(title, text, async () => {
      m.draftBusy.add(d.id);
      p.render(true);
      try {
        await api.discardDraft(p.s.call, d.id);
        m.draftMsg = { kind: "ok", text: said(unknown ? "mail.draft.card.removed" : "mail.draft.discarded") };
      } catch {
        m.draftMsg = { kind: "error", text: said("mail.draft.discard.failed") };
      }
      m.draftBusy.delete(d.id);
      p.load(p.section);
    });
  },
};
