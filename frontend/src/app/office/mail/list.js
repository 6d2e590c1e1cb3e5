// The mail list: its loading and paging, the folders, the search, the
// filters (those kept on top and the rest), the cards, and several mails
// marked, assigned or hidden at once.
import { html, raw } from "../../../ui/dom.js";
import { tr } from "../../../ui/i18n.js";
import * as api from "../api.js";
import { addDays, dayKey } from "../dates.js";
import { fmtTime } from "../format.js";
import { labelMark, sendStatus } from "./marks.js";
import {
  changeFilters, emptyReason, filterActive, incoming, labelParam, noFilters, PAGE, QUICK_KEY, quickAfter, quickLayout, readQuick, shownList,
} from "./rules.js";
import { connected, panelText, queued, reloadFirst, said, toPanel, wording } from "./state.js";

export async function loadList(p, { background, current, fail }) {
  const m = p.mail;
  const jobs = [api.listMail(p.s.call, { folder: m.folder === "sent" ? "sent" : "inbox", q: m.search, label: labelParam(m),
    unread: p.view && m.filters.unread && m.folder === "inbox", limit: PAGE })];
  if (!p.conn.snapshot) jobs.push(api.getConnections(p.s.call).then((v) => (p.conn.snapshot = v)));
  const [list, conns] = await Promise.allSettled(jobs);
  if (!current()) return;
  if (list.status === "rejected") return fail(api.failureText(list.reason, panelText("mail.load.failed"), p.view ? "" : p.retryAdvice));
  if (background && m.loaded) {
    const merged = api.mergePage(m.items, list.value.items, list.value.nextBefore, m.nextBefore);
    m.items = api.sortMail(merged.items);
    m.nextBefore = merged.nextBefore;
  } else {
    m.items = list.value.items;
    m.nextBefore = list.value.nextBefore;
  }
  m.loaded = true;
  if (conns?.status === "rejected") {
    fail(p.view ? api.failureText(conns.reason, panelText("mail.boxes.failed.view"), panelText("mail.boxes.failed.hint")) : panelText("mail.boxes.failed"));
    m.connsFailed = true;
  } else if (conns) m.connsFailed = false;
}

// The section's heading and its folders, over the list and the drafts alike.
export function listHead(p) {
  const m = p.mail;
  const mailboxes = connected(p);
  const folderChip = (f, label) => html`<button type="button" class="op-chip${!m.drafts && m.folder === f ? " active" : ""}" data-act="mail-folder" data-folder="${f}">${label}</button>`;
  const composeTip = mailboxes.length ? tr(p.view ? "mail.compose.tip.view" : "mail.compose.tip")
    : tr(p.view && m.connsFailed ? "mail.compose.tip.unread" : "mail.compose.tip.none");
  const head = p.heading(tr("mail.title"), html`<button type="button" class="op-btn" data-act="mail-compose" title="${composeTip}" ${mailboxes.length ? "" : raw("disabled")}>${tr("mail.compose")}</button>`);
  const folders = html`<div class="op-chips">${folderChip("inbox", tr("mail.folder.inbox"))}${p.view ? "" : folderChip("needsReply", tr("mail.folder.needs.reply"))}
    ${folderChip("sent", tr("mail.folder.sent"))}${p.view ? "" : html`<button type="button" class="op-chip${m.drafts ? " active" : ""}" data-act="mail-drafts">${tr("mail.folder.drafts")}</button>`}</div>`;
  return html`${head}${folders}`;
}

export function listView(p) {
  const m = p.mail;
  const head = listHead(p);
  if (p.loading.has(p.section) && !m.loaded) return html`${head}<p class="op-muted">${tr("mail.loading")}</p>`;
  const list = shownList(m);
  const empty = emptyReason(m, list, p.view);
  for (const id of [...m.selected]) if (!list.some((x) => x.id === id)) m.selected.delete(id);
  const more = m.more ? tr("mail.more.loading") : tr(p.view ? "mail.more.view" : "mail.more");
  return html`${head}${p.errorBlock()}${p.message()}
    <input type="search" class="op-search" data-free data-input="mail-search" data-field="mail-search" value="${m.search}" placeholder="${tr("mail.search")}" aria-label="${tr("mail.search")}">
    ${p.view ? viewFilters(p) : filterBar(p)}
    ${!p.view && list.length && !m.selecting ? html`<button type="button" class="op-link" data-act="mail-select-mode">${tr("mail.select")}</button>` : ""}
    ${m.selecting ? bulkBar(p, list) : ""}
    <div class="op-mail-list">${list.map((x) => mailCard(p, x))}</div>
    ${empty ? html`<p class="op-muted op-empty">${tr(empty)}</p>` : ""}
    ${m.nextBefore ? html`<button type="button" class="op-btn" data-act="mail-more" ${m.more ? raw("disabled") : ""}>${more}</button>` : ""}
    ${p.view ? "" : html`<p class="op-muted">${tr("mail.hint")}</p>`}`;
}

function viewFilters(p) {
  const f = p.mail.filters;
  if (p.mail.folder !== "inbox") return "";
  const chip = (value, label) => html`<button type="button" class="op-chip${f.label === value ? " active" : ""}" data-act="mail-label-filter" data-label="${value}">${label}</button>`;
  return html`<div class="op-chips" role="group" aria-label="${tr("mail.triage")}"><span>${tr("mail.triage")}</span>
    <button type="button" class="op-chip${f.unread ? " active" : ""}" data-act="mail-toggle" data-filter="unread" aria-pressed="${String(f.unread)}">${tr("mail.filter.new")}</button>
    ${chip("all", tr("mail.filter.all"))}${chip("important", tr("mail.filter.important"))}${chip("normal", tr("mail.filter.normal"))}${chip("newsletter", tr("mail.filter.newsletter"))}${chip("spam", tr("mail.filter.spam"))}</div>`;
}

const FILTER_NAMES = { mailbox: "mail.filter.mailbox", unread: "mail.filter.unread", important: "mail.filter.important", label: "mail.filter.label",
  dates: "mail.filter.dates", attachments: "mail.filter.attachments", agent: "mail.filter.agent" };

function filterBar(p) {
  const m = p.mail;
  const f = m.filters;
  const quick = readQuick(p.s.prefs.load(QUICK_KEY));
  const { applicable, top, rest } = quickLayout(quick, incoming(m));
  const name = (k) => tr(FILTER_NAMES[k]);
  const toggle = (key, label) => html`<button type="button" class="op-chip${f[key] ? " active" : ""}" data-act="mail-toggle" data-filter="${key}" aria-pressed="${String(Boolean(f[key]))}">${label}</button>`;
  const labelChip = (value, text) => html`<button type="button" class="op-chip${f.label === value ? " active" : ""}" data-act="mail-label-filter" data-label="${value}">${text}</button>`;
  const ago = (n) => dayKey(addDays(new Date(), -n));
  const dateChip = (n, text) => html`<button type="button" class="op-chip${f.since === ago(n) && !f.until ? " active" : ""}" data-act="mail-days" data-days="${n}">${text}</button>`;
  const boxes = (p.conn.snapshot?.connections ?? []).filter((c) => c.service === "mail");
  const control = (k) => ({
    mailbox: () => html`<label>${name("mailbox")}<select data-change="mail-filter" data-filter="mailbox"><option value="">${tr("mail.filter.all.boxes")}</option>
      ${boxes.map((c) => html`<option value="${c.id}" ${f.mailbox === c.id ? raw("selected") : ""}>${c.account}</option>`)}</select></label>`,
    unread: () => toggle("unread", name("unread")),
    important: () => toggle("important", name("important")),
    label: () => html`<div class="op-chips" role="group" aria-label="${name("label")}">${labelChip("all", tr("mail.filter.all"))}${labelChip("normal", tr("mail.filter.normal"))}${labelChip("newsletter", tr("mail.filter.newsletter"))}${labelChip("spam", tr("mail.filter.spam"))}</div>`,
    dates: () => html`<div class="op-chips" role="group" aria-label="${name("dates")}">
      <input type="date" data-change="mail-filter" data-filter="since" value="${f.since}" aria-label="${tr("mail.filter.since")}"> —
      <input type="date" data-change="mail-filter" data-filter="until" value="${f.until}" aria-label="${tr("mail.filter.until")}">
      ${dateChip(0, tr("mail.filter.today"))}${dateChip(7, tr("mail.filter.week"))}${dateChip(30, tr("mail.filter.month"))}</div>`,
    attachments: () => toggle("attachments", name("attachments")),
    agent: () => html`<label>${name("agent")}<select data-change="mail-filter" data-filter="agentId"><option value="">${tr("mail.filter.any.agent")}</option>
      ${p.agents().map((a) => html`<option value="${a.id}" ${f.agentId === a.id ? raw("selected") : ""}>${a.name}</option>`)}</select></label>`,
  })[k]();
  const hidden = rest.filter((k) => filterActive(f, k)).length;
  const any = applicable.some((k) => filterActive(f, k));
  return html`<div class="op-filters" role="group" aria-label="${tr("mail.filters")}" data-free>
    <div class="op-chips">${top.map(control)}
    <button type="button" class="op-link" data-act="mail-more-filters" aria-expanded="${String(Boolean(m.moreFilters))}">${tr("mail.filters.more")}${hidden ? ` (${hidden})` : ""}</button>
    ${any ? html`<button type="button" class="op-link" data-act="mail-reset">${tr("mail.filters.reset")}</button>` : ""}</div>
    ${m.moreFilters ? html`<div class="op-more-filters">${rest.length ? rest.map(control) : html`<p class="op-muted">${tr("mail.filters.all.on.top")}</p>`}
      <fieldset class="op-date"><legend>${tr("mail.filters.on.top")}</legend>
      ${applicable.map((k) => html`<label class="op-check"><input type="checkbox" data-change="mail-quick" data-key="${k}" ${quick.includes(k) ? raw("checked") : ""}>${name(k)}</label>`)}</fieldset></div>` : ""}</div>`;
}

function bulkBar(p, list) {
  const m = p.mail;
  const n = m.selected.size;
  const none = !n || m.bulkBusy ? raw("disabled") : "";
  const allSelected = list.length && list.every((x) => m.selected.has(x.id));
  return html`<div class="op-bulk"><span>${tr("mail.bulk.selected", { n })}</span>
    <button type="button" class="op-link" data-act="mail-select-all">${allSelected ? tr("mail.bulk.clear") : tr("mail.bulk.all")}</button>
    <button type="button" class="op-link" data-act="mail-select-done">${tr("mail.bulk.done")}</button>
    ${m.folder !== "sent" ? html`<button type="button" class="op-btn" data-act="mail-bulk" data-op="read" ${none}>${tr("mail.bulk.read")}</button>
      <button type="button" class="op-btn" data-act="mail-bulk" data-op="unread" ${none}>${tr("mail.bulk.unread")}</button>
      <select data-change="mail-bulk-assign" aria-label="${tr("mail.bulk.assign.label")}" ${none}>
        <option value="">${tr("mail.bulk.assign")}</option>${p.agents().map((a) => html`<option value="${a.id}">${a.name}</option>`)}</select>` : ""}
    <button type="button" class="op-btn" data-act="mail-bulk" data-op="hide" ${none}>${tr("mail.hide")}</button>
    ${m.bulkMsg ? html`<div class="op-msg" role="status">${wording(m.bulkMsg)}</div>` : ""}</div>`;
}

const REPLY_STATUS = { sent: "mail.reply.status.sent", sending: "mail.reply.status.sending", queued: "mail.reply.status.queued", failed: "mail.reply.status.failed",
  unknown: "mail.reply.status.unknown" };
const VIEW_REPLY_STATUS = { sending: "mail.reply.status.view.sending", sent: "mail.reply.status.view.sent", failed: "mail.reply.status.view.failed",
  unknown: "mail.reply.status.view.unknown", queued: "mail.reply.status.view.queued" };

function fraudMark(p, x) {
  if (!x.fraud || api.isSent(x)) return "";
  return html`<span class="op-fraud" title="${x.fraud.reasons.join("\n")}">${api.fraudHeading(x.fraud, p.t.bind(p))}</span>`;
}

function correspondent(x) {
  if (api.isSent(x)) return tr("mail.to.line", { to: x.to || x.from });
  const who = x.fromName && x.from && x.fromName !== x.from ? `${x.fromName} (${x.from})` : x.fromName || x.from;
  return tr("mail.from.line", { from: who });
}

function mailCard(p, x) {
  const m = p.mail;
  const meta = [x.source ? tr("mail.card.mailbox", { account: x.source.account }) : "", x.agentId ? tr("mail.agent", { name: x.agentName }) : ""].filter(Boolean).join(" · ");
  const replyNames = p.view ? VIEW_REPLY_STATUS : REPLY_STATUS;
  const subject = x.subject || tr("mail.no.subject");
  return html`<div class="op-mail${x.unread ? " unread" : ""}" data-mail-id="${x.id}">
    ${m.selecting ? html`<input type="checkbox" data-change="mail-check" data-id="${x.id}" ${m.selected.has(x.id) ? raw("checked") : ""} aria-label="${subject}">` : ""}
    <button type="button" class="op-mail-open" data-act="mail-open" data-id="${x.id}">
      <span class="op-mail-subject">${x.unread ? html`<span class="op-dot" title="${tr("mail.unread.mark")}"></span>` : ""}${subject}${x.hasAttachments ? html` <span class="icon op-clip">attach_file</span>` : ""}</span>
      ${fraudMark(p, x)}${labelMark(x, true)}
      <span class="op-mail-snippet">${x.snippet}</span>
      <span class="op-muted">${correspondent(x)} · ${fmtTime(x.receivedAt, p.lang)}</span>
      ${x.replyStatus ? html`<span class="op-status">${tr(replyNames[x.replyStatus])}</span>` : ""}${p.view && x.replyError ? html`<span class="op-warn">${x.replyError}</span>` : ""}
      ${sendStatus(x)}
      ${meta ? html`<span class="op-muted">${meta}</span>` : ""}
      ${p.view && x.source?.disconnected ? html`<span class="op-warn">${tr("mail.box.off.view")}</span>` : ""}</button></div>`;
}

async function bulk(p, op, agentId = "") {
  const m = p.mail;
  const ids = shownList(m).map((x) => x.id).filter((id) => m.selected.has(id));
  if (!ids.length || m.bulkBusy) return;
  m.bulkBusy = true;
  m.bulkMsg = "";
  p.render(true);
  let ok = 0, lastError = "";
  for (const id of ids) {
    try {
      if (op === "read") await queued(p, id, () => api.markRead(p.s.call, id));
      else if (op === "unread") await queued(p, id, () => api.markUnread(p.s.call, id));
      else if (op === "hide") await api.hideMail(p.s.call, id);
      else await api.assignMail(p.s.call, id, agentId);
      ok += 1;
      if (op === "hide") {
        m.items = m.items.filter((x) => x.id !== id);
        m.selected.delete(id);
      } else if (op === "assign") m.assigned[id] = { agentId, agentName: p.agentName(agentId) };
      else m.items = m.items.map((x) => (x.id === id ? { ...x, unread: op === "unread" } : x));
    } catch (e) {
      lastError = api.failureText(e, "");
    }
  }
  m.bulkBusy = false;
  const n = ids.length;
  if (ok === n) {
    m.bulkMsg = said("mail.bulk.ok", { n });
    if (op === "hide" && !m.selected.size) m.selecting = false;
  } else m.bulkMsg = said("mail.bulk.partial", { ok, n, why: lastError || ((lang) => tr("mail.bulk.rest", undefined, undefined, lang)) });
  if (!m.selecting) p.say(toPanel(m.bulkMsg), ok === n ? "ok" : "error");
  p.refreshSummary(false);
  p.render(true);
}

function filtersChanged(p, change) {
  if (changeFilters(p.mail, change, p.view)) reloadFirst(p);
  else p.render(true);
}

export const listActs = {
  "mail-folder": (p, el) => {
    p.mail.folder = el.dataset.folder;
    p.mail.drafts = false;
    p.mail.selected.clear();
    reloadFirst(p);
  },
  "mail-search": (p, el) => {
    const m = p.mail;
    m.search = el.value;
    clearTimeout(m.searchTimer);
    m.searchTimer = setTimeout(() => {
      if (p.section !== "mail" || m.openId || m.composer) return;
      m.loaded = false;
      p.load(p.section);
    }, 300);
  },
  "mail-toggle": (p, el) => filtersChanged(p, { [el.dataset.filter]: !p.mail.filters[el.dataset.filter] }),
  "mail-label-filter": (p, el) => filtersChanged(p, p.view && el.dataset.label === "important" ? { label: "important", important: false } : { label: el.dataset.label }),
  "mail-filter": (p, el) => filtersChanged(p, { [el.dataset.filter]: el.value }),
  "mail-days": (p, el) => filtersChanged(p, { since: dayKey(addDays(new Date(), -Number(el.dataset.days))), until: "" }),
  "mail-reset": (p) => filtersChanged(p, noFilters()),
  "mail-quick": (p, el) => {
    p.s.prefs.save(QUICK_KEY, JSON.stringify(quickAfter(readQuick(p.s.prefs.load(QUICK_KEY)), el.dataset.key, el.checked)));
    p.render(true);
  },
  "mail-more-filters": (p) => {
    p.mail.moreFilters = !p.mail.moreFilters;
    p.render(true);
  },
  "mail-more": async (p) => {
    const m = p.mail;
    if (m.more || !m.nextBefore) return;
    m.more = true;
    const counter = m.counter;
    p.render(true);
    try {
      const page = await api.listMail(p.s.call, { folder: m.folder === "sent" ? "sent" : "inbox", q: m.search, label: labelParam(m), limit: PAGE, before: m.nextBefore });
      if (counter !== m.counter) return;
      const ids = new Set(m.items.map((x) => x.id));
      m.items = api.sortMail([...m.items, ...page.items.filter((x) => !ids.has(x.id))]);
      m.nextBefore = page.nextBefore === m.nextBefore ? "" : page.nextBefore;
    } catch {
      p.say(panelText("mail.more.failed"));
    }
    m.more = false;
    p.render(true);
  },
  "mail-select-mode": (p) => {
    p.mail.selecting = true;
    p.mail.bulkMsg = "";
    p.render(true);
  },
  "mail-select-done": (p) => {
    p.mail.selecting = false;
    p.mail.selected.clear();
    p.render(true);
  },
  "mail-select-all": (p) => {
    const m = p.mail;
    const list = shownList(m);
    if (list.length && list.every((x) => m.selected.has(x.id))) m.selected.clear();
    else for (const x of api.inFolder(m.items, m.folder)) m.selected.add(x.id);
    p.render(true);
  },
  "mail-check": (p, el) => {
    if (el.checked) p.mail.selected.add(el.dataset.id);
    else p.mail.selected.delete(el.dataset.id);
    p.render(true);
  },
  "mail-bulk": (p, el) => {
    const op = el.dataset.op;
    if (op !== "hide") return bulk(p, op);
    const n = p.mail.selected.size;
    p.s.confirm(tr("mail.bulk.hide.q", { n }), tr("mail.bulk.hide.text"), () => bulk(p, "hide"));
  },
  "mail-bulk-assign": (p, el) => {
    if (el.value) bulk(p, "assign", el.value);
  },
};
