// Turns the window did not see to their end by itself: the reconciliation
// that fetches finals whose events never reached the window, turns still
// running on the native side followed again (after a reload, or started by
// the pill), and the pill's turns in the open chat.
import { invoke } from "../../shared/ipc.js";
import { followTurn } from "../../shared/turn.js";
import { uiLog } from "../../ui/native.js";
import { WATCHDOG_MS, readFinal } from "./turn-rules.js";
import { nowHm } from "./render.js";
import { chat, chatKey, isHttp, sameChat, screen } from "./current.js";
import { attachBubble, dropBubble } from "./bubble.js";
import { confirmableFor, keyOf, promote, register, running, secondsSince, turns, unregister } from "./turns.js";
import { changeEntry, failEntry, forgetKeys, noteKey, readOutbox, unsureStoreKey } from "./outbox.js";
import { drawMarks } from "./marks.js";
import { lastNormal, startAwaiting } from "./watchdog.js";
import { syncChat } from "./sync.js";
import { callbacks } from "./turn.js";
import { notePreview } from "./turn-end.js";

// reqId -> {key, address, topic, mid, text, at, started, saved, done, handle}
const pillTurns = new Map();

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
    // The pill's turns are followed whichever chat is open: a final whose
    // event was lost is fetched for them too.
    for (const p of [...pillTurns.values()]) {
      if (p.done || !p.handle) continue;
      const res = await invoke("chat_turn_result", { reqId: p.reqId }).catch(() => null);
      if (!p.done && res && res.reqId === p.reqId) p.handle.deliver(res);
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
//
// The pill hands a turn over once the native side took it, with the
// message's id and text; the turn may have ended already (an assistant that
// refuses at once). This window keeps the message's fate: a failure before
// the native side stored it marks it not delivered, with a retry, in the
// outbox, as a failure of its own would, so that it shows so whichever chat
// is open, and after a restart.

const PILL_MEMORY_MS = 31 * 60 * 1000;

export async function pillTurn(payload) {
  const reqId = String(payload?.reqId ?? "");
  if (!reqId || !payload.agentId || pillTurns.has(reqId)) return;
  const topic = payload.topic ?? null;
  const key = chatKey(payload.agentId, topic);
  const p = {
    reqId, key, address: payload.agentId, topic, mid: String(payload.clientMsgId ?? "") || null, text: String(payload.text ?? ""),
    at: Date.now(), started: false, saved: false, done: false, handle: null,
  };
  pillTurns.set(reqId, p);
  uiLog("turn", `ход из пилюли: ${key} (reqId ${reqId})`);
  setTimeout(() => {
    if (pillTurns.get(reqId) !== p) return;
    pillTurns.delete(reqId);
    p.handle.cancel();
  }, PILL_MEMORY_MS);
  // The same message sent again from the pill: its earlier failure no
  // longer holds.
  if (p.mid && readOutbox().some((e) => e.mid === p.mid && e.failed)) {
    changeEntry(p.mid, () => null);
    forgetKeys(key, { text: p.text, mid: p.mid, attachments: [] });
    drawMarks();
  }
  p.handle = followTurn(reqId, {
    onSaved: () => {
      p.started = true;
      p.saved = true;
    },
    onPhase: () => {
      p.started = true;
    },
    onDone: (fullText, sessionId, isError, attachments, info, dropped) => pillTurnEnded(p, {
      reqId, fullText, sessionId, isError, attachments, dropped,
      userMsgTs: info.userRawTs, msgTs: info.rawTs, inserted: info.inserted, interrupted: info.interrupted,
    }),
  });
  // A final that came before this window heard of the turn is kept by the
  // native side.
  const res = await invoke("chat_turn_result", { reqId }).catch(() => null);
  if (p.done) return;
  if (res && res.reqId === reqId) {
    p.handle.deliver(res);
    return;
  }
  const free = () => !p.done && sameChat(p.address, topic) && !running.get(key) && !turns.has(reqId);
  if (!free()) return;
  // The stored question first: the turn's bubble, and the failure or reply
  // that ends it, stand after it.
  await screen.reload(p.address, topic);
  if (free()) attachTurn(p.address, topic, reqId);
}

// The pill's turn ended: the message's fate kept, the sidebar's line read
// anew, and the open chat given the end (through the turn it follows) or
// reloaded when it was that turn's and runs nothing of its own.
function pillTurnEnded(p, final) {
  p.done = true;
  pillTurns.delete(p.reqId);
  const r = readFinal({ isError: final.isError, dropped: final.dropped, fullText: final.fullText, streamed: "", started: p.started });
  if (p.mid) {
    if (r.kind === "error" && !final.interrupted) {
      if (p.saved) noteKey(unsureStoreKey, p.key, p.mid);
      else {
        failEntry({ agentId: p.address, text: p.text, ts: nowHm(), topic: p.topic, mid: p.mid, tries: 0, createdAt: p.at,
          dispatched: true, confirmable: confirmableFor(p.address) });
      }
      uiLog("turn", `${p.key}: ход из пилюли не удался (reqId ${p.reqId}, mid ${p.mid})`);
    }
    drawMarks();
  }
  const shown = turns.get(p.reqId);
  if (shown && !shown.done) shown.handle.deliver(final);
  else if (sameChat(p.address, p.topic) && !running.get(p.key)) screen.reload(p.address, p.topic);
  else notePreview(p.address, p.topic);
}
