// Sending from the open chat: a new message into the outbox and its chat's
// queue, a message sent again, the outbox flush that hands waiting messages
// to their queues, stopping a turn, and the wiring of the sending side.
import { invoke } from "../../shared/ipc.js";
import { errorText } from "../../ui/errors.js";
import { showToast } from "../../ui/feedback.js";
import { tr } from "../../ui/i18n.js";
import { uiLog } from "../../ui/native.js";
import { isStopWord } from "./composer-rules.js";
import { afterUnsure, flushAction, foundInHistory, unsureKey } from "./outbox-rules.js";
import { newMid, nowHm } from "./render.js";
import { hooks, provide } from "../state.js";
import { chat, chatKey, messagesEl, screen } from "./current.js";
import { turnsHere } from "./turns.js";
import { attachBubble } from "./bubble.js";
import { changeEntry, forgetKeys, inFlight, noteKey, readOutbox, scheduleFlush, setFlush, unsureStoreKey, writeOutbox } from "./outbox.js";
import { drawMarks, forgetShownMarks } from "./marks.js";
import { enqueue } from "./queue.js";
import { pillTurn, reconcileTurns } from "./reconcile.js";

// ---- sending ----

// Sends a message of the open chat: adds the user's row, keeps it in the
// outbox, and hands it to the chat's queue (a stop word goes at once).
// Gives the message's mid.
export function sendMessage(text, attachments = []) {
  const address = chat.address;
  const topic = chat.topic;
  const files = (Array.isArray(attachments) ? attachments : []).filter(Boolean);
  const body = String(text ?? "");
  if (!address || (!body.trim() && !files.length)) return null;
  const entry = { agentId: address, text: body, ts: nowHm(), topic, mid: newMid(), tries: 0, createdAt: Date.now() };
  if (files.length) entry.attachments = files;
  writeOutbox([...readOutbox(), entry]);
  screen.append({ role: "user", text: body, ts: entry.ts, mid: entry.mid, local: true, attachments: files });
  if (navigator.onLine === false && !files.length) {
    showToast(tr("net.queued"));
    drawMarks();
    scheduleFlush();
    return entry.mid;
  }
  enqueue(entry, !files.length && isStopWord(body));
  return entry.mid;
}

// "Повторить": the message goes again under the same mid; a text-only one
// re-enters the outbox.
export function resendMessage(m) {
  if (!m?.mid || inFlight.has(m.mid)) return;
  const key = chatKey(chat.address, chat.topic);
  forgetKeys(key, m);
  let entry = readOutbox().find((e) => e.mid === m.mid);
  if (entry) {
    changeEntry(entry.mid, (e) => ({ ...e, failed: false, dispatched: false, tries: 0 }));
    entry = { ...entry, failed: false, dispatched: false };
  } else {
    entry = { agentId: chat.address, text: String(m.text ?? ""), ts: m.ts ?? nowHm(), topic: chat.topic, mid: m.mid, tries: 0, createdAt: Date.now() };
    if (m.attachments?.length) entry.attachments = m.attachments;
    else writeOutbox([...readOutbox(), entry]);
  }
  forgetShownMarks();
  enqueue(entry);
}

// ---- the outbox flush ----

// The waiting messages are looked at again on start, on focus, when the
// network or the bridge comes back and every 25 seconds (outbox.js).
let flushing = false;
let flushAgain = false;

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

// ---- stopping ----

export async function stopTurn(address = chat.address, topic = chat.topic) {
  if (!address) return;
  const key = chatKey(address, topic);
  try {
    const r = await invoke("interrupt_agent_turn", { agentId: address, topic: topic ?? null });
    uiLog("turn", `${key}: «Прервать» — ${r?.status ?? ""}`);
    if (r?.message) showToast(String(r.message));
  } catch (err) {
    uiLog("turn", `${key}: «Прервать» — ${errorText(err)}`);
    showToast(tr("turn.stop.unavailable"));
  }
}

// ---- wiring ----

export function wireSend() {
  setFlush(flushOutbox);
  provide("flushOutbox", flushOutbox);
  provide("reconcileTurns", reconcileTurns);
  provide("redrawChatStatuses", drawMarks);
  provide("pillTurn", pillTurn);
  provide("stopTurn", stopTurn);
  provide("loadAccountStores", () => {
    forgetShownMarks();
    if (readOutbox().length) scheduleFlush(2000);
  });
  messagesEl()?.addEventListener("click", (e) => {
    const stop = e.target.closest?.(".turn-stop");
    if (!stop) return;
    e.preventDefault();
    stopTurn(chat.address, chat.topic);
  });
  // The progress bubbles' labels and elapsed times move on by themselves.
  setInterval(() => {
    for (const turn of turnsHere()) attachBubble(turn, false);
  }, 1000);
  setInterval(reconcileTurns, 8000);
  window.addEventListener("focus", () => {
    reconcileTurns();
    flushOutbox();
  });
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") reconcileTurns();
  });
  // "online" and the bridge coming back flush through hooks.flushOutbox.
}
