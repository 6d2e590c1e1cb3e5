// The office's data access: every office request of the window is built
// here, its answer checked and normalised into plain records, and every
// failure turned into one error type. The screens never build an office path
// themselves; they pass their own request function (method, path, body ->
// {status, body}) as the first argument of each operation.

import { connectionLost, connectionNotMade } from "../../ui/errors.js";
import { pick as say } from "../../ui/i18n.js";

export class BridgeError extends Error {
  constructor(status, message, body) {
    super(message);
    this.name = "BridgeError";
    this.status = status;
    this.body = body;
  }
}

// The texts of this module's own failures, in the window's language at the
// time (SHAPE, BAD_ID, ... are the Russian ones).
export const SHAPE = "Мост ответил непонятно. Попробуйте ещё раз";
export const BAD_ID = "Неверный идентификатор записи";
export const shape = () => say(SHAPE, "The bridge's answer could not be read. Try again");
const badId = () => say(BAD_ID, "Invalid record id");

// ---------- normalising helpers ----------

const obj = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});
const isObj = (v) => Boolean(v) && typeof v === "object" && !Array.isArray(v);
const str = (v) => (typeof v === "string" ? v : "");
const count = (v) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? Math.trunc(v) : 0);
const id = (v) => str(v).trim();
const oneOf = (v, list, fallback) => (list.includes(v) ? v : fallback);
const texts = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === "string").map((x) => x.trim()).filter(Boolean) : []);
const put = (out, key, value) => {
  if (value !== undefined) out[key] = value;
  return out;
};

export const PROVIDERS = ["yandex", "mailru", "gmail", "icloud", "other"];
export const LABELS = ["important", "normal", "newsletter", "spam"];
export const provider = (v) => oneOf(v, PROVIDERS, "unknown");

export function isOfficeId(v) {
  return typeof v === "string" && /^[A-Za-z0-9_-]{1,128}$/.test(v);
}

function pathId(v) {
  if (!isOfficeId(v)) throw new BridgeError(0, badId());
  return v;
}

// RFC 3986 unreserved characters only.
export const encode = (v) => encodeURIComponent(v).replace(/[!'()*~]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);

export function query(pairs) {
  const parts = [];
  for (const [k, v] of pairs) {
    if (v === undefined || v === null || v === "" || v === false) continue;
    parts.push(`${encode(k)}=${encode(String(v))}`);
  }
  return parts.length ? `?${parts.join("&")}` : "";
}

// ---------- records ----------

export function summary(v) {
  const b = obj(v), m = obj(b.mail), t = obj(b.tasks), mt = obj(b.meetings);
  const mail = { unread: count(m.unread), total: count(m.total) };
  if ("important" in m) mail.important = count(m.important);
  return { mail, tasks: { open: count(t.open), done: count(t.done) }, meetings: { today: count(mt.today) }, generatedAt: str(b.generatedAt) };
}

export function fraudMark(v) {
  const f = obj(v);
  const level = f.level;
  if (level !== "vysokij" && level !== "srednij") return null;
  return { level, title: str(f.title).trim(), reasons: texts(f.reasons).slice(0, 3) };
}

export function fraudHeading(mark, tr) {
  if (!mark) return "";
  if (mark.title) return mark.title;
  return mark.level === "vysokij" ? tr("Похоже на мошенничество", "Looks like fraud") : tr("Подозрительное письмо", "Suspicious message");
}

export function mailItem(v) {
  const m = obj(v);
  const mid = id(m.id);
  if (!mid) return null;
  const agentId = str(m.agentId);
  const out = {
    id: mid, agentId, agentName: str(m.agentName) || agentId, from: str(m.from), fromName: str(m.fromName),
    to: str(m.to), cc: str(m.cc), subject: str(m.subject), snippet: str(m.snippet),
    receivedAt: str(m.receivedAt) || str(m.sentAt), sentAt: str(m.sentAt), unread: m.unread === true,
    state: oneOf(m.state, ["in_work", "answered"], "new"), hasAttachments: m.hasAttachments === true,
    replyAddress: str(m.replyAddress), replyError: str(m.replyError), sendError: str(m.sendError),
    inReplyToId: str(m.inReplyToId), labelReason: str(m.labelReason), labelBy: str(m.labelBy),
  };
  if (Array.isArray(m.replyAllCc)) out.replyAllCc = texts(m.replyAllCc);
  put(out, "folder", oneOf(m.folder, ["inbox", "sent"], undefined));
  const src = obj(m.source);
  if (id(src.connectionId)) {
    out.source = { connectionId: id(src.connectionId), account: str(src.account) };
    if (typeof src.disconnected === "boolean") out.source.disconnected = src.disconnected;
  }
  put(out, "replyStatus", oneOf(m.replyStatus, ["queued", "sending", "sent", "failed", "unknown"], undefined));
  put(out, "sendStatus", oneOf(m.sendStatus, ["sending", "sent", "failed", "unknown"], undefined));
  put(out, "sendKind", oneOf(m.sendKind, ["new", "forward", "reply", "replyAll"], undefined));
  put(out, "label", oneOf(m.label, LABELS, undefined));
  if (m.labelPending === true) out.labelPending = true;
  const fraud = fraudMark(m.fraud);
  if (fraud) out.fraud = fraud;
  const w = obj(m.replyToWarning);
  if (str(w.text).trim()) out.replyToWarning = { from: str(w.from), replyTo: str(w.replyTo), text: str(w.text) };
  if (m.tiho === true) out.tiho = true;
  if (m.hidden === true) out.hidden = true;
  return out;
}

export function mailDetail(v) {
  const m = mailItem(v);
  if (!m) return null;
  const b = obj(v);
  m.body = str(b.body) || m.snippet;
  if (typeof b.html === "string") m.html = b.html;
  m.attachments = (Array.isArray(b.attachments) ? b.attachments : []).map(obj).filter((a) => str(a.name))
    .map((a) => put({ name: str(a.name), size: count(a.size) }, "fileId", id(a.fileId) || undefined));
  if (m.attachments.length) m.hasAttachments = true;
  return m;
}

export function agentDraft(v) {
  const d = obj(v);
  const did = id(d.id), mailboxId = id(d.mailboxId);
  if (!did || !mailboxId || !["reply", "replyAll", "forward", "new"].includes(d.kind) || !["draft", "sending", "unknown"].includes(d.status)) return null;
  const out = { id: did, kind: d.kind, mailboxId, status: d.status, to: texts(d.to), cc: texts(d.cc), subject: str(d.subject),
    text: str(d.text), agentId: str(d.agentId), agentName: str(d.agentName) || str(d.agentId), updatedAt: str(d.updatedAt) };
  if (id(d.replyToId)) out.replyToId = id(d.replyToId);
  if (str(d.error)) out.error = str(d.error);
  return out;
}

export function draftState(v) {
  const d = obj(v);
  const out = { status: d.status === "ready" || d.status === "pending" ? d.status : "failed" };
  for (const k of ["text", "error", "draftId", "kind", "agentId"]) if (typeof d[k] === "string") out[k] = d[k];
  return out;
}

export function task(v) {
  const t = obj(v);
  const tid = id(t.id);
  if (!tid) return null;
  const out = { id: tid, agentId: str(t.agentId), agentName: str(t.agentName) || str(t.agentId), title: str(t.title),
    details: str(t.details), due: str(t.due), status: t.status === "done" ? "done" : "open", createdBy: str(t.createdBy),
    deliveryError: str(t.deliveryError), createdAt: str(t.createdAt), updatedAt: str(t.updatedAt) };
  const s = obj(t.source);
  if (typeof s.kind === "string") out.source = { kind: oneOf(s.kind, ["mail", "chat", "agent"], "other"), refId: str(s.refId) };
  return out;
}

export function meeting(v) {
  const m = obj(v);
  const mid = id(m.id);
  if (!mid) return null;
  const out = { id: mid };
  for (const k of ["agentId", "agentName", "title", "start", "end", "place", "link", "notes", "createdBy", "deliveryError", "createdAt", "updatedAt"]) out[k] = str(m[k]);
  out.agentName = out.agentName || out.agentId;
  return out;
}

export function approval(v) {
  const a = obj(v);
  const aid = id(a.id);
  if (!aid) return null;
  return { id: aid, agentId: str(a.agentId), text: str(a.text), createdAt: str(a.createdAt), state: str(a.state) || "pending" };
}

export function activityEntry(v) {
  const a = obj(v);
  if (!str(a.agentId)) return null;
  return { agentId: str(a.agentId), agentName: str(a.agentName) || str(a.agentId), role: str(a.role), ts: str(a.ts), text: str(a.text) };
}

export function connJournalEntry(v) {
  const e = obj(v);
  const out = { id: str(e.id), at: str(e.at) || str(e.ts) || str(e.createdAt), action: str(e.action) || str(e.text) || str(e.type),
    account: str(e.account), error: str(e.error) };
  return out.action || out.account || out.error ? out : null;
}

export function mailJournalEntry(v) {
  const e = obj(v);
  if (!str(e.ts) || !str(e.action)) return null;
  const out = { ts: str(e.ts), action: str(e.action), agentId: str(e.agentId), agentName: str(e.agentName) || str(e.agentId),
    channel: str(e.channel), mailboxId: str(e.mailboxId) };
  for (const k of ["messageId", "from", "subject"]) if (typeof e[k] === "string") out[k] = e[k];
  return out;
}

export function connection(v) {
  const c = obj(v);
  const cid = id(c.id);
  if (!cid) return null;
  const agentId = str(c.agentId);
  const out = { id: cid, service: str(c.service) || "mail", provider: provider(c.provider), account: str(c.account),
    state: oneOf(c.state, ["checking", "connected", "needs_reconnect"], "unknown"), agentId, agentName: str(c.agentName) || agentId,
    lastSyncAt: typeof c.lastSyncAt === "string" ? c.lastSyncAt : null, lastError: typeof c.lastError === "string" ? c.lastError : null,
    createdAt: str(c.createdAt) };
  for (const k of ["razbor", "uvedomleniya"]) if (typeof c[k] === "boolean") out[k] = c[k];
  for (const k of ["agentIds", "agentNames"]) if (Array.isArray(c[k])) out[k] = texts(c[k]);
  return out;
}

export function connectionsSnapshot(v) {
  const b = obj(v);
  return {
    canManage: b.canManage === true,
    available: (Array.isArray(b.available) ? b.available : []).map(obj)
      .map((a) => ({ service: str(a.service), providers: (Array.isArray(a.providers) ? a.providers : []).map(provider), oauth: texts(a.oauth) })),
    connections: (Array.isArray(b.connections) ? b.connections : []).map(connection).filter(Boolean),
  };
}

// ---------- the request wrapper ----------

export async function request(call, method, path, body) {
  let res;
  try {
    res = await call(method, path, body);
  } catch (e) {
    throw new BridgeError(0, typeof e === "string" ? e : String(e?.message ?? e ?? ""));
  }
  if (!isObj(res) || typeof res.status !== "number") throw new BridgeError(0, say("Хост вернул неожиданный ответ", "The host gave an unexpected answer"));
  if (res.status < 200 || res.status > 299) {
    const b = res.body;
    if (res.status === 503 && obj(b).code === "STORAGE_UNAVAILABLE") throw new BridgeError(503, say("Сервис временно недоступен, попробуйте позже", "The service is temporarily unavailable, try again later"), b);
    throw new BridgeError(res.status, str(obj(b).error), b);
  }
  return res.body;
}

const must = (ok, text = shape()) => {
  if (!ok) throw new BridgeError(200, text);
};

async function okCall(call, method, path, wrong, body = {}) {
  const b = await request(call, method, path, body);
  must(isObj(b) && b.ok === true, wrong);
  return b;
}

async function itemsOf(call, path, key, norm) {
  const b = await request(call, "GET", path);
  must(isObj(b) && Array.isArray(b[key]));
  return b[key].map(norm).filter(Boolean);
}

// ---------- mail ----------

const timeOf = (s) => {
  const t = Date.parse(s);
  return Number.isFinite(t) ? t : 0;
};

export function sortMail(list) {
  return [...list].sort((a, b) => (a.unread !== b.unread ? (a.unread ? -1 : 1)
    : timeOf(b.receivedAt) - timeOf(a.receivedAt) || (a.id < b.id ? 1 : a.id > b.id ? -1 : 0)));
}

export function mailQuery({ folder, q, label, unread, limit, before } = {}) {
  let n = Math.trunc(Number(limit));
  if (!Number.isFinite(n) || n < 1) n = limit === undefined || !n ? 50 : 1;
  n = Math.min(100, Math.max(1, n));
  const search = [...String(q ?? "").trim()].slice(0, 200).join("");
  return query([["folder", folder], ["q", search], ["label", label], ["unread", unread ? "1" : ""], ["limit", n], ["before", before]]);
}

export async function listMail(call, opts = {}) {
  const b = await request(call, "GET", `/api/office/mail${mailQuery(opts)}`);
  must(isObj(b) && Array.isArray(b.items));
  let items = b.items.map(mailItem).filter(Boolean);
  if (opts.unread) items = items.filter((m) => m.unread && m.label !== "spam" && m.label !== "newsletter");
  return { items: sortMail(items), nextBefore: str(b.nextBefore) };
}

// A first page reloaded under a list already shown: the new page, then the
// shown mails older than its oldest one.
export function mergePage(shown, page, mark, oldMark) {
  if (!page.length || !mark) return { items: page, nextBefore: mark };
  const ids = new Set(page.map((m) => m.id));
  const oldest = Math.min(...page.map((m) => timeOf(m.receivedAt)));
  const kept = shown.filter((m) => !ids.has(m.id) && timeOf(m.receivedAt) < oldest);
  return { items: [...page, ...kept], nextBefore: kept.length ? oldMark : mark };
}

export const isSent = (m) => m.folder === "sent" || (!m.folder && m.replyStatus === "sent");
export const needsAttention = (m) => !isSent(m) && m.replyStatus !== "queued" && m.replyStatus !== "sending"
  && ((m.unread && m.label !== "spam" && m.label !== "newsletter") || m.replyStatus === "failed" || m.replyStatus === "unknown");

export function inFolder(list, folder) {
  if (folder === "sent") return list.filter(isSent);
  if (folder === "needsReply") return list.filter(needsAttention);
  return list.filter((m) => m.folder === "inbox" || (!m.folder && m.replyStatus !== "sent"));
}

export async function readMail(call, mid) {
  const b = await request(call, "GET", `/api/office/mail/${pathId(mid)}`);
  const m = isObj(b) ? mailDetail(b) : null;
  must(m, say("Не удалось прочитать письмо", "Could not read the message"));
  return m;
}

export async function mailView(call, mid) {
  const b = await request(call, "GET", `/api/office/mail/${pathId(mid)}/vid`);
  must(isObj(b) && typeof b.html === "string" && b.html.trim(), say("Не удалось прочитать письмо", "Could not read the message"));
  return { html: b.html, original: b.original !== false };
}

export const markRead = (call, mid) => okCall(call, "POST", `/api/office/mail/${pathId(mid)}/read`, say("Письмо не отмечено прочитанным", "The message was not marked as read"));
export const markUnread = (call, mid) => okCall(call, "POST", `/api/office/mail/${pathId(mid)}/unread`, say("Письмо не отмечено непрочитанным", "The message was not marked as unread"));
export const hideMail = (call, mid) => okCall(call, "POST", `/api/office/mail/${pathId(mid)}/hide`, say("Письмо не убрано из офиса", "The message was not removed from the office"));

export async function setLabel(call, mid, label, zapomnit = true) {
  const b = await request(call, "POST", `/api/office/mail/${pathId(mid)}/label`, { label, zapomnit });
  must(isObj(b) && b.ok === true && b.label === label, say("Метка письма не изменена", "The message label was not changed"));
  return { alsoRelabeled: count(b.alsoRelabeled) };
}

export async function askDraft(call, mid, agentId, note) {
  const body = { agentId };
  if (String(note ?? "").trim()) body.note = note;
  return okCall(call, "POST", `/api/office/mail/${pathId(mid)}/draft`, say("Черновик не поставлен в очередь", "The draft was not queued"), body);
}

export async function draftOf(call, mid) {
  return draftState(await request(call, "GET", `/api/office/mail/${pathId(mid)}/draft`));
}

export async function assignMail(call, mid, agentId, note) {
  if (!String(agentId ?? "").trim()) throw new BridgeError(0, say("Выберите агента для письма", "Choose an agent for the message"));
  const body = { agentId };
  if (String(note ?? "").trim()) body.note = note;
  return request(call, "POST", `/api/office/mail/${pathId(mid)}/assign`, body);
}

export async function saveAttachment(call, mid, n) {
  if (!Number.isInteger(n) || n < 0) throw new BridgeError(0, say("Неверный номер вложения", "Invalid attachment number"));
  const b = await request(call, "POST", `/api/office/mail/${pathId(mid)}/attachments/${n}`, {});
  const a = obj(b);
  must(typeof a.fileId === "string" && a.fileId.trim() && typeof a.name === "string" && a.name && typeof a.size === "number"
    && typeof a.mime === "string" && typeof a.url === "string");
  return { fileId: a.fileId.trim(), name: a.name, size: Math.trunc(a.size), mime: a.mime, url: a.url };
}

// Pictures' and links' markers the bridge leaves, invisible characters, and
// blank runs go; the rest is the mail's text as written.
export function cleanMailText(text) {
  return String(text ?? "")
    .replace(/\[(изображение в письме(:[^\]]*)?|ссылка из письма( · [^\]]*)?)\]/g, "")
    .replace(/[\u200B\u200C\uFEFF\u00AD\u2800]|&zwnj;/g, "")
    .replace(/[ \t]+$/gm, "")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
}

// ---------- sending ----------

// "notSent" (the connection was never made, so nothing left), "dropped"
// (it broke off) or "" for a failure's text, read by the window's one list
// of such words.
export function networkWording(text) {
  const t = String(text ?? "").trim();
  if (!t) return "";
  if (connectionNotMade(t)) return "notSent";
  return connectionLost(t) ? "dropped" : "";
}

export const OFFLINE_MAIL = "Нет связи с интернетом, письмо не отправлено. Проверьте подключение и нажмите «Отправить ещё раз».";

function sendFailure(e, mailbox) {
  if (!(e instanceof BridgeError)) e = new BridgeError(0, String(e?.message ?? e));
  if (mailbox && e.status === 409 && obj(e.body).unknownOutcome === true) return { outcome: "unknown", reason: "bridge", message: e.message };
  if (e.status >= 400 && e.status < 500 && e.status !== 408) return { outcome: "refused", reason: "bridge", message: e.message };
  const words = e.status === 0 ? networkWording(e.message) : "";
  if (words === "notSent") return { outcome: "refused", reason: "offline", message: say(OFFLINE_MAIL, "No internet connection, the message was not sent. Check the connection and click Send again.") };
  const message = words === "dropped" ? say("Связь прервалась во время отправки.", "The connection dropped while sending.") : e.message;
  return { outcome: mailbox ? "unknown" : "refused", reason: e.status === 0 ? "network" : "unexpected", message };
}

// A reply: {outcome: "accepted"|"unknown"|"refused", reason, status, message}.
// Nothing is sent for a refusal found here.
export async function sendReply(call, mail, { text, confirmUnknown = false, cc = [], files = [], draftId = "" } = {}) {
  const mailbox = Boolean(mail.source);
  if (!String(text ?? "").trim()) return { outcome: "refused", reason: "empty", message: "" };
  if (mailbox && mail.source.disconnected) return { outcome: "refused", reason: "disconnected", message: "" };
  if (mailbox && !mail.replyAddress) return { outcome: "refused", reason: "missingAddress", message: "" };
  const copies = cc.map((a) => String(a).trim()).filter(Boolean);
  const allowed = new Set(mail.replyAllCc ?? []);
  if (copies.some((a) => !allowed.has(a))) return { outcome: "refused", reason: "bridge", status: 409, message: say("Адресаты изменились", "The recipients have changed") };
  const body = { text: String(text).trim() };
  if (mailbox) {
    body.to = mail.replyAddress;
    body.connectionId = mail.source.connectionId;
    if (confirmUnknown) body.confirmUnknown = true;
    if (copies.length) body.cc = copies;
    if (files.length) body.files = files.map((f) => ({ id: f.id }));
  }
  if (draftId) body.draftId = draftId;
  let b;
  try {
    b = await request(call, "POST", `/api/office/mail/${pathId(mail.id)}/send`, body);
  } catch (e) {
    return sendFailure(e, mailbox);
  }
  const want = mailbox ? "sending" : "queued";
  if (isObj(b) && b.ok === true && b.status === want) return { outcome: "accepted", status: want };
  return mailbox ? { outcome: "unknown", reason: "unexpected", message: "" } : { outcome: "refused", reason: "unexpected", message: "" };
}

export function splitAddresses(text) {
  const list = String(text ?? "").split(",").map((a) => a.trim());
  return list.length === 1 && !list[0] ? [] : list;
}
export const validAddress = (a) => /^[^\s@,]+@[^\s@,]+$/.test(a);
export const MAX_FILES = 10;
export const MAX_BYTES = 20 * 1024 * 1024;

export function filesProblem(sizes) {
  if (sizes.length > MAX_FILES) return "count";
  if (sizes.some((s) => typeof s !== "number" || !(s >= 0))) return "size";
  return sizes.reduce((a, b) => a + b, 0) > MAX_BYTES ? "size" : "";
}

// The first failing point of a new mail, or "".
export function composeProblem(d, forwardedSizes = []) {
  if (!d.connectionId) return "connection";
  const to = splitAddresses(d.to), cc = splitAddresses(d.cc);
  if (!to.length || !to.every(validAddress)) return "to";
  if (!cc.every(validAddress)) return "cc";
  if (to.length + cc.length > 50) return "recipients";
  if ([...String(d.subject ?? "")].length > 500) return "subject";
  if ([...String(d.text ?? "")].length > 50000) return "text";
  if (filesProblem([...(d.files ?? []).map((f) => f.size), ...forwardedSizes])) return "files";
  return "";
}

export async function sendNew(call, d, { clientId, confirmUnknown = false } = {}) {
  const to = splitAddresses(d.to);
  if (!d.connectionId || !clientId || !to.length) return { outcome: "refused", reason: "invalid", status: 0, message: "" };
  const body = { connectionId: d.connectionId, to, subject: String(d.subject ?? "").trim(), text: String(d.text ?? ""), clientId };
  const cc = splitAddresses(d.cc);
  if (cc.length) body.cc = cc;
  if (d.files?.length) body.files = d.files.map((f) => ({ id: f.id }));
  if (d.forwardOf) body.forwardOf = d.forwardOf;
  if (d.draftId) body.draftId = d.draftId;
  if (confirmUnknown) body.confirmUnknown = true;
  let b;
  try {
    b = await request(call, "POST", "/api/office/mail/compose", body);
  } catch (e) {
    return sendFailure(e, true);
  }
  if (isObj(b) && b.ok === true && str(b.id).trim() && b.status === "sending") return { outcome: "accepted", id: b.id };
  return { outcome: "unknown", reason: "unexpected", message: say("Мост не подтвердил создание письма", "The bridge did not confirm that the message was created") };
}

// The line that opens the forwarded mail in a forward's text, the way the
// office and its agents write it: a draft holding it already carries the
// forwarded mail.
export const FORWARD_LINE = "---------- Пересланное письмо ----------";

export const forwardSubject = (s) => `Fwd: ${String(s ?? "").replace(/^(\s*fwd:\s*)+/i, "")}`;

export function forwardText(m, date) {
  const from = m.fromName ? `${m.fromName} <${m.from}>` : m.from;
  const head = say(["---------- Пересланное письмо ----------", "От: ", "Дата: ", "Тема: ", "Кому: "], ["---------- Forwarded message ----------", "From: ", "Date: ", "Subject: ", "To: "]);
  return ["", head[0], `${head[1]}${from}`, `${head[2]}${date}`, `${head[3]}${m.subject}`, `${head[4]}${m.to}`, "", m.body ?? ""].join("\n");
}

export async function uploadFile(call, filename, contentBase64) {
  if (!String(filename ?? "").trim() || !contentBase64) throw new BridgeError(0, say("Не удалось прочитать файл", "Could not read the file"));
  const b = obj(await request(call, "POST", "/api/files", { filename, contentBase64 }));
  must(str(b.id).trim());
  return { id: b.id.trim(), name: str(b.name) || filename, size: count(b.sizeBytes ?? b.size), mime: str(b.mime), url: str(b.url) };
}

export const listDrafts = (call) => itemsOf(call, "/api/office/drafts", "items", agentDraft);
export const discardDraft = (call, did) => okCall(call, "POST", `/api/office/drafts/${pathId(did)}/discard`, say("Черновик не убран", "The draft was not removed"));

// ---------- summary, tasks, meetings ----------

export async function getSummary(call) {
  const b = await request(call, "GET", "/api/office/summary");
  must(isObj(b) && isObj(b.mail) && isObj(b.tasks));
  return summary(b);
}

export const listTasks = (call, status) => itemsOf(call, `/api/office/tasks${query([["status", status]])}`, "items", task);

async function record(call, method, path, body, norm, wrong) {
  const b = await request(call, method, path, body);
  const r = isObj(b) ? norm(b) : null;
  must(r, wrong);
  return r;
}

export const setTaskStatus = (call, tid, status) =>
  record(call, "PATCH", `/api/office/tasks/${pathId(tid)}`, { status }, task, say("Не удалось прочитать обновлённую задачу", "Could not read the updated task"));

const charCount = (s) => [...String(s ?? "")].length;
const parses = (s) => Number.isFinite(Date.parse(s));

export function taskProblem(f) {
  const title = String(f.title ?? "").trim();
  if (!title || charCount(title) > 500) return "title";
  if (charCount(f.details) > 20000) return "details";
  if (f.due && !parses(f.due)) return "due";
  return "";
}

export function meetingProblem(f) {
  const title = String(f.title ?? "").trim();
  if (!title || charCount(title) > 500) return "title";
  if (!parses(f.start)) return "start";
  if (f.end && (!parses(f.end) || Date.parse(f.end) < Date.parse(f.start))) return "end";
  if (charCount(f.place) > 500) return "place";
  if (f.link && (charCount(f.link) > 2000 || !/^https?:\/\/\S+$/.test(f.link))) return "link";
  if (charCount(f.notes) > 20000) return "notes";
  return "";
}

const fresh = (fields, keys) => {
  const body = {};
  for (const k of keys) {
    const v = String(fields[k] ?? "").trim();
    if (v) body[k] = v;
  }
  return body;
};

// Only what changed against the stored record; cleared texts go as null.
export function changes(fields, stored, keys, required) {
  const body = {};
  for (const k of keys) {
    if (!(k in fields)) continue;
    const now = String(fields[k] ?? "").trim(), was = String(stored[k] ?? "").trim();
    if (now === was) continue;
    body[k] = now || required.includes(k) ? now : null;
  }
  return body;
}

const TASK_KEYS = ["title", "details", "due", "agentId", "status"];
const MEETING_KEYS = ["title", "start", "end", "place", "link", "notes", "agentId"];

export async function createTask(call, f) {
  const body = { title: String(f.title).trim(), ...fresh(f, ["details", "due", "agentId"]) };
  return record(call, "POST", "/api/office/tasks", body, task, say("Мост не вернул задачу", "The bridge did not return the task"));
}
export const editTask = (call, tid, f, stored) =>
  record(call, "PATCH", `/api/office/tasks/${pathId(tid)}`, changes(f, stored, TASK_KEYS, ["title", "status"]), task, say("Мост не вернул задачу", "The bridge did not return the task"));
export const deleteTask = (call, tid) => okCall(call, "DELETE", `/api/office/tasks/${pathId(tid)}`, say("Задача не удалена", "The task was not deleted"), undefined);

export const listMeetings = (call, from, to) => itemsOf(call, `/api/office/meetings${query([["from", from], ["to", to]])}`, "items", meeting);
export async function createMeeting(call, f) {
  const body = { title: String(f.title).trim(), start: String(f.start).trim(), ...fresh(f, ["end", "place", "link", "notes", "agentId"]) };
  return record(call, "POST", "/api/office/meetings", body, meeting, say("Мост не вернул встречу", "The bridge did not return the meeting"));
}
export const editMeeting = (call, mid, f, stored) =>
  record(call, "PATCH", `/api/office/meetings/${pathId(mid)}`, changes(f, stored, MEETING_KEYS, ["title", "start"]), meeting, say("Мост не вернул встречу", "The bridge did not return the meeting"));
export const cancelMeeting = (call, mid) => okCall(call, "DELETE", `/api/office/meetings/${pathId(mid)}`, say("Встреча не отменена", "The meeting was not cancelled"), undefined);

export const listApprovals = (call) => itemsOf(call, "/api/confirmations", "items", approval);
export const listActivity = (call) => itemsOf(call, "/api/activity?limit=50&hours=48", "items", activityEntry);
export const connectionJournal = (call) => itemsOf(call, "/api/connections/journal?limit=50", "entries", connJournalEntry);
export const mailJournal = (call, n = 50) => itemsOf(call, `/api/office/mail-journal?limit=${n}`, "entries", mailJournalEntry);

// ---------- connections ----------

function connId(v) {
  if (v === "mail") throw new BridgeError(0, BAD_ID);
  return pathId(v);
}

export async function getConnections(call) {
  const b = await request(call, "GET", "/api/connections");
  must(isObj(b) && Array.isArray(b.connections));
  return connectionsSnapshot(b);
}

export function mailboxProblem(f, withAgent) {
  if (!PROVIDERS.includes(f.provider)) return "provider";
  if (!String(f.email ?? "").trim()) return "email";
  if (!f.password) return "password";
  if (withAgent && !String(f.agentId ?? "").trim()) return "agent";
  if (f.provider === "other") {
    if (!String(f.imapHost ?? "").trim() || !String(f.smtpHost ?? "").trim()) return "servers";
    if (Number(f.imapPort) !== 993 || Number(f.smtpPort) !== 465) return "ports";
  }
  return "";
}

function mailboxBody(f, withAgent) {
  const body = { provider: f.provider, email: String(f.email).trim(), password: f.password };
  if (withAgent) body.agentId = String(f.agentId).trim();
  if (f.provider === "other") Object.assign(body, { imapHost: String(f.imapHost).trim(), imapPort: Number(f.imapPort), smtpHost: String(f.smtpHost).trim(), smtpPort: Number(f.smtpPort) });
  return body;
}

const checkResult = (b) => ({ ok: obj(b).ok === true, stage: str(obj(b).where), error: str(obj(b).error) });

export async function checkMailbox(call, f) {
  return checkResult(await request(call, "POST", "/api/connections/mail/check", mailboxBody(f, false)));
}

export async function connectMailbox(call, f) {
  const b = await request(call, "POST", "/api/connections/mail", mailboxBody(f, true));
  const c = connection(obj(b).connection);
  must(c, checkResult(b).error || say("Мост не вернул подключение", "The bridge did not return the connection"));
  return c;
}

async function patchConnection(call, cid, body) {
  const b = await request(call, "PATCH", `/api/connections/${connId(cid)}`, body);
  const c = connection(obj(b).connection);
  must(c, say("Мост не вернул подключение", "The bridge did not return the connection"));
  return c;
}

export const setMailboxAgent = (call, cid, agentId) => patchConnection(call, cid, { agentId: String(agentId ?? "").trim() });
export const setMailboxAgents = (call, cid, ids) =>
  patchConnection(call, cid, { agentIds: [...new Set(ids.map((x) => String(x).trim()).filter(Boolean))] });
export async function setMailboxSwitches(call, cid, switches) {
  const body = {};
  for (const k of ["razbor", "uvedomleniya"]) if (typeof switches[k] === "boolean") body[k] = switches[k];
  if (!Object.keys(body).length) throw new BridgeError(0, say("Нет изменений настроек ящика", "No changes to the mailbox settings"));
  return patchConnection(call, cid, body);
}

export async function reconnectMailbox(call, cid, password) {
  const b = await request(call, "POST", `/api/connections/${connId(cid)}/reconnect`, { password });
  const c = connection(obj(b).connection);
  if (c) return { connected: true, connection: c };
  const r = checkResult(b);
  must(!r.ok, say("Мост не вернул подключение", "The bridge did not return the connection"));
  return { connected: false, check: r };
}

export async function disconnectMailbox(call, cid) {
  const b = await request(call, "DELETE", `/api/connections/${connId(cid)}`);
  must(isObj(b) && b.removed === true, say("Подключение не удалено", "The connection was not removed"));
}

// A refusal that reads as a wrong password gets the app-password advice.
export function passwordRefusal(text) {
  return /не пустил|не принял пароль|неверн\S* (адрес|логин|пароль)|authenticat|invalid credentials|login failed|auth/i.test(String(text ?? ""));
}

// ---------- errors for display ----------

// What a screen says when something of the office failed, `failed` naming
// what did not happen ("Не удалось загрузить задачи.") and `advice` what to
// do when the connection was lost ("Проверьте соединение и повторите.").
// A bridge's own message is shown as it is (a 2xx answer of the wrong shape
// included); a failure without an answer gets the advice only when it reads
// as a lost connection: no sign-in, an office still starting or a path the
// command does not offer say so in their own words instead of blaming the
// connection.
export function failureText(e, failed, advice = "") {
  const withAdvice = [failed, advice].filter(Boolean).join(" ");
  if (!(e instanceof BridgeError)) return withAdvice;
  const message = String(e.message ?? "").trim();
  if (e.status !== 0) return message || withAdvice;
  if (!message || networkWording(message)) return withAdvice;
  return [failed, message].filter(Boolean).join(" ");
}

// The bridge (or the command) does not offer this path.
export const unavailable = (e) => e instanceof BridgeError && (e.status === 404 || (e.status === 0 && /белом списке/i.test(e.message)));

// ---------- messengers ----------

export const MESSENGERS = ["telegram", "max"];
// The public bot-link host of each messenger.
export const BOT_HOSTS = { telegram: "t.me", max: "max.ru" };
export const NO_MESSENGERS = "Мессенджеры этим мостом не поддерживаются";

export function messengerLink(v) {
  const l = obj(v);
  if (!isOfficeId(l.id) || !MESSENGERS.includes(l.provider)) return null;
  const flag = (k, d) => (typeof l[k] === "boolean" ? l[k] : d);
  return { id: l.id, provider: l.provider, account: str(l.account), title: str(l.title), linkedAt: str(l.linkedAt),
    approvals: flag("approvals", false), replies: flag("replies", false), done: flag("done", true), errors: flag("errors", true),
    reminders: flag("reminders", true), agentId: str(l.agentId), agentName: str(l.agentName) };
}

export function messengerSnapshot(b) {
  must(isObj(b) && Array.isArray(b.available) && Array.isArray(b.links));
  const available = [];
  for (const a of b.available.map(obj)) {
    if (!MESSENGERS.includes(a.provider)) continue;
    must(!available.some((x) => x.provider === a.provider));
    const bot = typeof a.bot === "string" && a.bot.trim() ? a.bot.trim() : null;
    must(!(a.ready === true && !bot));
    available.push({ provider: a.provider, ready: a.ready === true, bot });
  }
  const links = [];
  for (const raw of b.links) {
    must(isOfficeId(obj(raw).id));
    const l = messengerLink(raw);
    if (!l) continue;
    must(!links.some((x) => x.id === l.id || x.provider === l.provider));
    links.push(l);
  }
  return { available, links, canDecideApprovals: b.canDecideApprovals === true };
}

export async function getMessengers(call) {
  try {
    return messengerSnapshot(await request(call, "GET", "/api/me/messengers"));
  } catch (e) {
    if (e instanceof BridgeError && e.status === 404) throw new BridgeError(404, say(NO_MESSENGERS, "This bridge does not support messengers"), e.body);
    throw e;
  }
}

// The address the user is sent to for linking: the messenger's own bot
// link, nothing else.
export function botLinkOk(url, provider, bot) {
  const name = String(bot ?? "").replace(/^@/, "");
  if (!name || name === "." || name === ".." || !/^[A-Za-z0-9_.-]+$/.test(name)) return false;
  const u = String(url ?? "");
  if (!/^[\x21-\x7e]+$/.test(u) || u.includes("#")) return false;
  let p;
  try {
    p = new URL(u);
  } catch {
    return false;
  }
  if (p.protocol !== "https:" || p.hostname !== BOT_HOSTS[provider] || p.username || p.password || (p.port && p.port !== "443")) return false;
  if (p.pathname !== `/${name}`) return false;
  return /^\?start=[A-Za-z0-9_-]{32}$/.test(p.search);
}

export async function startMessengerLink(call, provider) {
  const b = obj(await request(call, "POST", "/api/me/messengers/link", { provider }));
  must(isOfficeId(b.linkId) && typeof b.url === "string" && typeof b.expiresAt === "string");
  return { linkId: b.linkId, url: b.url, expiresAt: b.expiresAt };
}

export async function messengerLinkState(call, linkId) {
  const b = obj(await request(call, "GET", `/api/me/messengers/link/${pathId(linkId)}`));
  must(["waiting", "linked", "expired"].includes(b.state));
  const link = b.link ? messengerLink(b.link) : null;
  must(!(b.state === "linked" && !link) && !(b.state === "waiting" && b.link));
  const out = { state: b.state, link };
  if (b.state === "expired" && typeof b.reason === "string") out.reason = ["expired", "busy", "replaced", "used"].includes(b.reason) ? b.reason : "unknown";
  return out;
}

function linkId(v) {
  if (v === "link") throw new BridgeError(0, say("Неверный номер привязки", "Invalid link number"));
  return pathId(v);
}

export async function changeMessengerLink(call, id, change) {
  const l = messengerLink(await request(call, "PATCH", `/api/me/messengers/${linkId(id)}`, change));
  must(l && l.id === id);
  return l;
}

export const removeMessengerLink = (call, id) => request(call, "DELETE", `/api/me/messengers/${linkId(id)}`);
