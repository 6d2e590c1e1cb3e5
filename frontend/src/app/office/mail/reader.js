// Reading one mail: opening it (its detail and, for incoming mail, its own
// layout in an isolated frame), marking it read, its heading lines, fraud
// and reply-to warnings, attachments, and what the user does with it
// (label, unread, hide, assign); incoming mail ends with the reply block.
import { html, raw } from "../../../ui/dom.js";
import { tr } from "../../../ui/i18n.js";
import * as api from "../api.js";
import { fmtTime, mailSizeText } from "../format.js";
import { findAddresses } from "../letter.js";
import { freshReply, panelText, queued } from "./state.js";
import { labelMark, LABEL_NAMES, sendStatus } from "./marks.js";
import { lookForDraft, replyBlock } from "./reply.js";

function textWithLinks(text) {
  return findAddresses(api.cleanMailText(text)).map((piece) => (piece.url
    ? html`<a href="#" data-act="link" data-op-link data-url="${piece.url}">${piece.text}</a>` : piece.text));
}

export function mailView(p) {
  const m = p.mail;
  const back = html`<button type="button" class="op-link" data-act="mail-close">${tr(p.view ? "mail.back.view" : "mail.back")}</button>`;
  if (m.openLoading) return html`${back}<p class="op-muted">${tr("mail.opening")}</p>`;
  if (m.openError || !m.open) return html`${back}<div class="op-error">${tr("mail.open.failed")}</div>`;
  const x = { ...m.open, ...(m.assigned[m.open.id] ?? {}) };
  const sent = api.isSent(x);
  const saved = m.saved ? html`<div class="op-msg op-msg-ok" role="status">${tr("mail.saved", { path: m.saved.path })}
    ${p.view ? "" : html`<button type="button" class="op-link" data-act="mail-reveal">${tr("mail.reveal")}</button>`}</div>` : "";
  const who = x.fromName ? `${x.fromName} <${x.from}>` : x.from;
  let body;
  if (sent || p.view) body = html`<div class="op-letter-text">${textWithLinks(x.body)}</div>`;
  else if (m.original) {
    body = html`${m.original.original ? "" : html`<p class="op-muted">${tr("mail.plain.no.box")}</p>`}
      <iframe class="op-letter" title="${tr("mail.letter")}" sandbox="allow-same-origin" referrerpolicy="no-referrer" style="height:${m.heights[x.id] ?? 160}px"></iframe>`;
  } else if (m.originalError) {
    body = html`<p class="op-muted">${tr("mail.plain.failed")}</p><div class="op-letter-text">${textWithLinks(x.body)}</div>`;
  } else body = html`<p class="op-muted">${tr("mail.letter.loading")}</p>`;
  const disconnected = x.source?.disconnected;
  return html`<article class="op-mail-view" data-open-mail="${x.id}">${back}${p.message()}${saved}
    <h3>${x.subject || tr("mail.no.subject")}</h3>
    <div class="op-muted">${tr("mail.from.line", { from: who })} · ${fmtTime(x.receivedAt, p.lang)}</div>
    ${x.to ? html`<div class="op-muted">${tr("mail.to.line", { to: x.to })}</div>` : ""}${x.cc ? html`<div class="op-muted">${tr("mail.cc.line", { cc: x.cc })}</div>` : ""}
    ${x.source ? html`<div class="op-muted">${tr(sent ? "mail.from.box" : "mail.to.box", { account: x.source.account })}</div>` : ""}
    ${!sent && x.fraud ? html`<div class="op-fraud-block" role="alert"><b>${api.fraudHeading(x.fraud, p.t.bind(p))}</b><ul>${x.fraud.reasons.map((r) => html`<li>${r}</li>`)}</ul>
      <p>${tr("mail.fraud.advice")}</p></div>` : ""}
    ${!sent && x.replyToWarning ? html`<div class="op-warn">${x.replyToWarning.text}</div>` : ""}
    ${!sent ? html`<div>${labelMark(x, false)} ${x.label && x.labelReason ? html`<span class="op-muted">${x.labelReason}</span>` : ""}</div>` : ""}
    ${!sent && x.agentId ? html`<div class="op-muted">${tr("mail.agent", { name: x.agentName })}</div>` : ""}
    ${sent ? sendStatus(x) : ""}
    ${disconnected ? html`<div class="op-warn">${tr(p.view ? "mail.box.off.reply.view" : "mail.box.off.reply")}</div>` : ""}
    ${body}
    ${x.attachments?.length ? html`<div class="op-attachments"><h4>${tr("mail.attachments")}</h4>${x.attachments.map((a, i) => html`<button type="button" class="op-btn" data-act="attachment" data-mail="${x.id}" data-n="${i}" ${m.busyFiles.has(`${x.id}/${i}`) ? raw("disabled") : ""}>${a.name} · ${mailSizeText(a.size, p.lang)}</button>`)}</div>` : ""}
    ${sent ? "" : html`${actionsBlock(p, x)}${replyBlock(p, x)}`}</article>`;
}

function actionsBlock(p, x) {
  const m = p.mail;
  const chip = (l) => html`<button type="button" class="op-chip${x.label === l ? " active" : ""}" data-act="mail-label" data-label="${l}" ${m.labelBusy ? raw("disabled") : ""}>${tr(LABEL_NAMES[l])}</button>`;
  const busy = m.actionBusy ? raw("disabled") : "";
  return html`<section class="op-block" aria-label="${tr("mail.actions")}">
    <div class="op-chips" role="group" aria-label="${tr("mail.label.group")}">${api.LABELS.map(chip)}
      <label class="op-check"><input type="checkbox" data-change="mail-remember" ${m.remember ? raw("checked") : ""}>${tr("mail.remember")}</label></div>
    <div class="op-row"><button type="button" class="op-btn" data-act="mail-unread" ${busy}>${tr("mail.mark.unread")}</button>
      <button type="button" class="op-btn" data-act="mail-hide" ${busy}>${tr("mail.hide")}</button>
      <button type="button" class="op-btn" data-act="mail-forward">${tr("mail.forward")}</button></div>
    ${p.view ? "" : html`<div class="op-row"><label>${tr("mail.assign.other")}<select data-change="mail-assign-agent">
      <option value="">${tr("mail.assign.choose")}</option>${p.agents().map((a) => html`<option value="${a.id}" ${m.assignAgent === a.id ? raw("selected") : ""}>${a.name}</option>`)}</select></label>
      <input data-field="assign-note" data-input="mail-assign-note" value="${m.assignNote}" placeholder="${tr("mail.assign.note")}" aria-label="${tr("mail.assign.note")}">
      <button type="button" class="op-btn" data-act="mail-assign" ${busy}>${tr("mail.assign")}</button></div>`}</section>`;
}

export async function openMail(p, id) {
  const m = p.mail;
  const listed = m.items.find((x) => x.id === id);
  Object.assign(m, { openId: id, open: null, openLoading: true, openError: "", original: null, originalError: false, ...freshReply(),
    msg: null, saved: null, remember: true, assignAgent: "", assignNote: "" });
  p.say("");
  const counter = ++m.counter;
  p.render(true);
  const sent = listed ? api.isSent(listed) : false;
  const [detail, view] = await Promise.allSettled([api.readMail(p.s.call, id), sent || p.view ? Promise.resolve(null) : api.mailView(p.s.call, id)]);
  if (counter !== m.counter || !p.active) return;
  m.openLoading = false;
  if (detail.status === "rejected") {
    m.openError = "x";
    return p.render(true);
  }
  m.open = detail.value;
  if (view.status === "fulfilled" && view.value) m.original = view.value;
  else if (view.status === "rejected") m.originalError = true;
  p.render(true);
  if (api.isSent(m.open)) return;
  if (!p.view && !["sent", "sending", "queued"].includes(m.open.replyStatus)) lookForDraft(p, counter);
  if (m.open.unread) {
    queued(p, id, () => api.markRead(p.s.call, id)).then(() => {
      m.items = m.items.map((x) => (x.id === id ? { ...x, unread: false } : x));
      if (m.open?.id === id) m.open = { ...m.open, unread: false };
      if (p.summary && p.summary.mail.unread > 0) p.summary.mail.unread -= 1;
      p.render();
    }, () => {});
  }
}

export function closeMail(p) {
  const m = p.mail;
  m.counter += 1;
  Object.assign(m, { openId: "", open: null, original: null, reply: freshReply().reply, files: [], agentDraft: null, saved: null });
  p.say("");
  if (m.drafts) p.load(p.section);
  else p.render(true);
}

export const readerActs = {
  "mail-remember": (p, el) => {
    p.mail.remember = el.checked;
  },
  "mail-label": async (p, el) => {
    const m = p.mail;
    const x = m.open;
    if (!x || m.labelBusy) return;
    m.labelBusy = true;
    p.render(true);
    try {
      const r = await api.setLabel(p.s.call, x.id, el.dataset.label, m.remember);
      const change = { label: el.dataset.label, labelPending: undefined };
      m.open = { ...m.open, ...change };
      delete m.open.labelPending;
      m.items = m.items.map((y) => (y.id === x.id ? { ...y, label: el.dataset.label, labelPending: undefined } : y));
      const n = r.alsoRelabeled;
      p.say(n ? panelText("mail.relabeled", { n }) : panelText("mail.label.changed"), "ok");
      p.load(p.section, true);
    } catch {
      p.say(panelText("mail.label.failed"));
    }
    m.labelBusy = false;
    p.render(true);
  },
  "mail-unread": async (p) => {
    const m = p.mail;
    const x = m.open;
    if (!x || m.actionBusy) return;
    m.actionBusy = true;
    p.render(true);
    try {
      await queued(p, x.id, () => api.markUnread(p.s.call, x.id));
      if (!m.open?.unread && p.summary) p.summary.mail.unread += 1;
      if (m.open?.id === x.id) m.open = { ...m.open, unread: true };
      m.items = m.items.map((y) => (y.id === x.id ? { ...y, unread: true } : y));
      p.say("");
    } catch {
      p.say(panelText("mail.unread.failed"));
    }
    m.actionBusy = false;
    p.render(true);
  },
  "mail-hide": (p) => {
    const m = p.mail;
    const x = m.open;
    if (!x || m.actionBusy) return;
    p.s.confirm(tr("mail.hide.q"), tr("mail.hide.text"), async () => {
      m.actionBusy = true;
      p.render(true);
      try {
        await api.hideMail(p.s.call, x.id);
        m.items = m.items.filter((y) => y.id !== x.id);
        m.actionBusy = false;
        return closeMail(p);
      } catch {
        p.say(panelText("mail.hide.failed"));
      }
      m.actionBusy = false;
      p.render(true);
    });
  },
  "mail-assign-agent": (p, el) => {
    p.mail.assignAgent = el.value;
  },
  "mail-assign-note": (p, el) => {
    p.mail.assignNote = el.value;
  },
  "mail-assign": async (p) => {
    const m = p.mail;
    const x = m.open;
    if (!x || m.actionBusy) return;
    if (!m.assignAgent) {
      p.say(panelText("mail.assign.choose"));
      return p.render(true);
    }
    m.actionBusy = true;
    p.render(true);
    try {
      await api.assignMail(p.s.call, x.id, m.assignAgent, m.assignNote);
      m.assigned[x.id] = { agentId: m.assignAgent, agentName: p.agentName(m.assignAgent) };
      p.say(panelText("mail.assign.ok"), "ok");
    } catch {
      p.say(panelText("mail.assign.failed"));
    }
    m.actionBusy = false;
    p.render(true);
  },
};
