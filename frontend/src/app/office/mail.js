// The office's mail: the list by folder with filters and search, reading a
// mail (its layout in an isolated frame), attachments, labels, read marks,
// hiding, assignment and bulk actions; replies, new mail, forwards and the
// drafts agents prepared. Nothing leaves without the user's "Send".
import { html, raw } from "../../ui/dom.js";
import * as api from "./api.js";
import { addDays, dayKey, plural } from "./dates.js";
import { findAddresses, mountLetter, newToken } from "./letter.js";
import { fmtTime, sizeText } from "./format.js";

const PAGE = 50;
const FILTERS = () => ({ mailbox: "", unread: false, important: false, label: "all", since: "", until: "", attachments: false, agentId: "" });
const words = (n) => plural(n, "письмо", "письма", "писем");

function freshState() {
  return {
    items: [], loaded: false, nextBefore: "", more: false, folder: "inbox", filters: FILTERS(), search: "", searchTimer: null,
    open: null, openId: "", openLoading: false, openError: "", original: null, originalError: false,
    reply: { phase: "idle", text: "", error: "" }, note: "", retry: false, agentDraft: null, replyAll: false, files: [], uploading: false,
    msg: null, saved: null, remember: true, labelBusy: false, actionBusy: false, assignAgent: "", assignNote: "",
    drafts: false, draftItems: [], draftsLoaded: false, draftBusy: new Set(), draftMsg: null,
    composer: null, assigned: {}, heights: {}, selecting: false, selected: new Set(), bulkBusy: false, bulkMsg: "",
    queues: {}, counter: 0, busyFiles: new Set(),
  };
}

// Read and unread marks of one mail run one after another.
function queued(p, id, job) {
  const q = p.mail.queues;
  const run = (q[id] ?? Promise.resolve()).catch(() => {}).then(() => (p.active ? job() : Promise.reject(new Error("closed"))));
  q[id] = run;
  return run;
}

const labelParam = (m) => (m.folder === "sent" ? "" : m.filters.important ? "important" : m.filters.label !== "all" ? m.filters.label : "");
const incoming = (m) => m.folder !== "sent";

function withAssigned(p, list) {
  return list.map((x) => (p.mail.assigned[x.id] ? { ...x, ...p.mail.assigned[x.id] } : x));
}

function shownList(p) {
  const m = p.mail;
  const f = m.filters;
  let list = api.inFolder(withAssigned(p, m.items), m.folder);
  if (f.mailbox) list = list.filter((x) => x.source?.connectionId === f.mailbox);
  if (f.unread && incoming(m)) list = list.filter((x) => x.unread);
  if (f.attachments) list = list.filter((x) => x.hasAttachments);
  if (f.agentId) list = list.filter((x) => x.agentId === f.agentId);
  if (f.since || f.until) {
    list = list.filter((x) => {
      const t = Date.parse(x.sentAt || x.receivedAt);
      if (!Number.isFinite(t)) return false;
      const k = dayKey(new Date(t));
      return (!f.since || k >= f.since) && (!f.until || k <= f.until);
    });
  }
  return list;
}

const filtersActive = (f) => f.mailbox || f.unread || f.important || f.label !== "all" || f.since || f.until || f.attachments || f.agentId;

async function loadList(p, { background, current, fail }) {
  const m = p.mail;
  const t = (r, e) => p.t(r, e);
  const jobs = [api.listMail(p.s.call, { folder: m.folder === "sent" ? "sent" : "inbox", q: m.search, label: labelParam(m),
    unread: p.view && m.filters.unread && m.folder === "inbox", limit: PAGE })];
  if (!p.conn.snapshot) jobs.push(api.getConnections(p.s.call).then((v) => (p.conn.snapshot = v)));
  const [list, conns] = await Promise.allSettled(jobs);
  if (!current()) return;
  if (list.status === "rejected") return fail(t("Не удалось загрузить почту. Проверьте соединение и повторите.", "Could not load mail. Check your connection and try again."));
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
    fail(p.view ? `${t("Список ящиков для нового письма не прочитан.", "The mailboxes for composing could not be read.")} ${api.shownError(conns.reason, t("Проверьте соединение и обновите почту.", "Check your connection and refresh mail."))}`
      : t("Почта загружена, но список ящиков для нового письма не прочитан.", "Mail loaded, but the mailboxes for composing could not be read."));
    p.mail.connsFailed = true;
  } else if (conns) p.mail.connsFailed = false;
}

async function loadDrafts(p, { current, fail }) {
  const t = (r, e) => p.t(r, e);
  const jobs = [api.listDrafts(p.s.call)];
  if (!p.conn.snapshot) jobs.push(api.getConnections(p.s.call).then((v) => (p.conn.snapshot = v)));
  const [d, c] = await Promise.allSettled(jobs);
  if (!current()) return;
  if (d.status === "rejected") fail(t("Не удалось загрузить черновики. Проверьте соединение и повторите.", "Could not load drafts. Check your connection and try again."));
  else {
    p.mail.draftItems = d.value;
    p.mail.draftsLoaded = true;
  }
  if (c?.status === "rejected") fail(t("Черновики загружены, но список ящиков не прочитан.", "Drafts loaded, but the mailboxes could not be read."));
}

const connected = (p) => (p.conn.snapshot?.connections ?? []).filter((c) => c.service === "mail" && c.state === "connected");

// ---------- views ----------

function listView(p) {
  const t = (r, e) => p.t(r, e);
  const m = p.mail;
  const mailboxes = connected(p);
  const folderChip = (f, label) => html`<button type="button" class="op-chip${!m.drafts && m.folder === f ? " active" : ""}" data-act="mail-folder" data-folder="${f}">${label}</button>`;
  const composeTip = mailboxes.length ? (p.view ? t("Написать письмо", "Compose a message") : t("Написать письмо из подключённого ящика", "Compose from a connected mailbox"))
    : p.view && m.connsFailed ? t("Список ящиков не прочитан. Обновите почту.", "The mailbox list could not be read. Refresh mail.")
      : t("Подключите ящик в разделе Подключения", "Connect a mailbox in Connections");
  const head = p.heading(t("Почта", "Mail"), html`<button type="button" class="op-btn" data-act="mail-compose" title="${composeTip}" ${mailboxes.length ? "" : raw("disabled")}>${t("Новое письмо", "New message")}</button>`);
  const folders = html`<div class="op-chips">${folderChip("inbox", t("Входящие", "Inbox"))}${p.view ? "" : folderChip("needsReply", t("Требуют внимания", "Need attention"))}
    ${folderChip("sent", t("Отправленные", "Sent"))}${p.view ? "" : html`<button type="button" class="op-chip${m.drafts ? " active" : ""}" data-act="mail-drafts">${t("Черновики", "Drafts")}</button>`}</div>`;
  if (m.drafts) return html`${head}${folders}${p.errorBlock()}${draftsView(p)}`;
  if (p.loading.has(p.section) && !m.loaded) return html`${head}${folders}<p class="op-muted">${t("Загружаем почту…", "Loading mail…")}</p>`;
  const list = shownList(p);
  const all = api.inFolder(m.items, m.folder);
  let empty = "";
  if (!list.length) {
    if (m.search.trim()) empty = t("По запросу ничего не нашлось. Измените запрос.", "Nothing matched the search. Try another query.");
    else if (p.view && m.filters.unread && m.folder === "inbox") empty = t("Новых писем нет. Снимите фильтр «Новые», чтобы увидеть остальные.", "No new mail. Turn off the New filter to see the rest.");
    else if (!p.view && (all.length || filtersActive(m.filters))) empty = m.nextBefore ? t("Среди загруженных писем по этим отборам ничего нет. Загрузите более ранние или измените отборы.", "No loaded messages match these filters. Load earlier ones or change the filters.")
      : t("По этим отборам писем нет. Измените отборы.", "No messages match these filters. Change the filters.");
    else empty = t("В этой папке писем нет.", "No messages in this folder.");
  }
  for (const id of [...m.selected]) if (!list.some((x) => x.id === id)) m.selected.delete(id);
  return html`${head}${folders}${p.errorBlock()}${p.message()}
    <input type="search" class="op-search" data-free data-input="mail-search" data-field="mail-search" value="${m.search}" placeholder="${t("Поиск по письмам", "Search mail")}" aria-label="${t("Поиск по письмам", "Search mail")}">
    ${p.view ? viewFilters(p) : filterBar(p)}
    ${!p.view && list.length && !m.selecting ? html`<button type="button" class="op-link" data-act="mail-select-mode">${t("Выбрать", "Select")}</button>` : ""}
    ${m.selecting ? bulkBar(p, list) : ""}
    <div class="op-mail-list">${list.map((x) => mailCard(p, x))}</div>
    ${empty ? html`<p class="op-muted op-empty">${empty}</p>` : ""}
    ${m.nextBefore ? html`<button type="button" class="op-btn" data-act="mail-more" ${m.more ? raw("disabled") : ""}>${m.more ? t("Загружаем…", "Loading…") : p.view ? t("Показать более ранние письма", "Load earlier messages") : t("Более ранние письма", "Earlier messages")}</button>` : ""}
    ${p.view ? "" : html`<p class="op-muted">${t("Выберите письмо, чтобы прочитать его и проверить ответ агента.", "Choose a message to read it and review the agent's reply.")}</p>`}`;
}

function viewFilters(p) {
  const t = (r, e) => p.t(r, e);
  const f = p.mail.filters;
  if (p.mail.folder !== "inbox") return "";
  const chip = (value, label) => html`<button type="button" class="op-chip${f.label === value ? " active" : ""}" data-act="mail-label-filter" data-label="${value}">${label}</button>`;
  return html`<div class="op-chips" role="group" aria-label="${t("Разбор писем", "Mail triage")}"><span>${t("Разбор писем", "Mail triage")}</span>
    <button type="button" class="op-chip${f.unread ? " active" : ""}" data-act="mail-toggle" data-filter="unread" aria-pressed="${String(f.unread)}">${t("Новые", "New")}</button>
    ${chip("all", t("Все", "All"))}${chip("important", t("Важные", "Important"))}${chip("normal", t("Обычные", "Normal"))}${chip("newsletter", t("Рассылки", "Newsletters"))}${chip("spam", t("Спам", "Spam"))}</div>`;
}

const QUICK_KEY = "novra.office.mailQuickFilters";
const QUICK_ORDER = ["mailbox", "unread", "important", "label", "dates", "attachments", "agent"];
const QUICK_DEFAULT = ["mailbox", "unread", "important"];

// The filters shown above the list, as the user chose them.
export function readQuick(text) {
  try {
    const v = JSON.parse(text);
    if (Array.isArray(v)) return QUICK_ORDER.filter((k) => v.includes(k));
  } catch {}
  return QUICK_DEFAULT;
}

function filterActive(f, key) {
  return { mailbox: Boolean(f.mailbox), unread: f.unread, important: f.important, label: f.label !== "all", dates: Boolean(f.since || f.until),
    attachments: f.attachments, agent: Boolean(f.agentId) }[key];
}

function filterBar(p) {
  const t = (r, e) => p.t(r, e);
  const m = p.mail;
  const f = m.filters;
  const inc = incoming(m);
  const quick = readQuick(p.s.prefs.load(QUICK_KEY));
  const applicable = QUICK_ORDER.filter((k) => inc || !["unread", "important", "label"].includes(k));
  const top = applicable.filter((k) => quick.includes(k));
  const rest = applicable.filter((k) => !quick.includes(k));
  const toggle = (key, label) => html`<button type="button" class="op-chip${f[key] ? " active" : ""}" data-act="mail-toggle" data-filter="${key}" aria-pressed="${String(Boolean(f[key]))}">${label}</button>`;
  const labelChip = (value, text) => html`<button type="button" class="op-chip${f.label === value ? " active" : ""}" data-act="mail-label-filter" data-label="${value}">${text}</button>`;
  const ago = (n) => dayKey(addDays(new Date(), -n));
  const dateChip = (n, text) => html`<button type="button" class="op-chip${f.since === ago(n) && !f.until ? " active" : ""}" data-act="mail-days" data-days="${n}">${text}</button>`;
  const boxes = (p.conn.snapshot?.connections ?? []).filter((c) => c.service === "mail");
  const names = { mailbox: t("Ящик", "Mailbox"), unread: t("Непрочитанные", "Unread"), important: t("Важные", "Important"), label: t("Метка разбора", "Triage label"),
    dates: t("Даты", "Dates"), attachments: t("С вложениями", "With attachments"), agent: t("Агент", "Agent") };
  const control = (k) => ({
    mailbox: () => html`<label>${names.mailbox}<select data-change="mail-filter" data-filter="mailbox"><option value="">${t("Все ящики", "All mailboxes")}</option>
      ${boxes.map((c) => html`<option value="${c.id}" ${f.mailbox === c.id ? raw("selected") : ""}>${c.account}</option>`)}</select></label>`,
    unread: () => toggle("unread", names.unread),
    important: () => toggle("important", names.important),
    label: () => html`<div class="op-chips" role="group" aria-label="${names.label}">${labelChip("all", t("Все", "All"))}${labelChip("normal", t("Обычные", "Normal"))}${labelChip("newsletter", t("Рассылки", "Newsletters"))}${labelChip("spam", t("Спам", "Spam"))}</div>`,
    dates: () => html`<div class="op-chips" role="group" aria-label="${names.dates}">
      <input type="date" data-change="mail-filter" data-filter="since" value="${f.since}" aria-label="${t("С даты", "From date")}"> —
      <input type="date" data-change="mail-filter" data-filter="until" value="${f.until}" aria-label="${t("По дату", "To date")}">
      ${dateChip(0, t("Сегодня", "Today"))}${dateChip(7, t("7 дней", "7 days"))}${dateChip(30, t("30 дней", "30 days"))}</div>`,
    attachments: () => toggle("attachments", names.attachments),
    agent: () => html`<label>${names.agent}<select data-change="mail-filter" data-filter="agentId"><option value="">${t("Любой агент", "Any agent")}</option>
      ${p.agents().map((a) => html`<option value="${a.id}" ${f.agentId === a.id ? raw("selected") : ""}>${a.name}</option>`)}</select></label>`,
  })[k]();
  const hidden = rest.filter((k) => filterActive(f, k)).length;
  const any = applicable.some((k) => filterActive(f, k));
  return html`<div class="op-filters" role="group" aria-label="${t("Отбор писем", "Mail filters")}" data-free>
    <div class="op-chips">${top.map(control)}
    <button type="button" class="op-link" data-act="mail-more-filters" aria-expanded="${String(Boolean(m.moreFilters))}">${t("Ещё фильтры", "More filters")}${hidden ? ` (${hidden})` : ""}</button>
    ${any ? html`<button type="button" class="op-link" data-act="mail-reset">${t("Сбросить", "Reset")}</button>` : ""}</div>
    ${m.moreFilters ? html`<div class="op-more-filters">${rest.length ? rest.map(control) : html`<p class="op-muted">${t("Все отборы уже наверху.", "All filters are already on top.")}</p>`}
      <fieldset class="op-date"><legend>${t("Показывать наверху", "Show on top")}</legend>
      ${applicable.map((k) => html`<label class="op-check"><input type="checkbox" data-change="mail-quick" data-key="${k}" ${quick.includes(k) ? raw("checked") : ""}>${names[k]}</label>`)}</fieldset></div>` : ""}</div>`;
}

function bulkBar(p, list) {
  const t = (r, e) => p.t(r, e);
  const m = p.mail;
  const n = m.selected.size;
  const none = !n || m.bulkBusy ? raw("disabled") : "";
  const allSelected = list.length && list.every((x) => m.selected.has(x.id));
  return html`<div class="op-bulk"><span>${t(`Выбрано: ${n}`, `Selected: ${n}`)}</span>
    <button type="button" class="op-link" data-act="mail-select-all">${allSelected ? t("Снять выбор", "Clear selection") : t("Выбрать все", "Select all")}</button>
    <button type="button" class="op-link" data-act="mail-select-done">${t("Готово", "Done")}</button>
    ${m.folder !== "sent" ? html`<button type="button" class="op-btn" data-act="mail-bulk" data-op="read" ${none}>${t("Прочитаны", "Mark read")}</button>
      <button type="button" class="op-btn" data-act="mail-bulk" data-op="unread" ${none}>${t("Не прочитаны", "Mark unread")}</button>
      <select data-change="mail-bulk-assign" aria-label="${t("Поручить выбранные письма агенту", "Assign selected messages to an agent")}" ${none}>
        <option value="">${t("Поручить агенту", "Assign to agent")}</option>${p.agents().map((a) => html`<option value="${a.id}">${a.name}</option>`)}</select>` : ""}
    <button type="button" class="op-btn" data-act="mail-bulk" data-op="hide" ${none}>${t("Убрать из офиса", "Hide from office")}</button>
    ${m.bulkMsg ? html`<div class="op-msg" role="status">${m.bulkMsg}</div>` : ""}</div>`;
}

const REPLY_STATUS = { sent: ["Отправлен", "Sent"], sending: ["Отправляется", "Sending"], queued: ["Передан агенту", "Queued"], failed: ["Не отправлен", "Not sent"], unknown: ["Исход неизвестен", "Outcome unknown"] };
const VIEW_REPLY_STATUS = { sending: ["Ответ отправляется", "Reply is being sent"], sent: ["Ответ отправлен", "Reply sent"], failed: ["Ответ не отправлен", "Reply was not sent"],
  unknown: ["Неизвестно, ушло ли прошлое письмо", "We do not know whether the previous message was sent"], queued: ["Ответ передан агенту", "Reply handed to the agent"] };
const LABEL_NAMES = { important: ["Важное", "Important"], normal: ["Обычное", "Normal"], newsletter: ["Рассылка", "Newsletter"], spam: ["Спам", "Spam"] };

function sendStatus(p, x) {
  const t = (r, e) => p.t(r, e);
  if (!x.sendStatus) return "";
  const text = x.sendStatus === "sending" ? t("Отправляется…", "Sending…") : x.sendStatus === "sent" ? t("Отправлено", "Sent")
    : x.sendStatus === "failed" ? `${t("Не отправлено: ", "Not sent: ")}${x.sendError || t("причина не указана", "reason not specified")}`
      : t("Неизвестно, ушло ли письмо — проверьте «Отправленные» в почте", "We do not know whether the message was sent — check Sent in your mail app");
  return html`<span class="op-status op-send-${x.sendStatus}">${text}</span>`;
}

function labelMark(p, x, inList) {
  const t = (r, e) => p.t(r, e);
  if (x.labelPending) return html`<span class="op-label" title="${t("Письмо ждёт разбора агентом", "The agent has not triaged this message yet")}">${t("разбирается…", "triaging…")}</span>`;
  if (!x.label || (inList && x.label === "normal")) return "";
  return html`<span class="op-label op-label-${x.label}" title="${x.labelReason}">${t(...LABEL_NAMES[x.label])}</span>`;
}

function fraudMark(p, x) {
  if (!x.fraud || api.isSent(x)) return "";
  return html`<span class="op-fraud" title="${x.fraud.reasons.join("\n")}">${api.fraudHeading(x.fraud, p.t.bind(p))}</span>`;
}

function correspondent(p, x) {
  const t = (r, e) => p.t(r, e);
  if (api.isSent(x)) return `${t("Кому: ", "To: ")}${x.to || x.from}`;
  const who = x.fromName && x.from && x.fromName !== x.from ? `${x.fromName} (${x.from})` : x.fromName || x.from;
  return `${t("От: ", "From: ")}${who}`;
}

function mailCard(p, x) {
  const t = (r, e) => p.t(r, e);
  const m = p.mail;
  const meta = [x.source ? `${t("Ящик: ", "Mailbox: ")}${x.source.account}` : "", x.agentId ? `${t("Агент: ", "Agent: ")}${x.agentName}` : ""].filter(Boolean).join(" · ");
  const replyNames = p.view ? VIEW_REPLY_STATUS : REPLY_STATUS;
  return html`<div class="op-mail${x.unread ? " unread" : ""}" data-mail-id="${x.id}">
    ${m.selecting ? html`<input type="checkbox" data-change="mail-check" data-id="${x.id}" ${m.selected.has(x.id) ? raw("checked") : ""} aria-label="${x.subject || t("Без темы", "No subject")}">` : ""}
    <button type="button" class="op-mail-open" data-act="mail-open" data-id="${x.id}">
      <span class="op-mail-subject">${x.unread ? html`<span class="op-dot" title="${t("Непрочитанное", "Unread")}"></span>` : ""}${x.subject || t("Без темы", "No subject")}${x.hasAttachments ? html` <span class="icon op-clip">attach_file</span>` : ""}</span>
      ${fraudMark(p, x)}${labelMark(p, x, true)}
      <span class="op-mail-snippet">${x.snippet}</span>
      <span class="op-muted">${correspondent(p, x)} · ${fmtTime(x.receivedAt, p.lang)}</span>
      ${x.replyStatus ? html`<span class="op-status">${p.t(...replyNames[x.replyStatus])}</span>` : ""}${p.view && x.replyError ? html`<span class="op-warn">${x.replyError}</span>` : ""}
      ${sendStatus(p, x)}
      ${meta ? html`<span class="op-muted">${meta}</span>` : ""}
      ${p.view && x.source?.disconnected ? html`<span class="op-warn">${t("Ящик отключён", "Mailbox disconnected")}</span>` : ""}</button></div>`;
}

function textWithLinks(text) {
  return findAddresses(api.cleanMailText(text)).map((piece) => (piece.url
    ? html`<a href="#" data-act="link" data-op-link data-url="${piece.url}">${piece.text}</a>` : piece.text));
}

function mailView(p) {
  const t = (r, e) => p.t(r, e);
  const m = p.mail;
  const back = html`<button type="button" class="op-link" data-act="mail-close">${p.view ? t("← К списку писем", "← Back to mail") : t("К списку писем", "Back to mail")}</button>`;
  if (m.openLoading) return html`${back}<p class="op-muted">${t("Открываем письмо…", "Opening message…")}</p>`;
  if (m.openError || !m.open) return html`${back}<div class="op-error">${t("Не удалось открыть письмо.", "Could not open the message.")}</div>`;
  const x = { ...m.open, ...(m.assigned[m.open.id] ?? {}) };
  const sent = api.isSent(x);
  const saved = m.saved ? html`<div class="op-msg op-msg-ok" role="status">${t("Файл сохранён: ", "File saved: ")}${m.saved.path}
    ${p.view ? "" : html`<button type="button" class="op-link" data-act="mail-reveal">${t("Открыть папку", "Show in folder")}</button>`}</div>` : "";
  const who = x.fromName ? `${x.fromName} <${x.from}>` : x.from;
  let body;
  if (sent || p.view) body = html`<div class="op-letter-text">${textWithLinks(x.body)}</div>`;
  else if (m.original) {
    body = html`${m.original.original ? "" : html`<p class="op-muted">${t("Ящик сейчас недоступен, поэтому письмо показано без оформления.", "The mailbox is unavailable, so the message is shown without its layout.")}</p>`}
      <iframe class="op-letter" title="${t("Письмо", "Message")}" sandbox="allow-same-origin" referrerpolicy="no-referrer" style="height:${m.heights[x.id] ?? 160}px"></iframe>`;
  } else if (m.originalError) {
    body = html`<p class="op-muted">${t("Оформление письма не загрузилось, поэтому показан его текст.", "The message layout did not load, so its text is shown.")}</p><div class="op-letter-text">${textWithLinks(x.body)}</div>`;
  } else body = html`<p class="op-muted">${t("Загружаем письмо…", "Loading the message…")}</p>`;
  const disconnected = x.source?.disconnected;
  return html`<article class="op-mail-view" data-open-mail="${x.id}">${back}${p.message()}${saved}
    <h3>${x.subject || t("Без темы", "No subject")}</h3>
    <div class="op-muted">${t("От: ", "From: ")}${who} · ${fmtTime(x.receivedAt, p.lang)}</div>
    ${x.to ? html`<div class="op-muted">${t("Кому: ", "To: ")}${x.to}</div>` : ""}${x.cc ? html`<div class="op-muted">${t("Копия: ", "Cc: ")}${x.cc}</div>` : ""}
    ${x.source ? html`<div class="op-muted">${sent ? t("Из ящика: ", "From mailbox: ") : t("В ящик: ", "To mailbox: ")}${x.source.account}</div>` : ""}
    ${!sent && x.fraud ? html`<div class="op-fraud-block" role="alert"><b>${api.fraudHeading(x.fraud, p.t.bind(p))}</b><ul>${x.fraud.reasons.map((r) => html`<li>${r}</li>`)}</ul>
      <p>${t("Не переводите деньги и не сообщайте коды по этому письму, пока не проверите отправителя другим способом.", "Do not send money or share codes based on this message until you verify the sender another way.")}</p></div>` : ""}
    ${!sent && x.replyToWarning ? html`<div class="op-warn">${x.replyToWarning.text}</div>` : ""}
    ${!sent ? html`<div>${labelMark(p, x, false)} ${x.label && x.labelReason ? html`<span class="op-muted">${x.labelReason}</span>` : ""}</div>` : ""}
    ${!sent && x.agentId ? html`<div class="op-muted">${t("Агент: ", "Agent: ")}${x.agentName}</div>` : ""}
    ${sent ? sendStatus(p, x) : ""}
    ${disconnected ? html`<div class="op-warn">${p.view ? t("Ящик отключён: ответить из офиса нельзя", "Mailbox disconnected: you cannot reply from the office") : t("Ящик отключён: ответить из офиса нельзя.", "The mailbox is disconnected, so you cannot reply from the office.")}</div>` : ""}
    ${body}
    ${x.attachments?.length ? html`<div class="op-attachments"><h4>${t("Вложения", "Attachments")}</h4>${x.attachments.map((a, i) => html`<button type="button" class="op-btn" data-act="attachment" data-mail="${x.id}" data-n="${i}" ${m.busyFiles.has(`${x.id}/${i}`) ? raw("disabled") : ""}>${a.name} · ${sizeText(a.size, p)}</button>`)}</div>` : ""}
    ${sent ? "" : html`${actionsBlock(p, x)}${replyBlock(p, x)}`}</article>`;
}

function actionsBlock(p, x) {
  const t = (r, e) => p.t(r, e);
  const m = p.mail;
  const chip = (l) => html`<button type="button" class="op-chip${x.label === l ? " active" : ""}" data-act="mail-label" data-label="${l}" ${m.labelBusy ? raw("disabled") : ""}>${t(...LABEL_NAMES[l])}</button>`;
  return html`<section class="op-block" aria-label="${t("Действия с письмом", "Message actions")}">
    <div class="op-chips" role="group" aria-label="${t("Метка письма", "Message label")}">${api.LABELS.map(chip)}
      <label class="op-check"><input type="checkbox" data-change="mail-remember" ${m.remember ? raw("checked") : ""}>${t("Запомнить отправителя", "Remember the sender")}</label></div>
    <div class="op-row"><button type="button" class="op-btn" data-act="mail-unread" ${m.actionBusy ? raw("disabled") : ""}>${t("Отметить непрочитанным", "Mark as unread")}</button>
      <button type="button" class="op-btn" data-act="mail-hide" ${m.actionBusy ? raw("disabled") : ""}>${t("Убрать из офиса", "Hide from office")}</button>
      <button type="button" class="op-btn" data-act="mail-forward">${t("Переслать", "Forward")}</button></div>
    ${p.view ? "" : html`<div class="op-row"><label>${t("Поручить другому агенту", "Assign to another agent")}<select data-change="mail-assign-agent">
      <option value="">${t("Выберите агента", "Choose an agent")}</option>${p.agents().map((a) => html`<option value="${a.id}" ${m.assignAgent === a.id ? raw("selected") : ""}>${a.name}</option>`)}</select></label>
      <input data-field="assign-note" data-input="mail-assign-note" value="${m.assignNote}" placeholder="${t("Пожелание (необязательно)", "Note (optional)")}" aria-label="${t("Пожелание (необязательно)", "Note (optional)")}">
      <button type="button" class="op-btn" data-act="mail-assign" ${m.actionBusy ? raw("disabled") : ""}>${t("Поручить", "Assign")}</button></div>`}</section>`;
}

const answerable = (x) => !x.source || (!x.source.disconnected && Boolean(x.replyAddress));
const otherParticipants = (x) => (x.replyAllCc ?? []).length > 0;

function replyBlock(p, x) {
  const t = (r, e) => p.t(r, e);
  const m = p.mail;
  const r = m.reply;
  const disconnected = Boolean(x.source?.disconnected);
  if (["idle", "preparing", "failed"].includes(r.phase)) {
    const off = r.phase === "preparing" || disconnected ? raw("disabled") : "";
    return html`<section class="op-reply" aria-label="${t("Ответ агента под письмом", "Agent reply below the message")}">
      ${r.error ? html`<div class="op-error" role="alert">${r.error}</div>` : ""}
      ${p.view ? "" : html`<input data-field="draft-note" data-input="mail-note" value="${m.note}" placeholder="${t("Пожелание к черновику (необязательно)", "Draft note (optional)")}" aria-label="${t("Пожелание к черновику (необязательно)", "Draft note (optional)")}">`}
      <div class="op-row"><button type="button" class="op-btn" data-act="reply-open" ${off}>${t("Ответить", "Reply")}</button>
        <button type="button" class="op-btn" data-act="reply-open" data-all="1" ${off}>${t("Ответить всем", "Reply all")}</button>
        <button type="button" class="op-btn" data-act="reply-draft" ${off}>${r.phase === "preparing" ? t("Агент готовит черновик…", "The agent is preparing a draft…") : t("Черновик агента", "Agent draft")}</button></div></section>`;
  }
  if (r.phase === "sent") {
    return html`<section class="op-reply"><div class="op-msg op-msg-ok" role="status">${x.source ? t("Ответ отправляется.", "Your reply is being sent.")
      : p.view ? t("Ответ передан агенту и поставлен в очередь на отправку.", "The reply was handed to the agent and queued for sending.") : t("Ответ передан агенту и поставлен в очередь.", "The reply was handed to the agent and queued.")}</div></section>`;
  }
  const sending = r.phase === "sending";
  const again = r.phase === "unknown" || m.retry;
  const cc = m.replyAll ? (otherParticipants(x) ? `${t("Копия: ", "Cc: ")}${x.replyAllCc.join(", ")}` : t("В письме нет других участников: ответ уйдёт только отправителю.", "There are no other participants in this message: the reply will go to the sender only.")) : "";
  const canSend = r.text.trim() && answerable(x) && !sending && !m.uploading;
  return html`<section class="op-reply" aria-label="${t("Проверьте ответ перед отправкой", "Review the reply before sending")}">
    ${p.view ? html`<h4>${t("Проверьте ответ перед отправкой", "Review the reply before sending")}</h4>` : html`<h4>${t("Ответ на письмо", "Reply to the message")}</h4>`}
    ${m.agentDraft && !p.view ? html`<div class="op-note">${t(`Черновик подготовил агент ${m.agentDraft.agentName}. Проверьте его и нажмите «Отправить».`, `${m.agentDraft.agentName} prepared this draft. Review it and click Send.`)}</div>` : ""}
    ${r.error ? html`<div class="op-error" role="alert">${r.error.split("\n").map((l) => html`<div>${l}</div>`)}</div>` : ""}
    ${cc ? html`<div class="op-muted">${cc}</div>` : ""}
    <textarea data-field="reply-text" data-input="reply-text" rows="6" ${sending ? raw("disabled") : ""} aria-label="${t("Ответ на письмо", "Reply to the message")}">${r.text}</textarea>
    ${filePicker(p, "reply", m.files, false)}
    ${p.view ? "" : html`<p class="op-muted">${t("Без вашего «Отправить» письмо не уходит.", "Nothing is sent without your Send action.")}</p>`}
    <button type="button" class="op-primary" data-act="reply-send" ${canSend ? "" : raw("disabled")}>${sending ? t("Отправляем…", "Sending…") : again ? t("Отправить ещё раз", "Send again") : t("Отправить", "Send")}</button></section>`;
}

function filePicker(p, target, files, isNew) {
  const t = (r, e) => p.t(r, e);
  const uploading = p.mail.uploading;
  return html`<div class="op-files"><span>${t("Вложения", "Attachments")}</span>
    <label class="op-btn op-file-btn">${files.length ? t("Приложить ещё", "Attach more") : t("Приложить файлы", "Attach files")}
      <input type="file" multiple hidden data-change="files-pick" data-target="${target}" ${uploading ? raw("disabled") : ""}></label>
    ${files.length ? html`<span class="op-muted">${t(`Приложено: ${files.length}`, `Attached: ${files.length}`)}</span>` : ""}
    ${isNew ? html`<span class="op-muted">${t("До 10 файлов, не больше 20 МБ всего", "Up to 10 files, 20 MB in total")}</span>` : ""}
    ${uploading ? html`<span class="op-muted">${t("Загружаем файлы…", "Uploading files…")}</span>` : ""}
    ${files.map((f, i) => html`<div class="op-file">${f.name} · ${sizeText(f.size, p)} <button type="button" class="op-link" data-act="files-remove" data-target="${target}" data-i="${i}">${t("Убрать", "Remove")}</button></div>`)}</div>`;
}

function composerView(p) {
  const t = (r, e) => p.t(r, e);
  const c = p.mail.composer;
  const f = c.fields;
  const boxes = connected(p);
  const sending = c.busy;
  return html`<form class="op-editor op-composer" data-composer>
    <div class="op-sec-head"><h3>${c.forwardOf ? t("Переслать письмо", "Forward message") : t("Новое письмо", "New message")}</h3>
      <button type="button" class="op-btn" data-act="compose-cancel" ${sending ? raw("disabled") : ""}>${t("Отмена", "Cancel")}</button></div>
    ${c.agentDraft ? html`<div class="op-note">${t(`Черновик подготовил агент ${c.agentDraft.agentName}. Проверьте его и нажмите «Отправить».`, `${c.agentDraft.agentName} prepared this draft. Review it and click Send.`)}</div>` : ""}
    ${c.error ? html`<div class="op-error" role="alert">${c.error.split("\n").map((l) => html`<div>${l}</div>`)}</div>` : ""}
    <label>${t("От кого", "From")}<select data-change="compose-field" data-name="connectionId" ${c.agentDraft ? raw("disabled") : ""}>
      ${boxes.map((b) => html`<option value="${b.id}" ${f.connectionId === b.id ? raw("selected") : ""}>${b.account}</option>`)}</select></label>
    <label>${t("Кому", "To")}<input data-field="compose-to" data-input="compose-input" data-name="to" value="${f.to}" placeholder="name@example.com" list="op-suggest-to" autocomplete="off"></label>
    <label>${t("Копия", "Cc")}<input data-field="compose-cc" data-input="compose-input" data-name="cc" value="${f.cc}" placeholder="name@example.com" list="op-suggest-cc" autocomplete="off"></label>
    ${p.view ? "" : html`<datalist id="op-suggest-to">${suggestions(p, f.to).map((s) => html`<option value="${s}"></option>`)}</datalist>
      <datalist id="op-suggest-cc">${suggestions(p, f.cc).map((s) => html`<option value="${s}"></option>`)}</datalist>`}
    <p class="op-muted">${p.view ? t("Адреса через запятую", "Addresses separated by commas") : t("Адреса через запятую. Подсказка предлагает тех, кому вы уже писали.", "Addresses separated by commas. Suggestions show people you have written to.")}</p>
    <label>${t("Тема", "Subject")}<input data-field="compose-subject" data-input="compose-input" data-name="subject" value="${f.subject}"></label>
    <label>${t("Текст", "Message")}<textarea data-field="compose-text" data-input="compose-input" data-name="text" rows="8">${f.text}</textarea></label>
    ${c.forwardAttachments.length ? html`<div class="op-muted">${t("Вложения оригинала (будут приложены)", "Original attachments (will be included)")}: ${c.forwardAttachments.map((a) => a.name).join(", ")}</div>` : ""}
    ${filePicker(p, "compose", f.files, true)}
    <button type="button" class="op-primary" data-act="compose-send" ${sending || p.mail.uploading ? raw("disabled") : ""}>${sending ? t("Отправляем…", "Sending…") : c.unknown || c.retry ? t("Отправить ещё раз", "Send again") : t("Отправить", "Send")}</button></form>`;
}

// Addresses offered for the text after the last comma.
export function suggestFor(known, value) {
  const text = String(value ?? "");
  const cut = text.lastIndexOf(",");
  const before = cut < 0 ? "" : `${text.slice(0, cut + 1)} `;
  const part = text.slice(cut + 1).trim().toLowerCase();
  const already = new Set(api.splitAddresses(text.slice(0, cut < 0 ? 0 : cut)).map((a) => a.toLowerCase()));
  if (!part) return [];
  return known.filter((a) => a.toLowerCase().includes(part) && !already.has(a.toLowerCase())).slice(0, 8).map((a) => before + a);
}

export function knownAddresses(stored, sentMails) {
  const out = [];
  const seen = new Set();
  const add = (a) => {
    const v = String(a ?? "").trim();
    if (!api.validAddress(v) || seen.has(v.toLowerCase()) || out.length >= 50) return;
    seen.add(v.toLowerCase());
    out.push(v);
  };
  stored.forEach(add);
  for (const m of sentMails) [...api.splitAddresses(m.to), ...api.splitAddresses(m.cc)].forEach(add);
  return out;
}

function suggestions(p, value) {
  const known = knownAddresses(p.s.recentAddresses.load(), p.mail.items.filter(api.isSent));
  return suggestFor(known, value);
}

const DRAFT_KINDS = { reply: ["Ответ", "Reply"], replyAll: ["Ответ всем", "Reply all"], forward: ["Пересылка", "Forward"], new: ["Новое письмо", "New message"] };

function draftsView(p) {
  const t = (r, e) => p.t(r, e);
  const m = p.mail;
  if (p.loading.has(p.section) && !m.draftsLoaded) return html`<p class="op-muted">${t("Загружаем черновики…", "Loading drafts…")}</p>`;
  const msg = m.draftMsg ? html`<div class="op-msg op-msg-${m.draftMsg.kind}" role="status">${m.draftMsg.text}</div>` : "";
  if (!m.draftItems.length) return html`${msg}<p class="op-muted">${t("Черновиков от агентов нет. Когда агент подготовит письмо, оно появится здесь.", "There are no drafts from agents. When an agent prepares a message, it will appear here.")}</p>`;
  return html`${msg}${m.draftItems.map((d) => {
    const busy = m.draftBusy.has(d.id);
    const state = d.status === "sending" ? t("Отправляется…", "Sending…")
      : d.status === "unknown" ? d.error || t("Неизвестно, ушло ли письмо — проверьте «Отправленные» в почте", "We do not know whether the message was sent — check Sent in your mail app")
        : d.error ? `${t("Письмо не ушло: ", "The message was not sent: ")}${d.error}` : "";
    return html`<div class="op-card" data-draft="${d.id}"><div class="op-card-title">${d.subject || t("Без темы", "No subject")}</div>
      <div class="op-muted">${t(...DRAFT_KINDS[d.kind])} · ${t("Агент: ", "Agent: ")}${d.agentName} · ${fmtTime(d.updatedAt, p.lang)}</div>
      ${d.to.length ? html`<div class="op-muted">${t("Кому: ", "To: ")}${d.to.join(", ")}</div>` : ""}${d.cc.length ? html`<div class="op-muted">${t("Копия: ", "Cc: ")}${d.cc.join(", ")}</div>` : ""}
      <div>${[...d.text].slice(0, 200).join("")}</div>${state ? html`<div class="op-warn">${state}</div>` : ""}
      ${d.status === "sending" ? "" : html`<div class="op-row"><button type="button" class="op-btn" data-act="draft-open" data-id="${d.id}" ${busy ? raw("disabled") : ""}>${t("Открыть", "Open")}</button>
        <button type="button" class="op-btn" data-act="draft-discard" data-id="${d.id}" ${busy ? raw("disabled") : ""}>${t("Убрать", "Discard")}</button></div>`}</div>`;
  })}`;
}

// ---------- opening and closing a mail ----------

async function openMail(p, id) {
  const m = p.mail;
  const listed = m.items.find((x) => x.id === id);
  Object.assign(m, { openId: id, open: null, openLoading: true, openError: "", original: null, originalError: false, reply: { phase: "idle", text: "", error: "" },
    note: "", retry: false, agentDraft: null, replyAll: false, files: [], msg: null, saved: null, remember: true, assignAgent: "", assignNote: "" });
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

async function lookForDraft(p, counter) {
  const m = p.mail;
  let d;
  try {
    d = await api.draftOf(p.s.call, m.open.id);
  } catch {
    return;
  }
  if (counter !== m.counter || !m.open) return;
  if (d.status !== "ready" || !d.text || !d.draftId || m.reply.phase !== "idle" || m.note.trim()) return;
  m.reply = { phase: m.open.replyStatus === "unknown" && m.open.source ? "unknown" : "ready", text: d.text, error: "" };
  m.agentDraft = { draftId: d.draftId, agentName: p.agentName(d.agentId || m.open.agentId, m.open.agentName) };
  m.replyAll = d.kind === "replyAll" && otherParticipants(m.open);
  p.render();
}

function closeMail(p) {
  const m = p.mail;
  m.counter += 1;
  Object.assign(m, { openId: "", open: null, original: null, reply: { phase: "idle", text: "", error: "" }, files: [], agentDraft: null, saved: null });
  p.say("");
  if (m.drafts) p.load(p.section);
  else p.render(true);
}

const replyHasWork = (m) => (["ready", "unknown"].includes(m.reply.phase) && m.reply.text.trim()) || m.files.length > 0;

// ---------- sending ----------

function replyRefusal(p, r) {
  const t = (a, b) => p.t(a, b);
  if (r.reason === "offline") return t("Нет связи с интернетом, ответ не отправлен. Проверьте подключение и нажмите «Отправить ещё раз».", "No internet connection, the reply was not sent. Check the connection and click Send again.");
  if (r.message) return r.message;
  return { empty: t("Напишите текст ответа.", "Write a reply first."), disconnected: t("Ящик отключён: ответить из офиса нельзя.", "The mailbox is disconnected, so you cannot reply from the office."),
    missingAddress: t("Адресат ответа не указан. Откройте письмо заново.", "The reply recipient is missing. Open the message again.") }[r.reason]
    ?? t("Ответ не отправлен. Проверьте соединение и повторите.", "The reply was not sent. Check your connection and try again.");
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
    m.reply = { phase: "unknown", text, error: r.message || p.t("Неизвестно, ушло ли письмо — проверьте «Отправленные» в почте", "We do not know whether the message was sent — check Sent in your mail app") };
  } else {
    m.retry = r.reason === "offline" && !p.view;
    m.reply = { phase: "ready", text, error: p.view ? r.message || p.t("Ответ не отправлен. Проверьте соединение и повторите.", "The reply was not sent. Check your connection and try again.") : replyRefusal(p, r) };
  }
  p.render(true);
}

const composeTexts = {
  connection: ["Выберите ящик, с которого отправить письмо.", "Choose the mailbox to send from."],
  to: ["Укажите получателей в виде name@example.com.", "Enter the recipients as name@example.com."],
  cc: ["Проверьте адреса в поле «Копия».", "Check the addresses in Cc."],
  recipients: ["В одном письме может быть не больше 50 адресатов.", "A message can have up to 50 recipients."],
  subject: ["Тема должна быть не длиннее 500 знаков.", "The subject must be at most 500 characters."],
  text: ["Текст письма должен быть не длиннее 50 000 знаков.", "The message text must be at most 50,000 characters."],
};

function filesText(p, sizes) {
  const why = api.filesProblem(sizes);
  if (why === "count") return p.t("Можно приложить не больше 10 файлов.", "You can attach up to 10 files.");
  if (why) return p.t("Вложения вместе должны быть не больше 20 МБ.", "Attachments must be at most 20 MB in total.");
  return "";
}

async function sendComposer(p) {
  const m = p.mail;
  const c = m.composer;
  if (!c || c.busy || m.uploading) return;
  const forwardSizes = c.forwardAttachments.map((a) => a.size);
  const problem = api.composeProblem(c.fields, forwardSizes);
  if (problem) {
    c.error = problem === "files" ? filesText(p, [...c.fields.files.map((f) => f.size), ...forwardSizes]) : p.t(...composeTexts[problem]);
    return p.render(true);
  }
  c.busy = true;
  c.error = "";
  p.render(true);
  const r = await api.sendNew(p.s.call, { ...c.fields, forwardOf: c.forwardOf, draftId: c.agentDraft?.draftId ?? "" }, { clientId: c.clientId, confirmUnknown: c.unknown });
  if (m.composer !== c) return;
  c.busy = false;
  const unknownText = p.t("Неизвестно, ушло ли письмо — проверьте «Отправленные» в почте", "We do not know whether the message was sent — check Sent in your mail app");
  if (r.outcome === "accepted") {
    if (!p.view) {
      const sentTo = [...api.splitAddresses(c.fields.to), ...api.splitAddresses(c.fields.cc)];
      const stored = p.s.recentAddresses.load();
      const seen = new Set();
      p.s.recentAddresses.save([...sentTo, ...stored].filter((a) => !seen.has(a.toLowerCase()) && seen.add(a.toLowerCase())).slice(0, 50));
    }
    m.composer = null;
    m.counter += 1;
    m.open = null;
    m.openId = "";
    m.folder = "sent";
    m.drafts = false;
    m.search = "";
    m.loaded = false;
    p.load(p.section);
    return;
  }
  if (r.outcome === "unknown") {
    c.unknown = true;
    c.error = r.message && r.message !== unknownText ? `${r.message}\n${unknownText}` : unknownText;
  } else if (r.reason === "offline" && !p.view) {
    c.retry = true;
    c.error = p.t("Нет связи с интернетом, письмо не отправлено. Проверьте подключение и нажмите «Отправить ещё раз».", "No internet connection, the message was not sent. Check the connection and click Send again.");
  } else c.error = r.message || p.t("Письмо не отправлено. Проверьте поля и попробуйте ещё раз.", "The message was not sent. Check the fields and try again.");
  p.render(true);
}

function openComposer(p, { forward = null, draft = null, fields = {} } = {}) {
  const boxes = connected(p);
  if (!boxes.length) return;
  const from = draft?.mailboxId ?? (forward?.source && boxes.some((b) => b.id === forward.source.connectionId) ? forward.source.connectionId : boxes[0].id);
  p.mail.composer = {
    fields: { connectionId: from, to: "", cc: "", subject: "", text: "", files: [], ...fields },
    forwardOf: forward?.id ?? "", forwardAttachments: forward?.attachments ?? [], agentDraft: draft ? { draftId: draft.id, agentName: draft.agentName } : null,
    clientId: newToken(16), busy: false, unknown: draft?.status === "unknown", retry: false, touched: false,
    error: draft?.status === "unknown" ? p.t("Неизвестно, ушло ли письмо — проверьте «Отправленные» в почте", "We do not know whether the message was sent — check Sent in your mail app") : "",
  };
  p.render(true);
}

function forwardFields(p, x) {
  const date = fmtTime(x.receivedAt, p.lang);
  return { subject: api.forwardSubject(x.subject), text: api.forwardText(x, date) };
}

// ---------- files ----------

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
  const problem = filesText(p, [...list.map((f) => f.size), ...extra, ...chosen.map((f) => f.size)]);
  const setError = (text) => {
    if (target === "compose") m.composer.error = text;
    else m.reply.error = text;
  };
  if (problem) {
    setError(problem);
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
      setError(p.t("Не удалось загрузить файл. Проверьте соединение и повторите.", "Could not upload the file. Check your connection and try again."));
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
    if (e instanceof api.BridgeError) p.say(api.shownError(e, p.t("Не удалось скачать вложение. Попробуйте ещё раз.", "Could not download the attachment. Try again.")));
    else if (!p.view && api.networkWording(String(e)) ) p.say(p.t("Нет связи с интернетом, файл не скачан. Проверьте подключение и попробуйте ещё раз.", "No internet connection, the file was not downloaded. Check the connection and try again."));
    else p.say(String(e?.message ?? e));
    if (p.section === "files") p.errors.files = p.actionMsg?.text ?? "";
  }
  m.busyFiles.delete(key);
  p.render(true);
  if (p.section === "files" && m.saved) {
    p.errors.files = "";
    p.say(`${p.t("Файл сохранён: ", "File saved: ")}${m.saved.path}`, "ok");
    p.render(true);
  }
}

// ---------- bulk ----------

async function bulk(p, op, agentId = "") {
  const m = p.mail;
  const t = (r, e) => p.t(r, e);
  const ids = shownList(p).map((x) => x.id).filter((id) => m.selected.has(id));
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
      lastError = api.shownError(e, "");
    }
  }
  m.bulkBusy = false;
  const n = ids.length;
  if (ok === n) {
    m.bulkMsg = t(`Готово: ${n} ${words(n)}.`, n === 1 ? `Done: ${n} message.` : `Done: ${n} messages.`);
    if (op === "hide" && !m.selected.size) m.selecting = false;
  } else m.bulkMsg = `${t(`Сделано для ${ok} из ${n}.`, `Done for ${ok} of ${n}.`)} ${lastError || t("Остальные письма не изменились, повторите.", "The other messages were not changed, try again.")}`;
  if (!m.selecting) p.say(m.bulkMsg, ok === n ? "ok" : "error");
  p.refreshSummary(false);
  p.render(true);
}

// ---------- draft by an agent ----------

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
    m.reply = { phase: "failed", text: "", error: p.view ? p.t("Не удалось подготовить черновик. Проверьте соединение и повторите.", "Could not prepare a draft. Check your connection and try again.") : p.t("Не удалось подготовить черновик. Повторите.", "Could not prepare a draft. Try again.") };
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
      m.reply = { phase: x.replyStatus === "unknown" && x.source ? "unknown" : "ready", text: d.text ?? "", error: "" };
      if (d.draftId) m.agentDraft = { draftId: d.draftId, agentName: p.agentName(d.agentId || x.agentId, x.agentName) };
      return p.render(true);
    }
    if (d.status === "failed") {
      m.reply = { phase: "failed", text: "", error: d.error || p.t("Агент не смог подготовить черновик.", "The agent could not prepare a draft.") };
      return p.render(true);
    }
  }
  m.reply = { phase: "failed", text: "", error: "Агент не прислал черновик вовремя. Попробуйте ещё раз." };
  p.render(true);
}

// ---------- the section ----------

function reloadFirst(p) {
  p.mail.loaded = false;
  p.mail.items = [];
  p.load(p.section);
}

function changeFilters(p, change) {
  const m = p.mail;
  const before = labelParam(m) + (m.filters.unread && p.view ? "u" : "");
  Object.assign(m.filters, change);
  if (change.important) m.filters.label = "all";
  if (change.label && change.label !== "all") m.filters.important = false;
  const after = labelParam(m) + (m.filters.unread && p.view ? "u" : "");
  if (before !== after) reloadFirst(p);
  else p.render(true);
}

export const mailSection = {
  noFilters: FILTERS,
  reset(p, all) {
    const prev = p.mail;
    if (prev) clearTimeout(prev.searchTimer);
    if (all || !prev) {
      p.mail = freshState();
      p.conn ??= {};
      return;
    }
    const keep = { items: prev.items, loaded: prev.loaded, nextBefore: prev.nextBefore, folder: prev.folder, filters: prev.filters, search: prev.search,
      overview: prev.overview, assigned: prev.assigned, heights: prev.heights, draftItems: prev.draftItems, draftsLoaded: prev.draftsLoaded, moreFilters: prev.moreFilters };
    p.mail = { ...freshState(), ...keep };
  },
  key: (p) => [p.mail.folder, p.mail.drafts, p.mail.openId, Boolean(p.mail.composer), JSON.stringify(p.mail.filters)].join(","),
  busy: (p) => Boolean(p.mail.composer) || (Boolean(p.mail.open) && p.mail.reply.phase !== "sent") || p.mail.uploading,
  async load(p, ctx) {
    if (p.mail.drafts) return loadDrafts(p, ctx);
    return loadList(p, ctx);
  },
  view(p) {
    if (p.mail.composer) return composerView(p);
    if (p.mail.openId) return mailView(p);
    return listView(p);
  },
  mounted(p) {
    const m = p.mail;
    const frame = p.el.querySelector("iframe.op-letter");
    if (frame && m.original && m.open) {
      const id = m.open.id;
      mountLetter(frame, m.original.html, (url) => p.s.openLink(url), (h) => (m.heights[id] = h));
    }
  },
  escape(p) {
    const m = p.mail;
    const t = (r, e) => p.t(r, e);
    if (m.composer) {
      if (m.composer.busy || m.uploading) return true;
      const close = () => {
        m.composer = null;
        p.render(true);
      };
      if (m.composer.touched || m.composer.fields.files.length) p.s.confirm(t("Закрыть письмо?", "Close the message?"), t("Набранный текст и приложенные файлы пропадут.", "The text and attached files will be lost."), close);
      else close();
      return true;
    }
    if (m.openId) {
      if (m.reply.phase === "sending" || m.uploading) return true;
      if (replyHasWork(m)) p.s.confirm(t("Закрыть письмо?", "Close the message?"), t("Набранный ответ пропадёт.", "Your reply will be lost."), () => closeMail(p));
      else closeMail(p);
      return true;
    }
    return false;
  },
  acts: {
    "mail-folder": (p, el) => {
      p.mail.folder = el.dataset.folder;
      p.mail.drafts = false;
      p.mail.selected.clear();
      reloadFirst(p);
    },
    "mail-drafts": (p) => {
      p.mail.drafts = true;
      p.mail.draftMsg = null;
      p.load(p.section);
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
    "mail-toggle": (p, el) => changeFilters(p, { [el.dataset.filter]: !p.mail.filters[el.dataset.filter] }),
    "mail-label-filter": (p, el) => changeFilters(p, p.view && el.dataset.label === "important" ? { label: "important", important: false } : { label: el.dataset.label }),
    "mail-filter": (p, el) => changeFilters(p, { [el.dataset.filter]: el.value }),
    "mail-days": (p, el) => changeFilters(p, { since: dayKey(addDays(new Date(), -Number(el.dataset.days))), until: "" }),
    "mail-reset": (p) => changeFilters(p, FILTERS()),
    "mail-quick": (p, el) => {
      const quick = readQuick(p.s.prefs.load(QUICK_KEY));
      const next = el.checked ? [...quick, el.dataset.key] : quick.filter((k) => k !== el.dataset.key);
      p.s.prefs.save(QUICK_KEY, JSON.stringify(QUICK_ORDER.filter((k) => next.includes(k))));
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
        p.say(p.t("Не удалось загрузить более ранние письма.", "Could not load earlier messages."));
      }
      m.more = false;
      p.render(true);
    },
    "mail-open": (p, el) => {
      if (p.mail.selecting) return;
      openMail(p, el.dataset.id);
    },
    "mail-close": (p) => mailSection.escape(p),
    "mail-compose": (p) => openComposer(p),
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
      const list = shownList(p);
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
      p.s.confirm(p.t(`Убрать из офиса: ${n} ${words(n)}?`, `Hide ${n} messages from the office?`),
        p.t("Письма пропадут из офиса, в самом ящике они останутся.", "The messages will disappear from the office, but will remain in the mailbox."), () => bulk(p, "hide"));
    },
    "mail-bulk-assign": (p, el) => {
      if (el.value) bulk(p, "assign", el.value);
    },
    attachment: (p, el) => downloadAttachment(p, el),
    "mail-reveal": async (p) => {
      const path = p.mail.saved?.path;
      if (!path) return;
      try {
        await p.s.revealFile(path);
      } catch {
        p.say(`${p.t("Не удалось открыть папку. Файл лежит здесь: ", "Could not open the folder. The file is here: ")}${path}`);
        p.render(true);
      }
    },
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
        p.say(n ? p.t(`перемечено ещё ${n} ${words(n)}`, n === 1 ? `relabeled ${n} more message` : `relabeled ${n} more messages`) : p.t("Метка изменена.", "Label changed."), "ok");
        p.load(p.section, true);
      } catch {
        p.say(p.t("Не удалось изменить метку письма. Попробуйте ещё раз.", "Could not change the message label. Try again."));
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
        p.say(p.t("Не удалось отметить письмо непрочитанным. Попробуйте ещё раз.", "Could not mark the message as unread. Try again."));
      }
      m.actionBusy = false;
      p.render(true);
    },
    "mail-hide": (p) => {
      const m = p.mail;
      const x = m.open;
      if (!x || m.actionBusy) return;
      p.s.confirm(p.t("Убрать письмо из офиса?", "Hide message from office?"), p.t("Письмо пропадёт из офиса, в самом ящике оно останется", "The message will disappear from the office, but will remain in the mailbox"), async () => {
        m.actionBusy = true;
        p.render(true);
        try {
          await api.hideMail(p.s.call, x.id);
          m.items = m.items.filter((y) => y.id !== x.id);
          m.actionBusy = false;
          return closeMail(p);
        } catch {
          p.say(p.t("Не удалось убрать письмо из офиса. Попробуйте ещё раз.", "Could not hide the message from the office. Try again."));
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
        p.say(p.t("Выберите агента", "Choose an agent"));
        return p.render(true);
      }
      m.actionBusy = true;
      p.render(true);
      try {
        await api.assignMail(p.s.call, x.id, m.assignAgent, m.assignNote);
        m.assigned[x.id] = { agentId: m.assignAgent, agentName: p.agentName(m.assignAgent) };
        p.say(p.t("Письмо поручено агенту.", "The message was assigned to the agent."), "ok");
      } catch {
        p.say(p.t("Не удалось поручить письмо агенту.", "Could not assign the message to the agent."));
      }
      m.actionBusy = false;
      p.render(true);
    },
    "mail-forward": (p) => {
      const x = p.mail.open;
      if (x) openComposer(p, { forward: x, fields: forwardFields(p, x) });
    },
    "mail-note": (p, el) => {
      p.mail.note = el.value;
    },
    "reply-open": (p, el) => {
      const m = p.mail;
      const x = m.open;
      if (!x) return;
      m.replyAll = el.dataset.all === "1";
      m.reply = { phase: x.source && x.replyStatus === "unknown" ? "unknown" : "ready", text: "", error: "" };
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
    "files-pick": (p, el) => pickFiles(p, el),
    "files-remove": (p, el) => {
      const list = el.dataset.target === "compose" ? p.mail.composer?.fields.files : p.mail.files;
      list?.splice(Number(el.dataset.i), 1);
      p.render(true);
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
    "compose-cancel": (p) => mailSection.escape(p),
    "compose-send": (p) => sendComposer(p),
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
        m.draftMsg = { kind: "error", text: p.t("Ящик этого черновика сейчас не подключён. Подключите его в разделе «Подключения».", "This draft's mailbox is not connected. Connect it in Connections.") };
        return p.render(true);
      }
      let forward = null, text = d.text;
      if (d.kind === "forward" && d.replyToId) {
        m.draftBusy.add(d.id);
        p.render(true);
        try {
          forward = await api.readMail(p.s.call, d.replyToId);
          if (!text.includes("---------- Пересланное письмо ----------")) text += forwardFields(p, forward).text;
        } catch {}
        m.draftBusy.delete(d.id);
      }
      openComposer(p, { forward, draft: d, fields: { to: d.to.join(", "), cc: d.cc.join(", "), subject: d.subject, text } });
    },
    "draft-discard": (p, el) => {
      const m = p.mail;
      const d = m.draftItems.find((x) => x.id === el.dataset.id);
      if (!d) return;
      const subject = d.subject || p.t("Без темы", "No subject");
      const unknown = d.status === "unknown";
      const title = unknown ? p.t("Убрать карточку черновика?", "Remove draft card?") : p.t("Убрать черновик?", "Discard draft?");
      const text = unknown
        ? p.t(`Неизвестно, ушло ли письмо по черновику «${subject}» от агента ${d.agentName}. Кнопка уберёт только карточку из офиса: она не отменит отправку и не покажет, ушло ли письмо. Проверьте «Отправленные» в почте.`,
          `We do not know whether the message for the draft "${subject}" from ${d.agentName} was sent. This removes only the card from the office: it will not cancel the sending or show whether the message went out. Check Sent in your mail.`)
        : p.t(`Черновик «${subject}» от агента ${d.agentName} пропадёт из офиса. Кнопка не отменит уже начатую отправку — проверьте «Отправленные» в почте.`,
          `The draft "${subject}" from ${d.agentName} will be removed from the office. The button will not cancel any sending already in progress — check Sent in your mail.`);
      p.s.confirm(title, text, async () => {
        m.draftBusy.add(d.id);
        p.render(true);
        try {
          await api.discardDraft(p.s.call, d.id);
          m.draftMsg = { kind: "ok", text: unknown ? p.t("Карточка убрана. Ушло ли письмо, смотрите в «Отправленных».", "Card removed. Check Sent to see whether the message went out.") : p.t("Черновик убран.", "Draft discarded.") };
        } catch {
          m.draftMsg = { kind: "error", text: p.t("Не удалось убрать черновик. Попробуйте ещё раз.", "Could not discard the draft. Try again.") };
        }
        m.draftBusy.delete(d.id);
        p.load(p.section);
      });
    },
  },
};
