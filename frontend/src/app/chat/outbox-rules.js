// The outbox: the user's messages that have not reached the agent yet, kept
// per account so they survive a restart or a lost network. Pure rules here;
// outbox.js keeps the store and send.js flushes it.
import { newMid } from "./render.js";

export const MAX_TRIES = 20;
const FAILED_KEPT = 50;
const FAILED_AGE_MS = 7 * 24 * 3600 * 1000;

// Entries as read back: without an agent or a text they are dropped, a
// missing mid gets a new one, and only the 50 newest failed entries younger
// than 7 days are kept.
export function cleanOutbox(entries, now = Date.now()) {
  if (!Array.isArray(entries)) return [];
  const ok = entries
    .filter((e) => e && typeof e.agentId === "string" && e.agentId && typeof e.text === "string")
    .map((e) => (e.mid ? e : { ...e, mid: newMid() }));
  const failed = ok.filter((e) => e.failed && now - Number(e.createdAt ?? 0) < FAILED_AGE_MS)
    .sort((a, b) => Number(b.createdAt ?? 0) - Number(a.createdAt ?? 0)).slice(0, FAILED_KEPT);
  const keep = new Set(failed);
  return ok.filter((e) => !e.failed || keep.has(e));
}

const sameTopic = (a, b) => (a ?? null) === (b ?? null);

// The entries of one chat that the stored history does not hold yet.
export function pendingFor(entries, agentId, topic, history) {
  const mids = new Set(history.map((m) => m.mid).filter(Boolean));
  return entries.filter((e) => e.agentId === agentId && sameTopic(e.topic, topic) && !mids.has(e.mid));
}

export const DAY_MS = 24 * 3600 * 1000;

// Whether the stored history proves that an entry arrived: its mid is there
// with the bridge's time. A local agent's history has no bridge time; there
// the stored mid itself is the proof for a message that was handed over
// (the native side stores the question before the agent starts), and
// calling it unknown would invite a duplicate. A message put back for a
// retry is stored too but never reached its agent: it goes again (the
// native side recognises the stored question by its mid).
export function foundInHistory(entry, history) {
  return history.some((m) => m?.role === "user" && m.mid && m.mid === entry.mid
    && (m.serverTs || m.rawTs || (entry.confirmable === false && entry.dispatched)));
}

// What one flush pass does with one entry, in this order:
//   "delivered"  the history holds it: it leaves the outbox
//   "unsure"     it was handed over and its arrival cannot be proven (files,
//                or an agent whose history does not say): marked unsure
//   "wait"       handed over, provability unknown, younger than 24 hours
//   "expire"     older than 24 hours: failed, with the expiry toast
//   "send"       sent again
export function flushAction(entry, { inHistory, now = Date.now() }) {
  if (inHistory) return "delivered";
  const age = now - Number(entry.createdAt ?? 0);
  if (entry.dispatched) {
    if (entry.attachments?.length || entry.confirmable === false) return "unsure";
    if (entry.confirmable !== true && age < DAY_MS) return "wait";
    if (entry.confirmable !== true) return "unsure";
  }
  return age > DAY_MS ? "expire" : "send";
}

// The unsure key of an entry: its mid, or for files its text with the first
// file name (one by one) or with every name (a batch sent whole).
export function unsureKey(entry) {
  const names = (entry.attachments ?? []).map((a) => String(a?.name ?? ""));
  if (!names.length) return entry.mid;
  return JSON.stringify([String(entry.text ?? ""), ...(entry.whole ? names : names.slice(0, 1))]);
}

// An entry after an unsure verdict: files sent one by one leave only the
// first; the rest wait to be sent, without the text that went with it.
export function afterUnsure(entry) {
  const files = entry.attachments ?? [];
  if (entry.whole || files.length <= 1) return null;
  return { ...entry, text: "", attachments: files.slice(1), dispatched: false };
}

// Keeps the last 20 message keys per chat in the unsure and file-failure
// stores.
export const KEYS_PER_CHAT = 20;
export function addKey(store, chat, key) {
  const list = (Array.isArray(store?.[chat]) ? store[chat] : []).filter((k) => k !== key);
  list.push(key);
  return { ...(store ?? {}), [chat]: list.slice(-KEYS_PER_CHAT) };
}

export function removeKey(store, chat, key) {
  const list = Array.isArray(store?.[chat]) ? store[chat] : [];
  if (!list.includes(key)) return store ?? {};
  const next = { ...store, [chat]: list.filter((k) => k !== key) };
  if (!next[chat].length) delete next[chat];
  return next;
}
