// The outbox and its flush: the user's messages that have not reached the
// agent yet, kept per account across restarts and network loss, looked at
// again on start, on focus, when the network or the bridge comes back and
// every 25 seconds; and the per-account memory of messages whose fate is
// unknown or whose files failed.
import { invoke } from "../../shared/ipc.js";
import { showToast } from "../../ui/feedback.js";
import { tr } from "../../ui/i18n.js";
import { uiLog } from "../../ui/native.js";
import { durableGet, durableSet } from "../../ui/prefs.js";
import { accountStoreKey, storage } from "../../ui/storage.js";
import { addKey, afterUnsure, cleanOutbox, flushAction, foundInHistory, removeKey, unsureKey } from "./outbox-rules.js";
import { messageKey } from "./mark-rules.js";
import { account } from "../state.js";
import { chatKey } from "./view.js";
import { drawMarks, enqueue } from "./send.js";

const outboxKey = () => accountStoreKey("novra.outbox", account());
export const readOutbox = () => cleanOutbox(durableGet(outboxKey(), []));
// While unfailed entries remain, a flush comes at least every 25 seconds.
export function writeOutbox(list) {
  durableSet(outboxKey(), list);
  if (!flushTimer && list.some((e) => !e.failed)) flushTimer = setTimeout(flushOutbox, FLUSH_EVERY_MS);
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

// ---- the outbox flush ----

let flushing = false;
let flushAgain = false;
let flushTimer = null;
const FLUSH_EVERY_MS = 25000;

export function scheduleFlush(ms = FLUSH_EVERY_MS) {
  clearTimeout(flushTimer);
  flushTimer = null;
  if (readOutbox().some((e) => !e.failed)) flushTimer = setTimeout(flushOutbox, ms);
}

// One pass over the waiting messages: each is found delivered, marked
// unsure, left to wait, expired, or sent again.
export async function flushOutbox() {
  if (flushing) {
    flushAgain = true;
    return;
  }
  if (navigator.onLine === false) {
    scheduleFlush();
    return;
  }
  flushing = true;
  try {
    const histories = new Map();
    for (const e of readOutbox()) {
      if (e.failed || inFlight.has(e.mid)) continue;
      const key = chatKey(e.agentId, e.topic ?? null);
      if (!histories.has(key)) {
        histories.set(key, await invoke("get_history", { agentId: e.agentId, topic: e.topic ?? null }).then((l) => (Array.isArray(l) ? l : []), () => []));
      }
      // The entry may have moved on while the history was read.
      const cur = readOutbox().find((x) => x.mid === e.mid);
      if (!cur || cur.failed || inFlight.has(cur.mid)) continue;
      const action = flushAction(cur, { inHistory: foundInHistory(cur, histories.get(key)) });
      if (action === "delivered") {
        uiLog("turn", `${key}: очередь: сообщение уже в истории (mid ${cur.mid})`);
        changeEntry(cur.mid, () => null);
      } else if (action === "unsure") {
        uiLog("turn", `${key}: очередь: не знаем, дошло ли сообщение (mid ${cur.mid})`);
        noteKey(unsureStoreKey, key, unsureKey(cur));
        changeEntry(cur.mid, afterUnsure);
      } else if (action === "expire") {
        uiLog("turn", `${key}: очередь: сообщение пролежало больше суток и не отправлено (mid ${cur.mid})`);
        changeEntry(cur.mid, (x) => ({ ...x, failed: true }));
        showToast(tr("net.expired"));
      } else if (action === "send") {
        uiLog("turn", `${key}: очередь: отправляю снова (mid ${cur.mid}, попытка ${Number(cur.tries ?? 0) + 1})`);
        enqueue(cur);
      }
    }
  } finally {
    flushing = false;
    drawMarks();
    scheduleFlush();
    if (flushAgain) {
      flushAgain = false;
      flushOutbox();
    }
  }
}

