// Rules of the mail section that need no window: which mails a folder and
// the filters show, the filters kept on top, why a list is empty, a reply's
// phase and what its block tells before sending, the send button's word and
// the address suggestions (the words of counts are the window's one plural
// rule in ui/i18n.js). They name texts by their dictionary keys (or pass the
// bridge's own words on) and draw nothing, so that node can check them.
import * as api from "../api.js";
import { dayKey } from "../dates.js";

export const PAGE = 50;

export const noFilters = () => ({ mailbox: "", unread: false, important: false, label: "all", since: "", until: "", attachments: false, agentId: "" });

// The label the bridge filters by: none for sent mail, "important" for the
// important filter, else the chosen triage label.
export const labelParam = (m) => (m.folder === "sent" ? "" : m.filters.important ? "important" : m.filters.label !== "all" ? m.filters.label : "");

export const incoming = (m) => m.folder !== "sent";

export const filtersActive = (f) => Boolean(f.mailbox || f.unread || f.important || f.label !== "all" || f.since || f.until || f.attachments || f.agentId);

// Assignments made here, laid over a loaded list until the bridge shows them.
export function withAssigned(list, assigned) {
  return list.map((x) => (assigned[x.id] ? { ...x, ...assigned[x.id] } : x));
}

// The loaded mails of the folder that the filters in the window keep.
export function shownList(m) {
  const f = m.filters;
  let list = api.inFolder(withAssigned(m.items, m.assigned), m.folder);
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

// Changes the filters of `m`; true when the bridge must be asked again (its
// label parameter, or in the office view the unread flag, changed), false
// when the loaded list only needs drawing again.
export function changeFilters(m, change, view) {
  const asked = () => labelParam(m) + (m.filters.unread && view ? "u" : "");
  const before = asked();
  Object.assign(m.filters, change);
  if (change.important) m.filters.label = "all";
  if (change.label && change.label !== "all") m.filters.important = false;
  return before !== asked();
}

// Why the shown list is empty, as a text key; "" when it is not.
export function emptyReason(m, shown, view) {
  if (shown.length) return "";
  if (m.search.trim()) return "mail.empty.search";
  if (view && m.filters.unread && m.folder === "inbox") return "mail.empty.unread";
  if (!view && (api.inFolder(m.items, m.folder).length || filtersActive(m.filters))) return m.nextBefore ? "mail.empty.loaded" : "mail.empty.filters";
  return "mail.empty.folder";
}

// ---------- the filters kept on top ----------

export const QUICK_KEY = "novra.office.mailQuickFilters";
export const QUICK_ORDER = ["mailbox", "unread", "important", "label", "dates", "attachments", "agent"];
const QUICK_DEFAULT = ["mailbox", "unread", "important"];

// The filters shown above the list, as the user chose them.
export function readQuick(text) {
  try {
    const v = JSON.parse(text);
    if (Array.isArray(v)) return QUICK_ORDER.filter((k) => v.includes(k));
  } catch {}
  return QUICK_DEFAULT;
}

// The stored choice after one filter was put on top or taken off.
export const quickAfter = (quick, key, onTop) => QUICK_ORDER.filter((k) => (onTop ? [...quick, key] : quick.filter((x) => x !== key)).includes(k));

// The filters that apply to the folder, split into those on top and the rest.
export function quickLayout(quick, isIncoming) {
  const applicable = QUICK_ORDER.filter((k) => isIncoming || !["unread", "important", "label"].includes(k));
  return { applicable, top: applicable.filter((k) => quick.includes(k)), rest: applicable.filter((k) => !quick.includes(k)) };
}

export function filterActive(f, key) {
  return { mailbox: Boolean(f.mailbox), unread: f.unread, important: f.important, label: f.label !== "all", dates: Boolean(f.since || f.until),
    attachments: f.attachments, agent: Boolean(f.agentId) }[key];
}

// ---------- replies ----------

// A mailbox mail can be answered while its mailbox is connected and its
// reply address known; an office message always.
export const answerable = (x) => !x.source || (!x.source.disconnected && Boolean(x.replyAddress));

export const otherParticipants = (x) => (x.replyAllCc ?? []).length > 0;

// The phase a reply opens in: a mailbox mail whose last reply may or may not
// have gone out asks before sending again.
export const replyPhase = (x) => (x.source && x.replyStatus === "unknown" ? "unknown" : "ready");

// What the reply block tells under the reply's text before it is sent, in
// order: the sender's reply-to warning, for a mailbox mail where the reply
// goes (or that its address is missing) and from which mailbox, and for a
// reply to all its copies. Each line is a text key with its parameters, or
// the bridge's own words; `warn` marks a line the user must not miss.
export function replyLines(x, replyAll) {
  const out = [];
  if (x.replyToWarning) out.push({ text: x.replyToWarning.text, warn: true });
  if (x.source) {
    out.push(x.replyAddress ? { key: "mail.reply.to", params: { address: x.replyAddress } } : { key: "mail.reply.no.address", warn: true });
    if (x.source.account) out.push({ key: "mail.reply.from", params: { account: x.source.account } });
  }
  if (replyAll) out.push(otherParticipants(x) ? { key: "mail.cc.line", params: { cc: x.replyAllCc.join(", ") } } : { key: "mail.reply.no.others" });
  return out;
}

// Something typed or attached that closing the mail would lose.
export const replyHasWork = (m) => Boolean((["ready", "unknown"].includes(m.reply.phase) && m.reply.text.trim()) || m.files.length > 0);

// The word on the send button of a reply or a new mail.
export const sendWord = (sending, again) => (sending ? "mail.sending" : again ? "mail.send.again" : "mail.send");

// The text of a refused reply: the bridge's own words, or a text key.
export function refusal(r) {
  if (r.reason === "offline") return { key: "mail.reply.offline" };
  if (r.message) return { text: r.message };
  return { key: { empty: "mail.reply.empty", disconnected: "mail.box.off.reply", missingAddress: "mail.reply.missing" }[r.reason] ?? "mail.reply.failed" };
}

// ---------- addresses ----------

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

// The stored recent addresses after a send: its recipients in front, one
// of each address in any case, at most 50.
export function recentAfterSend(sentTo, stored) {
  const seen = new Set();
  return [...sentTo, ...stored].filter((a) => !seen.has(a.toLowerCase()) && seen.add(a.toLowerCase())).slice(0, 50);
}

