// Turns the window did not see to their end by itself: the reconciliation
// that fetches finals whose events never reached the window, turns still
// running on the native side followed again (after a reload, or started by
// the pill), and the pill's turns in the open chat.
import { invoke } from "../../shared/ipc.js";
import { followTurn } from "../../shared/turn.js";
import { uiLog } from "../../ui/native.js";
import { WATCHDOG_MS } from "./turn-rules.js";
import { chat, chatKey, isHttp, sameChat, screen } from "./current.js";
import { attachBubble, dropBubble } from "./bubble.js";
import { keyOf, promote, register, running, secondsSince, turns, unregister } from "./turns.js";
import { lastNormal, startAwaiting } from "./watchdog.js";
import { syncChat } from "./sync.js";
import { callbacks } from "./turn.js";

const pillTurns = new Map(); // reqId -> {key, address, topic, at, started}

// ---- re-attaching to a turn that runs already ----

// A turn still running on the native side (started before a reload, or by
// the pill) is followed with a bubble of its own. One that shows no event
// within 60 seconds (31 minutes for the pill's) is given up: the chat then
// waits for the reply when its last message is the user's.
const FOLLOW_GIVE_UP_MS = 60000;

export async function followLiveTurn(address, topic, gen) {
  let live;
  try {
    live = await invoke("get_live_stream", { agentId: address, topic });
  } catch {
    return;
  }
  const reqId = live?.reqId;
  if (gen !== chat.gen || !reqId || turns.has(reqId) || running.get(chatKey(address, topic))) return;
  const result = await invoke("chat_turn_result", { reqId }).catch(() => null);
  if (gen !== chat.gen || turns.has(reqId)) return;
  if (result) {
    screen.reload(address, topic);
    return;
  }
  attachTurn(address, topic, reqId, String(live.text ?? ""));
}

// Follows a turn of this chat that this window did not start.
function attachTurn(address, topic, reqId, text = "") {
  const fromPill = pillTurns.has(reqId);
  const turn = {
    reqId, address, topic, mid: null, text, status: "thinking", tool: "", phase: "", saved: true,
    userRawTs: "", startedAt: Date.now(), active: true, follower: false, inserted: false, late: false, done: false,
    release: () => {}, end: () => {}, handle: null, seen: false, attached: true,
  };
  register(turn);
  turn.handle = followTurn(reqId, callbacks(turn));
  attachBubble(turn);
  setTimeout(() => {
    if (turn.done || turn.seen || turns.get(reqId) !== turn) return;
    turn.handle.cancel();
    turn.done = true;
    unregister(turn);
    dropBubble(reqId);
    uiLog("turn", `${chatKey(address, topic)}: ход ${reqId} не подал признаков жизни — слежение снято`);
    const last = sameChat(address, topic) ? lastNormal(chat.list) : null;
    if (last?.role === "user") startAwaiting(address, topic, reqId);
    promote(chatKey(address, topic));
  }, fromPill ? WATCHDOG_MS : FOLLOW_GIVE_UP_MS);
}

// ---- reconciliation ----

// Asks the native side for the finals of every turn still followed: an
// event may not have reached the window. Each turn takes only its first.
let ticks = 0;
let reconciling = false;

export async function reconcileTurns() {
  if (reconciling) return;
  reconciling = true;
  try {
    const list = [...turns.values()].filter((t) => !t.done && t.handle);
    ticks += 1;
    if (list.length && ticks % 7 === 0) {
      uiLog("live", `тик сверки: ${list.length} ход(а), ключи: ${[...new Set(list.map(keyOf))].join(", ")}`);
    }
    for (const t of list) {
      let res;
      try {
        res = await invoke("chat_turn_result", { reqId: t.reqId });
      } catch {
        continue;
      }
      if (t.done || t.handle.finished) continue;
      if (res && res.reqId === t.reqId) {
        uiLog("turn", `${keyOf(t)}: финал хода забран у хоста — событие до окна не дошло (reqId ${t.reqId}, через ${secondsSince(t.startedAt)} с после отправки)`);
        t.handle.deliver(res);
      } else if (!res && Date.now() - t.startedAt > 120000) {
        uiLog("live", `reconcile ${keyOf(t)}: ход ещё идёт у хоста (reqId ${t.reqId}, ждём ${secondsSince(t.startedAt)} с)`);
      }
    }
    // A turn the pill started in the open chat shows up through the history.
    const key = chatKey(chat.address, chat.topic);
    if (chat.address && !running.get(key)) {
      const pill = [...pillTurns.values()].some((p) => p.key === key);
      if (pill) screen.reload(chat.address, chat.topic);
      else if (isHttp(chat.address) && await syncChat(chat.address, chat.topic) && !running.get(key)) screen.reload(chat.address, chat.topic);
    }
  } finally {
    reconciling = false;
  }
}

// ---- turns the pill started ----

const PILL_MEMORY_MS = 31 * 60 * 1000;

export function pillTurn(p) {
  const reqId = String(p?.reqId ?? "");
  if (!reqId || !p.agentId) return;
  const topic = p.topic ?? null;
  const key = chatKey(p.agentId, topic);
  pillTurns.set(reqId, { key, address: p.agentId, topic, at: Date.now(), started: false });
  uiLog("turn", `ход из пилюли: ${key} (reqId ${reqId})`);
  setTimeout(() => pillTurns.delete(reqId), PILL_MEMORY_MS);
  if (sameChat(p.agentId, topic) && !running.get(key) && !turns.has(reqId)) attachTurn(p.agentId, topic, reqId);
}

// The pill's turn was stored or is working.
export function pillTurnSeen(reqId) {
  const p = pillTurns.get(reqId);
  if (p) p.started = true;
}

// The pill's turn is done: forgotten, and the open chat reloaded when it
// was that turn's and runs nothing of its own.
export function pillTurnDone(reqId) {
  const p = pillTurns.get(reqId);
  if (!p) return;
  pillTurns.delete(reqId);
  if (sameChat(p.address, p.topic) && !running.get(p.key)) screen.reload(p.address, p.topic);
}
