// The watchdog of a text turn and the wait for late replies: a turn with no
// final after a while lets its chat go on, awaited when its question was
// stored and failed otherwise; an awaited chat shows a working bubble and
// looks at its stored history every 5 seconds until the reply is there.
import { invoke } from "../../shared/ipc.js";
import { currentLang, tr } from "../../ui/i18n.js";
import { uiLog } from "../../ui/native.js";
import { notifyProgressDone } from "../../ui/notify.js";
import { AWAIT_GIVE_UP_MS, WATCHDOG_MS, watchdogText } from "./turn-rules.js";
import { isNotice, nowHm } from "./render.js";
import { hooks, splitAddress } from "../state.js";
import { chatKey, isHttp, sameChat, screen } from "./current.js";
import { attachBubble, awaitBubble, dropBubble } from "./bubble.js";
import { awaiting, followers, keyOf, promote, running } from "./turns.js";
import { changeEntry, inFlight } from "./outbox.js";
import { drawMarks } from "./marks.js";
import { syncChat } from "./sync.js";

// ---- the watchdog ----

export function armWatchdog(turn) {
  clearTimeout(turn.watchdog);
  turn.watchdog = setTimeout(() => watchdogFired(turn), WATCHDOG_MS);
}

function watchdogFired(turn) {
  if (turn.done || turn.late) return;
  const key = keyOf(turn);
  uiLog("turn", `${key}: сторож очереди сработал через ${Math.round(WATCHDOG_MS / 60000)} мин (reqId ${turn.reqId}, мост записал вопрос: ${turn.saved ? "да" : "нет"})`);
  const wasRunning = running.get(key) === turn;
  turn.late = true;
  // The final may still come: the turn stays known (and reconciled) but
  // lets the chat's queue and its followers go on.
  if (running.get(key) === turn) running.delete(key);
  followers.set(key, (followers.get(key) ?? []).filter((t) => t !== turn));
  if (!followers.get(key).length) followers.delete(key);
  dropBubble(turn.reqId);
  notifyProgressDone(splitAddress(turn.address).agentId);
  if (turn.saved) {
    startAwaiting(turn.address, turn.topic, turn.reqId, turn.startedAt);
  } else {
    changeEntry(turn.mid, (e) => ({ ...e, failed: true }));
    if (sameChat(turn.address, turn.topic)) {
      screen.append({ role: "agent", kind: "error", text: "⚠️ " + watchdogText(navigator.onLine !== false, currentLang()), ts: nowHm(), local: true });
    }
  }
  inFlight.delete(turn.mid);
  turn.end();
  if (wasRunning) promote(key);
  drawMarks();
}

// ---- late replies ----

// Chats whose turn ended without its answer: a working bubble, and every 5
// seconds a look at the stored history until the reply is there.
let awaitTimer = null;

export function startAwaiting(address, topic, reqId, sentAt = Date.now()) {
  const key = chatKey(address, topic);
  if (!awaiting.has(key)) awaiting.set(key, { address, topic, since: Date.now(), sentAt, reqId });
  if (sameChat(address, topic) && !running.get(key)) attachBubble(awaitBubble(awaiting.get(key)));
  if (isHttp(address) && sameChat(address, topic)) hooks.resubscribeLive();
  if (!awaitTimer) awaitTimer = setInterval(awaitTick, 5000);
}

export function endAwaiting(key) {
  const a = awaiting.get(key);
  if (!a) return;
  awaiting.delete(key);
  dropBubble(awaitBubble(a).reqId);
  if (!awaiting.size) {
    clearInterval(awaitTimer);
    awaitTimer = null;
  }
}

// The last message that is not a notice: the user's question or a reply.
export const lastNormal = (list) => [...list].reverse()
  .find((m) => (m.role === "user" || !isNotice(m)) && (String(m.text ?? "").trim() || m.attachments?.length));

async function awaitTick() {
  for (const [key, a] of [...awaiting]) {
    if (Date.now() - a.since > AWAIT_GIVE_UP_MS) {
      endAwaiting(key);
      uiLog("turn", `${key}: ответа так и не было — ожидание снято`);
      if (sameChat(a.address, a.topic)) screen.append({ role: "agent", kind: "error", text: "⚠️ " + tr("msg.noreply"), ts: nowHm(), local: true });
      continue;
    }
    await syncChat(a.address, a.topic);
    let list;
    try {
      list = await invoke("get_history", { agentId: a.address, topic: a.topic ?? null });
    } catch {
      continue;
    }
    if (awaiting.get(key) !== a) continue;
    const last = lastNormal(Array.isArray(list) ? list : []);
    if (last && last.role !== "user") {
      endAwaiting(key);
      uiLog("turn", `${key}: догон закрыт по истории, лента перечитана`);
      if (sameChat(a.address, a.topic)) screen.reload(a.address, a.topic);
    }
  }
}
