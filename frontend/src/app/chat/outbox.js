// The outbox: the user's messages that have not reached the agent yet, kept
// per account across restarts and network loss, with the timer that has
// them looked at again every 25 seconds while any waits; and the
// per-account memory of messages whose fate is unknown or whose files
// failed. The pass over the waiting messages (send.js) is handed to the
// timer when sending is wired.
import { durableGet, durableSet } from "../../ui/prefs.js";
import { accountStoreKey, storage } from "../../ui/storage.js";
import { addKey, cleanOutbox, removeKey } from "./outbox-rules.js";
import { messageKey } from "./mark-rules.js";
import { account } from "../state.js";

const outboxKey = () => accountStoreKey("novra.outbox", account());
export const readOutbox = () => cleanOutbox(durableGet(outboxKey(), []));
// While unfailed entries remain, a flush comes at least every 25 seconds.
export function writeOutbox(list) {
  durableSet(outboxKey(), list);
  if (!flushTimer && list.some((e) => !e.failed)) flushTimer = setTimeout(() => flush(), FLUSH_EVERY_MS);
}
// Mids on their way from this window (queued or being sent).
export const inFlight = new Set();

export function changeEntry(mid, change) {
  if (!mid) return;
  const next = [];
  for (const e of readOutbox()) {
    if (e.mid !== mid) next.push(e);
    else {
      const v = change(e);
      if (v) next.push(v);
    }
  }
  writeOutbox(next);
}

// A message whose turn failed before the native side stored it: its entry
// is marked failed, or made so when another window sent it (the pill), so
// that the chat shows it as not delivered, with a retry, after a restart
// too.
export function failEntry(entry) {
  if (!entry?.mid) return;
  const list = readOutbox();
  if (list.some((e) => e.mid === entry.mid)) changeEntry(entry.mid, (e) => ({ ...e, failed: true }));
  else writeOutbox([...list, { ...entry, failed: true }]);
}

export const unsureStoreKey = () => accountStoreKey("novra.unsure", account());
export const failStoreKey = () => accountStoreKey("novra.filefails", account());
export const readKeys = (k) => storage.getJson(k(), {}) ?? {};

export function noteKey(storeKey, key, msgKey) {
  storage.setJson(storeKey(), addKey(readKeys(storeKey), key, msgKey));
}

export function forgetKeys(key, m) {
  const keys = messageKeys(m);
  for (const sk of [unsureStoreKey, failStoreKey]) {
    let store = readKeys(sk);
    for (const k of keys) store = removeKey(store, key, k);
    storage.setJson(sk(), store);
  }
}

// Every key a message may be remembered by: its mid, its text with all its
// file names, and its text with the first (files sent one by one).
export function messageKeys(m) {
  const names = (m.attachments ?? []).map((a) => String(a?.name ?? ""));
  const keys = new Set([messageKey(m)]);
  if (m.mid) keys.add(m.mid);
  if (names.length) keys.add(JSON.stringify([String(m.text ?? ""), names[0]]));
  return [...keys];
}

// ---- the flush's timer ----

let flush = () => {};
let flushTimer = null;
const FLUSH_EVERY_MS = 25000;

// The pass over the waiting messages that the timer starts.
export function setFlush(fn) {
  flush = fn;
}

export function scheduleFlush(ms = FLUSH_EVERY_MS) {
  clearTimeout(flushTimer);
  flushTimer = null;
  if (readOutbox().some((e) => !e.failed)) flushTimer = setTimeout(() => flush(), ms);
}
