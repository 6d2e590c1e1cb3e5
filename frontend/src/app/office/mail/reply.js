// The reply block under an open incoming mail: a reply the user writes or
// the mail's agent prepares on request (or had ready when the mail was
// opened), reply to all, its files, and the send, which never goes out
// without the user's press and, after an uncertain send, only with the
// user's word that a second copy is acceptable.
import { html, raw } from "../../../ui/dom.js";
import { tr } from "../../../ui/i18n.js";
import * as api from "../api.js";
import { filePicker } from "./files.js";
import { answerable, otherParticipants, refusal, replyLines, replyPhase, sendWord } from "./rules.js";
import { said, wording } from "./state.js";

export function replyBlock(p, x) {
  const m = p.mail;
  const r = m.reply;
  const disconnected = Boolean(x.source?.disconnected);
  if (["idle", "preparing", "failed"].includes(r.phase)) {
    const off = r.phase === "preparing" || disconnected ? raw("disabled") : "";
    return html`<section class="op-reply" aria-label="${tr("mail.reply.block")}">
      ${r.error ? html`<div class="op-error" role="alert">${wording(r.error)}</div>` : ""}
      ${p.view ? "" : html`<input data-field="draft-note" data-input="mail-note" value="${m.note}" placeholder="${tr("mail.reply.note")}" aria-label="${tr("mail.reply.note")}">`}
      <div class="op-row"><button type="button" class="op-btn" data-act="reply-open" ${off}>${tr("mail.reply")}</button>
        <button type="button" class="op-btn" data-act="reply-open" data-all="1" ${off}>${tr("mail.reply.all")}</button>
        <button type="button" class="op-btn" data-act="reply-draft" ${off}>${r.phase === "preparing" ? tr("mail.reply.preparing") : tr("mail.reply.agent.draft")}</button></div></section>`;
  }
  if (r.phase === "sent") {
    return html`<section class="op-reply"><div class="op-msg op-msg-ok" role="status">${tr(x.source ? "mail.reply.sent.box" : p.view ? "mail.reply.sent.office.view" : "mail.reply.sent.office")}</div></section>`;
  }
  const sending = r.phase === "sending";
  const again = r.phase === "unknown" || m.retry;
  const canSend = r.text.trim() && answerable(x) && !sending && !m.uploading;
  const lines = replyLines(x, m.replyAll).map((l) => html`<div class="${l.warn ? "op-warn" : "op-muted"}" data-reply-line>${l.key ? tr(l.key, l.params) : l.text}</div>`);
  return html`<section class="op-reply" aria-label="${tr("mail.reply.review")}">
    ${p.view ? html`<h4>${tr("mail.reply.review")}</h4>` : html`<h4>${tr("mail.reply.title")}</h4>`}
    ${m.agentDraft && !p.view ? html`<div class="op-note">${tr("mail.draft.by", { name: m.agentDraft.agentName })}</div>` : ""}
    ${r.phase === "unknown" ? html`<div class="op-warn op-reply-unknown" role="alert">${tr("mail.reply.unknown")}</div>` : ""}
    ${r.error ? html`<div class="op-error" role="alert">${wording(r.error).split("\n").map((l) => html`<div>${l}</div>`)}</div>` : ""}
    <label class="op-reply-text">${tr("mail.reply.edit")}
      <textarea data-field="reply-text" data-input="reply-text" rows="6" ${sending ? raw("disabled") : ""}>${r.text}</textarea></label>
    ${lines}
    ${filePicker(p, "reply", m.files, false)}
    ${p.view ? "" : html`<p class="op-muted">${tr("mail.no.send.without")}</p>`}
    <button type="button" class="op-primary" data-act="reply-send" ${canSend ? "" : raw("disabled")}>${tr(sendWord(sending, again))}</button></section>`;
}

async function sendReplyNow(p) {
  const m = p.mail;
  const x = m.open;
  if (!x || !["ready", "unknown"].includes(m.reply.phase) || m.uploading) return;
  const confirmUnknown = m.reply.phase === "unknown" && Boolean(x.source);
  const counter = m.counter;
  const text = m.reply.text;
  m.reply = { phase: "sending", text, error: "" };
  p.render(true);
  const r = await api.sendReply(p.s.call, x, { text, confirmUnknown, cc: m.replyAll && otherParticipants(x) ? x.replyAllCc : [],
    files: m.files, draftId: p.view ? "" : m.agentDraft?.draftId ?? "" });
  if (counter !== m.counter) return;
  if (r.outcome === "accepted") {
    m.reply = { phase: "sent", text: "", error: "" };
    m.retry = false;
    m.items = m.items.map((y) => (y.id === x.id ? { ...y, replyStatus: r.status } : y));
    m.open = { ...m.open, replyStatus: r.status };
  } else if (r.outcome === "unknown") {
    // The block asks whether to send again; the bridge's words say why.
    m.reply = { phase: "unknown", text, error: r.message };
  } else {
    // Nothing went out, and nothing more is known of the earlier reply: a
    // send that answered the question stays under it, so that the next
    // press again carries the user's word.
    m.retry = r.reason === "offline" && !p.view;
    m.reply = { phase: confirmUnknown ? "unknown" : "ready", text, error: p.view ? r.message || said("mail.reply.failed") : refusal(r) };
  }
  p.render(true);
}

// Asks the mail's agent for a draft and waits for it while the same mail
// stays open.
async function askAgentDraft(p) {
  const m = p.mail;
  const x = m.open;
  if (!x) return;
  const counter = m.counter;
  m.reply = { phase: "preparing", text: "", error: "" };
  p.render(true);
  try {
    await api.askDraft(p.s.call, x.id, x.agentId, m.note);
  } catch {
    if (counter !== m.counter) return;
    m.reply = { phase: "failed", text: "", error: said(p.view ? "mail.draft.failed.view" : "mail.draft.failed") };
    return p.render(true);
  }
  for (let i = 0; i < 120; i++) {
    await new Promise((ok) => setTimeout(ok, 750));
    if (counter !== m.counter || !p.active) return;
    let d;
    try {
      d = await api.draftOf(p.s.call, x.id);
    } catch {
      continue;
    }
    if (counter !== m.counter) return;
    if (d.status === "ready") {
      m.reply = { phase: replyPhase(x), text: d.text ?? "", error: "" };
      if (d.draftId) m.agentDraft = { draftId: d.draftId, agentName: p.agentName(d.agentId || x.agentId, x.agentName) };
      return p.render(true);
    }
    if (d.status === "failed") {
      m.reply = { phase: "failed", text: "", error: d.error || said("mail.draft.agent.failed") };
      return p.render(true);
    }
  }
  m.reply = { phase: "failed", text: "", error: said("mail.draft.late") };
  p.render(true);
}

// A draft the agent prepared before the mail was opened is shown once,
// unless the user already began something of their own.
export async function lookForDraft(p, counter) {
  const m = p.mail;
  let d;
  try {
    d = await api.draftOf(p.s.call, m.open.id);
  } catch {
    return;
  }
  if (counter !== m.counter || !m.open) return;
  if (d.status !== "ready" || !d.text || !d.draftId || m.reply.phase !== "idle" || m.note.trim()) return;
  m.reply = { phase: replyPhase(m.open), text: d.text, error: "" };
  m.agentDraft = { draftId: d.draftId, agentName: p.agentName(d.agentId || m.open.agentId, m.open.agentName) };
  m.replyAll = d.kind === "replyAll" && otherParticipants(m.open);
  p.render();
}

export const replyActs = {
  "mail-note": (p, el) => {
    p.mail.note = el.value;
  },
  "reply-open": (p, el) => {
    const m = p.mail;
    const x = m.open;
    if (!x) return;
    m.replyAll = el.dataset.all === "1";
    m.reply = { phase: replyPhase(x), text: "", error: "" };
    p.render(true);
    p.el.querySelector("[data-field='reply-text']")?.focus();
  },
  "reply-draft": (p) => askAgentDraft(p),
  "reply-text": (p, el) => {
    const m = p.mail;
    m.reply.text = el.value;
    const x = m.open;
    const btn = p.el.querySelector("[data-act='reply-send']");
    if (btn && x) btn.disabled = !(el.value.trim() && answerable(x) && !m.uploading);
  },
  "reply-send": (p) => sendReplyNow(p),
};
