// Sending: the per-chat queue of the user's messages, the streamed turns
// with their progress bubbles, followers started during a running turn, the
// watchdog and the wait for late replies, the reconciliation that fetches
// finals the window missed, stopping a turn, file sends, the outbox that
// survives restarts and network loss, and the delivery marks.
import { invoke, listen } from "../../shared/ipc.js";
import { followTurn, newReqId, streamTurn } from "../../shared/turn.js";
import { html, setHtml } from "../../ui/dom.js";
import { errorClass, errorLine, errorText, userErrorText, worthRetry } from "../../ui/errors.js";
import { showToast } from "../../ui/feedback.js";
import { currentLang, tr } from "../../ui/i18n.js";
import { uiLog } from "../../ui/native.js";
import { notifyMessage, notifyProgress, notifyProgressDone, playSoundBytes } from "../../ui/notify.js";
import { elapsedText, isStopWord, progressLabel } from "./composer-rules.js";
import { MAX_TRIES } from "./outbox-rules.js";
import { changeEntry, failStoreKey, flushOutbox, forgetKeys, inFlight, messageKeys, noteKey, readKeys, readOutbox, scheduleFlush, unsureStoreKey, writeOutbox } from "./outbox.js";
import { MARKS, deliveryMark, markMayReplace, messageKey } from "./mark-rules.js";
import { AWAIT_GIVE_UP_MS, WATCHDOG_MS, finalWord, readFinal, speakableText, watchdogText } from "./turn-rules.js";
import { isNotice, newMid, nowHm } from "./render.js";
import { StreamView } from "./stream-view.js";
import { syncChatHistory } from "./bridge.js";
import { agentById, hooks, isZura, kindOf, splitAddress, state } from "../state.js";
import { markBridgeDown, drawBanner } from "../network.js";
import { avatarHtml, markChatRead } from "../sidebar.js";
import { agentName, appendMessageRow, chat, chatKey, loadChat, messagesEl, sameChat, scrollToEnd, view } from "./view.js";

export { newReqId, readOutbox, flushOutbox };

// ---- turn registry ----

// Every turn this window follows, by request id: the running turn of each
// chat, its followers, turns re-attached after a reload, and turns whose
// watchdog fired but whose final may still come.
export const turns = new Map();
const running = new Map();   // chat key -> the turn with the bubble
const followers = new Map(); // chat key -> turns started while it ran
const awaiting = new Map();  // chat key -> {address, topic, since, reqId}
const pillTurns = new Map(); // reqId -> {key, address, topic, at, started}
const sessions = new Map();  // chat key -> the session id of the last turn

const keyOf = (t) => chatKey(t.address, t.topic);
const secondsSince = (ms) => Math.round((Date.now() - ms) / 1000);
const agentOf = (address) => agentById(splitAddress(address).agentId);
const isHttp = (address) => kindOf(agentOf(address)) === "http";

// What the open chat draws a bubble for: its running turn, or the wait for
// a late reply.
export function turnsHere() {
  const out = [];
  const key = chatKey(chat.address, chat.topic);
  const t = running.get(key);
  if (t && sameChat(t.address, t.topic)) out.push(t);
  const a = awaiting.get(key);
  if (a && !t && sameChat(a.address, a.topic)) out.push(awaitBubble(a));
  return out;
}

function register(turn) {
  const key = keyOf(turn);
  turns.set(turn.reqId, turn);
  const cur = running.get(key);
  if (cur && cur !== turn) {
    turn.follower = true;
    followers.set(key, [...(followers.get(key) ?? []), turn]);
  } else {
    running.set(key, turn);
  }
}

function unregister(turn) {
  const key = keyOf(turn);
  turns.delete(turn.reqId);
  if (running.get(key) === turn) running.delete(key);
  const f = (followers.get(key) ?? []).filter((x) => x !== turn);
  if (f.length) followers.set(key, f);
  else followers.delete(key);
}

// A follower that showed activity takes the place of a running turn that
// ended, with the bubble of what it did so far.
function promote(key) {
  if (running.get(key)) return;
  const f = followers.get(key) ?? [];
  const next = f.find((t) => t.active);
  if (!next) return;
  followers.set(key, f.filter((t) => t !== next));
  if (!followers.get(key).length) followers.delete(key);
  next.follower = false;
  running.set(key, next);
  if (sameChat(next.address, next.topic)) attachBubble(next);
}

// Delivery of an "http" agent's messages can be proven from its history;
// of other kinds it cannot, as long as the agent list is known at all.
function confirmableFor(address) {
  const agent = agentOf(address);
  if (agent) return kindOf(agent) === "http";
  return state.agents.length ? false : undefined;
}

// ---- delivery marks ----

const shownMarks = new Map(); // message identity -> the mark shown

export function drawMarks() {
  const el = messagesEl();
  if (!el) return;
  const key = chatKey(chat.address, chat.topic);
  const outbox = new Map(readOutbox().map((e) => [e.mid, e]));
  const unsure = new Set(readKeys(unsureStoreKey)[key] ?? []);
  const fails = new Set(readKeys(failStoreKey)[key] ?? []);
  const run = running.get(key);
  const inserted = new Set((followers.get(key) ?? []).filter((t) => t.inserted).map((t) => t.mid));
  // A running turn the native side put into a turn this window did not know
  // of (one the pill started) shows as taken in too.
  if (run?.inserted && run.mid) inserted.add(run.mid);
  const queued = new Set(queueOf(key).items.map((e) => e.mid));
  let lastReply = -1;
  chat.list.forEach((m, i) => {
    if (m.role !== "user" && !isNotice(m) && String(m.text ?? "").trim()) lastReply = i;
  });
  let lastUser = -1;
  chat.list.forEach((m, i) => {
    if (m.role === "user" && i > lastReply) lastUser = i;
  });
  for (const row of el.querySelectorAll(".msg-row.user")) {
    const i = Number(row.dataset.msgIdx);
    const m = chat.list[i];
    const slot = row.querySelector(".msg-status");
    if (!m || !slot) continue;
    const keys = messageKeys(m);
    const entry = m.mid ? outbox.get(m.mid) ?? null : null;
    const next = deliveryMark({
      entry,
      inFlight: Boolean(m.mid && inFlight.has(m.mid)),
      fileFailed: keys.some((k) => fails.has(k)),
      repliedAfter: i < lastReply,
      unsure: keys.some((k) => unsure.has(k)),
      running: Boolean(run && m.mid && run.mid === m.mid && !run.text && !run.inserted),
      inserted: Boolean(m.mid && inserted.has(m.mid)),
      queued: Boolean(m.mid && queued.has(m.mid)),
      beforeLastReply: i < lastReply,
      lastAfterReply: i === lastUser,
      ts: m.ts,
      serverTs: m.serverTs,
      rawTs: m.rawTs,
    });
    const id = row.dataset.messageId || `i:${i}`;
    const shown = shownMarks.get(id);
    const mark = markMayReplace(shown, next) ? next : shown;
    shownMarks.set(id, mark);
    const look = MARKS[mark];
    const retry = look.retry ? html` · <a href="#" class="msg-resend" data-act="resend">${tr("msg.resend")}</a>` : "";
    row.dataset.mark = mark;
    setHtml(slot, html`<span class="${look.accent ? "mark-accent" : ""}" title="${tr(look.key)}">${look.icon} ${tr(look.key)}</span>${retry}`);
  }
}

// ---- the progress bubble ----

// The bubble's status line: what the agent is doing and for how long, and
// for an "http" agent the link that stops it.
function statusHtml(turn) {
  const elapsedMs = Date.now() - turn.startedAt;
  const key = turn.text ? "gen.writing" : progressLabel({ phase: turn.phase, status: turn.status, elapsedMs });
  const label = tr(key, { name: agentName(turn.address) });
  const time = elapsedText(elapsedMs, (sec) => tr("gen.elapsed.s", { s: sec }));
  const stop = isHttp(turn.address) && !turn.awaiting
    ? html` <a href="#" class="turn-stop" data-act="stop-turn" title="${tr("turn.stop.title")}">${tr("turn.stop")}</a>`
    : "";
  return html`<span class="typing"><i></i><i></i><i></i></span> <span class="turn-label">${label}</span> <span class="turn-elapsed muted">${time}</span>${stop}`;
}

// Draws a turn's bubble (made when missing). The streamed text goes through
// a StreamView, which redraws only its growing end once per frame.
export function attachBubble(turn, follow = true) {
  const el = messagesEl();
  if (!el || !sameChat(turn.address, turn.topic)) return;
  let row = el.querySelector(`.msg-row.streaming[data-req="${CSS.escape(turn.reqId)}"]`);
  if (!row) {
    el.querySelector(".chat-empty")?.remove();
    const tmp = document.createElement("div");
    const name = agentName(turn.address);
    setHtml(tmp, html`<div class="msg-row agent streaming fresh" data-req="${turn.reqId}"><div class="msg-head">${avatarHtml(bubbleAgent(turn.address, name), "avatar pulse")}<span class="msg-author">${name}</span></div><div class="bubble agent-bubble"><p class="turn-status"></p><div class="stream-body"></div></div></div>`);
    row = tmp.firstChild;
    el.appendChild(row);
  }
  drawBubbleText(row, turn);
  if (follow && view.follow) scrollToEnd();
}

// Whose picture the bubble shows: the sub-agent's, else the agent's.
function bubbleAgent(address, name) {
  const { agentId, subId } = splitAddress(address);
  const agent = agentById(agentId);
  const sub = subId ? (agent?.subagents ?? agent?.subAgents ?? []).find((s) => s?.id === subId) : null;
  return (subId ? sub : agent) ?? { id: agentId, name };
}

function drawBubbleText(row, turn) {
  const status = statusHtml(turn);
  if (String(status) !== turn.drawnStatus) {
    setHtml(row.querySelector(".turn-status"), status);
    turn.drawnStatus = String(status);
  }
  const body = row.querySelector(".stream-body");
  if (turn.view?.el !== body) {
    turn.view = new StreamView(body, { onDraw: () => view.follow && scrollToEnd() });
    turn.drawnStatus = "";
  }
  turn.view.set(turn.text);
}

// The bubble of a turn whose streamed text is its whole answer, finished
// drawing and no longer a turn's: it can stand for the answer's message row
// (a long answer drawn again costs tens of milliseconds). Null otherwise.
function streamedRow(turn, text) {
  const row = messagesEl()?.querySelector(`.msg-row.streaming[data-req="${CSS.escape(turn.reqId)}"]`);
  if (!row || !turn.view || turn.view.el !== row.querySelector(".stream-body") || turn.view.text !== text) return null;
  turn.view.draw();
  row.querySelector(".turn-status")?.remove();
  row.classList.remove("streaming");
  delete row.dataset.req;
  return row;
}

function dropBubble(reqId) {
  messagesEl()?.querySelector(`.msg-row.streaming[data-req="${CSS.escape(reqId)}"]`)?.remove();
}

const awaitBubble = (a) => (a.bubble ??= {
  reqId: `await:${chatKey(a.address, a.topic)}`, address: a.address, topic: a.topic, text: "", status: "thinking",
  tool: "", phase: "working", startedAt: a.sentAt ?? a.since, awaiting: true,
});

// ---- the chat queue ----

// One runner per chat: text messages start once the previous one was stored
// by the native side or has finished; a message with files waits for every
// send of the chat and lets nothing start until it is done.
const queues = new Map();

function queueOf(key) {
  if (!queues.has(key)) queues.set(key, { items: [], pumping: false, active: new Set() });
  return queues.get(key);
}

export function enqueue(entry, atOnce = false) {
  const key = chatKey(entry.agentId, entry.topic ?? null);
  inFlight.add(entry.mid);
  if (atOnce) {
    const q = queueOf(key);
    const run = startSend(entry);
    q.active.add(run.done);
    run.done.finally(() => q.active.delete(run.done));
    return;
  }
  queueOf(key).items.push(entry);
  drawMarks();
  pump(key);
}

async function pump(key) {
  const q = queueOf(key);
  if (q.pumping) return;
  q.pumping = true;
  try {
    while (q.items.length) {
      const entry = q.items[0];
      const files = entry.attachments?.length > 0;
      if (files) while (q.active.size) await Promise.allSettled([...q.active]);
      q.items.shift();
      const run = startSend(entry);
      q.active.add(run.done);
      run.done.finally(() => q.active.delete(run.done));
      await (files ? run.done : run.started);
    }
  } finally {
    q.pumping = false;
  }
}

function startSend(entry) {
  if (entry.attachments?.length) {
    const done = sendFiles(entry);
    return { started: done, done };
  }
  return runTurn(entry);
}

// ---- one text turn ----

function runTurn(entry) {
  const address = entry.agentId;
  const topic = entry.topic ?? null;
  const key = chatKey(address, topic);
  let opened;
  const started = new Promise((ok) => (opened = ok));
  let ended;
  const done = new Promise((ok) => (ended = ok));
  const turn = {
    reqId: "", address, topic, mid: entry.mid, text: "", status: "thinking", tool: "", phase: "",
    saved: false, userRawTs: "", startedAt: Date.now(), active: false, follower: false, inserted: false, late: false,
    done: false, release: () => { opened(); }, end: () => { opened(); ended(); }, handle: null,
  };
  changeEntry(entry.mid, (e) => ({ ...e, dispatched: true, confirmable: confirmableFor(address) }));
  forgetKeys(key, { text: entry.text, mid: entry.mid, attachments: [] });
  // The call itself starts on the next tick: the turn is registered first.
  turn.handle = streamTurn({
    agentId: address, text: entry.text, session: sessions.get(key) ?? null, topic, attachments: [], clientMsgId: entry.mid,
  }, callbacks(turn));
  turn.reqId = turn.handle.reqId;
  register(turn);
  drawMarks();
  if (!turn.follower) attachBubble(turn);
  armWatchdog(turn);
  return { started, done };
}

function callbacks(turn) {
  // Pieces scroll with the frame that draws them, not one by one.
  const redraw = (follow = true) => {
    if (!turn.follower && !turn.late && running.get(keyOf(turn)) === turn) attachBubble(turn, follow);
  };
  const activity = () => {
    turn.active = true;
    if (turn.follower) promote(keyOf(turn));
  };
  return {
    onStatus(status, tool) {
      turn.status = status;
      turn.tool = tool;
      turn.seen = true;
      // The status names the notification's text as a phase would
      // ("composing" and "writing" alike); an unknown one gets the default.
      if (!turn.follower) notifyProgress(splitAddress(turn.address).agentId, status || "thinking");
      redraw();
    },
    onPhase(phase, tool) {
      turn.phase = phase;
      turn.tool = tool;
      turn.seen = true;
      activity();
      if (!turn.follower) notifyProgress(splitAddress(turn.address).agentId, phase);
      redraw();
    },
    onReset() {
      turn.text = "";
      turn.seen = true;
      redraw();
    },
    onSaved(ts) {
      turn.saved = true;
      turn.seen = true;
      turn.userRawTs = ts || turn.userRawTs;
      stampUserRow(turn.mid, ts);
      // The user just wrote there: what came before counts as read.
      markChatRead(splitAddress(turn.address).agentId, turn.topic);
      turn.release();
      drawMarks();
    },
    onInserted() {
      turn.inserted = true;
      turn.seen = true;
      drawMarks();
    },
    onDelta(piece) {
      turn.text += piece;
      turn.seen = true;
      activity();
      redraw(false);
    },
    onDone(fullText, sessionId, isError, attachments, info, dropped) {
      finishTurn(turn, { fullText, sessionId, isError, attachments, info, dropped });
    },
  };
}

// The user's row gets the bridge's time of the stored question.
function stampUserRow(mid, ts) {
  if (!mid || !ts) return;
  const m = chat.list.find((x) => x.role === "user" && x.mid === mid);
  if (m && !m.rawTs) m.rawTs = ts;
}

// ---- the watchdog and late replies ----

function armWatchdog(turn) {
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
      appendMessageRow({ role: "agent", kind: "error", text: "⚠️ " + watchdogText(navigator.onLine !== false, currentLang()), ts: nowHm(), local: true });
    }
  }
  inFlight.delete(turn.mid);
  turn.end();
  if (wasRunning) promote(key);
  drawMarks();
}

// Chats whose turn ended without its answer: a working bubble, and every 5
// seconds a look at the stored history until the reply is there.
let awaitTimer = null;

function startAwaiting(address, topic, reqId, sentAt = Date.now()) {
  const key = chatKey(address, topic);
  if (!awaiting.has(key)) awaiting.set(key, { address, topic, since: Date.now(), sentAt, reqId });
  if (sameChat(address, topic) && !running.get(key)) attachBubble(awaitBubble(awaiting.get(key)));
  if (isHttp(address) && sameChat(address, topic)) hooks.resubscribeLive?.();
  if (!awaitTimer) awaitTimer = setInterval(awaitTick, 5000);
}

function endAwaiting(key) {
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
const lastNormal = (list) => [...list].reverse()
  .find((m) => (m.role === "user" || !isNotice(m)) && (String(m.text ?? "").trim() || m.attachments?.length));

async function syncChat(address, topic) {
  if (!isHttp(address)) return false;
  try {
    return Boolean(await syncChatHistory(address, topic));
  } catch {
    return false;
  }
}

async function awaitTick() {
  for (const [key, a] of [...awaiting]) {
    if (Date.now() - a.since > AWAIT_GIVE_UP_MS) {
      endAwaiting(key);
      uiLog("turn", `${key}: ответа так и не было — ожидание снято`);
      if (sameChat(a.address, a.topic)) appendMessageRow({ role: "agent", kind: "error", text: "⚠️ " + tr("msg.noreply"), ts: nowHm(), local: true });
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
      if (sameChat(a.address, a.topic)) loadChat(a.address, a.topic, true);
    }
  }
}

// ---- the end of a turn ----

function finishTurn(turn, f) {
  if (turn.done) return;
  turn.done = true;
  clearTimeout(turn.watchdog);
  const key = keyOf(turn);
  const { agentId } = splitAddress(turn.address);
  const r = readFinal({ isError: f.isError, dropped: f.dropped, fullText: f.fullText, streamed: turn.text, started: turn.active || turn.saved });
  const word = finalWord({ kind: r.kind, inserted: f.info.inserted, interrupted: f.info.interrupted });
  if (turn.late) {
    uiLog("turn", `${key}: финал хода пришёл после сторожа (reqId ${turn.reqId}, ${word})`);
    endAwaiting(key);
  }
  if (f.sessionId) sessions.set(key, f.sessionId);
  if (f.info.userRawTs) {
    turn.saved = true;
    stampUserRow(turn.mid, f.info.userRawTs);
  }
  const wasFollower = turn.follower;
  if (wasFollower) uiLog("turn", `${key}: окно приняло финал сообщения, отправленного во время хода (reqId ${turn.reqId}, ${word})`);
  else uiLog("turn", `${key}: окно приняло финал хода (reqId ${turn.reqId}, ${word}, через ${secondsSince(turn.startedAt)} с после отправки)`);

  // The outbox entry: a network failure before anything came back goes to
  // the outbox again; a failure before the native side stored the message
  // stays as not delivered, with a retry; anything else leaves, a failure
  // after the message was stored leaving it of unknown fate (also with a
  // retry). A failed message must not look as if it were in work.
  let kept = false;
  const offline = r.kind === "error" && errorClass(r.text) === "offline";
  if (offline) {
    markBridgeDown();
    if (!turn.text && turn.mid) {
      changeEntry(turn.mid, (e) => (e.tries + 1 > MAX_TRIES ? { ...e, failed: true } : { ...e, tries: e.tries + 1, dispatched: false }));
      kept = true;
    }
  } else if (state.bridgeDown && r.kind !== "pending") {
    state.bridgeDown = false;
    drawBanner();
  }
  if (r.kind === "error" && !kept && !f.info.interrupted && turn.mid) {
    if (turn.saved) noteKey(unsureStoreKey, key, turn.mid);
    else {
      changeEntry(turn.mid, (e) => ({ ...e, failed: true }));
      kept = true;
    }
  }
  if (!kept) changeEntry(turn.mid, () => null);
  inFlight.delete(turn.mid);

  const here = sameChat(turn.address, turn.topic);
  if (!wasFollower && here) {
    const drawn = r.kind === "answer" && !f.info.interrupted && !f.attachments.length ? streamedRow(turn, r.text) : null;
    let reused = false;
    dropBubble(turn.reqId);
    if (f.info.interrupted) {
      if (!interruptShown(turn.mid)) appendMessageRow({ role: "agent", kind: "notice", text: "⏹ " + tr("turn.interrupted"), ts: nowHm(), local: true });
    } else if (r.kind === "error") {
      appendMessageRow({ role: "agent", kind: "error", text: "⚠️ " + sendFailureText(turn.saved, r.text), ts: nowHm(), local: true });
    } else if (r.kind === "answer" && !(f.info.rawTs && chat.list.some((m) => m.rawTs === f.info.rawTs || m.serverTs === f.info.rawTs))) {
      if (r.text.trim() || f.attachments.length) {
        appendMessageRow({ role: "agent", text: r.text, ts: nowHm(), local: true, attachments: f.attachments, rawTs: f.info.rawTs || undefined }, drawn);
        reused = Boolean(drawn);
      }
    }
    if (!reused) drawn?.remove();
    if (view.follow) markChatRead(agentId, turn.topic);
  }
  if (r.kind === "answer" && !wasFollower && (r.text.trim() || f.attachments.length)) {
    notifyMessage(agentId, r.text);
    speak(turn.address, r.text);
  }
  if (f.attachments.length) hooks.reloadFiles?.();

  notifyProgressDone(agentId);
  const remaining = () => (followers.get(key) ?? []).some((t) => t !== turn);
  const syncAfter = wasFollower || f.info.inserted || f.info.interrupted || remaining();
  unregister(turn);
  promote(key);
  // Once the turn is gone, so that the wait's bubble takes its place at once.
  if (r.kind === "pending") startAwaiting(turn.address, turn.topic, turn.reqId, turn.startedAt);
  turn.end();
  drawMarks();
  // The stored history holds both sides with their dates and indexes; a
  // follower's reply shows only through it.
  // After an interrupted or inserted turn the chat is synchronised and
  // reloaded only when that brought something, so the window's own notice
  // stays.
  const reload = () => sameChat(turn.address, turn.topic) && loadChat(turn.address, turn.topic, true);
  const answered = r.kind === "answer" && !f.info.interrupted;
  if (here && (wasFollower || (answered && !running.get(key)))) {
    if (syncAfter) syncChat(turn.address, turn.topic).finally(reload);
    else reload();
  } else if (here && syncAfter) {
    syncChat(turn.address, turn.topic).then((changed) => changed && !running.get(key) && reload());
  }
}

// Whether the history shows a "⏹" reply after the message already.
function interruptShown(mid) {
  const i = chat.list.findIndex((m) => m.role === "user" && m.mid && m.mid === mid);
  if (i < 0) return false;
  return chat.list.slice(i + 1).some((m) => m.role !== "user" && String(m.text ?? "").trimStart().startsWith("⏹"));
}

// A failed send's sentence ("Ошибка" when the failure has no text). The
// renewed-session sentence says the message went through, so it is only
// true when this request stored the message; otherwise the failure is told
// as it is.
function sendFailureText(saved, err) {
  if (!errorText(err).trim()) return tr("msg.error");
  if (!saved && errorClass(err) === "session") return errorLine(err);
  return userErrorText(err);
}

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
    loadChat(address, topic, true);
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
      if (pill) loadChat(chat.address, chat.topic, true);
      else if (isHttp(chat.address) && await syncChat(chat.address, chat.topic) && !running.get(key)) loadChat(chat.address, chat.topic, true);
    }
  } finally {
    reconciling = false;
  }
}

// ---- turns the pill started ----

const PILL_MEMORY_MS = 31 * 60 * 1000;

function pillTurn(p) {
  const reqId = String(p?.reqId ?? "");
  if (!reqId || !p.agentId) return;
  const topic = p.topic ?? null;
  const key = chatKey(p.agentId, topic);
  pillTurns.set(reqId, { key, address: p.agentId, topic, at: Date.now(), started: false });
  uiLog("turn", `ход из пилюли: ${key} (reqId ${reqId})`);
  setTimeout(() => pillTurns.delete(reqId), PILL_MEMORY_MS);
  if (sameChat(p.agentId, topic) && !running.get(key) && !turns.has(reqId)) attachTurn(p.agentId, topic, reqId);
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

// ---- files ----

// A message with files: several at once in one request when the agent
// takes them, else one by one; progress notifications every 3 seconds.
async function sendFiles(entry) {
  const address = entry.agentId;
  const topic = entry.topic ?? null;
  const key = chatKey(address, topic);
  const { agentId } = splitAddress(address);
  const files = entry.attachments;
  const message = { text: entry.text, mid: entry.mid, attachments: files };
  const turn = {
    reqId: `files-${entry.mid}`, address, topic, mid: entry.mid, text: "", status: "thinking", tool: "", phase: "uploading",
    saved: false, startedAt: Date.now(), active: true, follower: false, done: false, release: () => {}, end: () => {}, handle: null, files: true,
  };
  register(turn);
  changeEntry(entry.mid, (e) => ({ ...e, dispatched: true, confirmable: confirmableFor(address) }));
  forgetKeys(key, message);
  drawMarks();
  attachBubble(turn);
  let fileStarted = Date.now();
  const tick = setInterval(() => {
    const phase = Date.now() - fileStarted < 3000 ? "uploading" : "file";
    turn.phase = phase;
    notifyProgress(agentId, phase);
    if (running.get(key) === turn) attachBubble(turn, false);
  }, 3000);
  let reply = null;
  let error = null;
  let oneByOne = files.length < 2 || isZura(agentOf(address));
  if (!oneByOne) {
    changeEntry(entry.mid, (e) => ({ ...e, whole: true }));
    try {
      reply = await invoke("send_files_to_agent", { agentId: address, attachments: files, message: entry.text, topic, clientMsgId: `${entry.mid}#files` });
    } catch (err) {
      if (errorText(err).includes("[files-batch-refused]")) oneByOne = true;
      else error = err;
    }
  }
  if (oneByOne) {
    changeEntry(entry.mid, (e) => ({ ...e, whole: false }));
    for (let i = 0; i < files.length; i++) {
      fileStarted = Date.now();
      turn.phase = "uploading";
      try {
        reply = await invoke("send_file_to_agent", { agentId: address, attachment: files[i], message: i === 0 ? entry.text : "", topic, clientMsgId: `${entry.mid}#${i}` });
      } catch (err) {
        error = err;
        break;
      }
      uiLog("turn", `${key}: файл ${i + 1} из ${files.length} передан (mid ${entry.mid})`);
      // What is left of the message, should the window close now.
      changeEntry(entry.mid, (e) => ({ ...e, text: "", attachments: files.slice(i + 1), dispatched: i + 1 >= files.length }));
    }
  }
  clearInterval(tick);
  notifyProgressDone(agentId);
  unregister(turn);
  inFlight.delete(entry.mid);
  const here = sameChat(address, topic);
  if (here) dropBubble(turn.reqId);
  if (error) {
    const text = errorText(error);
    uiLog("turn", `${key}: отправка файлов не удалась (mid ${entry.mid}): ${text}`);
    if (errorClass(text) === "offline") markBridgeDown();
    if (["streamDrop", "agentTimeout"].includes(errorClass(text))) {
      // The files went out and the answer broke off or came too late: the
      // agent may well have them, so their fate is unknown, not failed.
      noteKey(unsureStoreKey, key, messageKey(message));
      changeEntry(entry.mid, () => null);
    } else {
      if (worthRetry(text)) noteKey(failStoreKey, key, messageKey(message));
      changeEntry(entry.mid, (e) => ({ ...e, failed: true }));
    }
    // A failed file send never stored its message.
    if (here) appendMessageRow({ role: "agent", kind: "error", text: "⚠️ " + sendFailureText(false, text), ts: nowHm(), local: true });
  } else {
    changeEntry(entry.mid, () => null);
    const text = String(reply?.text ?? "") || (reply?.attachments?.length ? "" : tr("msg.error"));
    if (here) {
      appendMessageRow({ role: "agent", text, ts: nowHm(), local: true, attachments: reply?.attachments ?? [] });
      if (view.follow) markChatRead(agentId, topic);
    }
    notifyMessage(agentId, text);
    speak(address, text);
    if (reply?.attachments?.length) hooks.reloadFiles?.();
    if (here && !running.get(key)) loadChat(address, topic, true);
  }
  drawMarks();
}

// ---- voice replies ----

let speaking = false;

async function speak(address, text) {
  const agent = agentOf(address);
  if (agent?.settings?.voice_replies !== true || speaking) return;
  const said = speakableText(text);
  if (!said) return;
  speaking = true;
  try {
    const path = await invoke("tts_speak", { agentId: splitAddress(address).agentId, text: said });
    const data = await invoke("read_file_base64", { path });
    const text = atob(typeof data === "string" ? data : data?.dataBase64 ?? "");
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    // The file's own header tells its kind (".mp3" or ".wav").
    await playSoundBytes(bytes);
  } catch {
    // Speaking is a courtesy: a failure stays silent.
  } finally {
    speaking = false;
  }
}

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
  appendMessageRow({ role: "user", text: body, ts: entry.ts, mid: entry.mid, local: true, attachments: files });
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
  shownMarks.clear();
  enqueue(entry);
}

// ---- wiring ----

export function wireSend() {
  hooks.flushOutbox = flushOutbox;
  hooks.reconcileTurns = reconcileTurns;
  hooks.redrawChatStatuses = drawMarks;
  hooks.pillTurn = pillTurn;
  hooks.stopTurn = stopTurn;
  const otherStores = hooks.loadAccountStores;
  hooks.loadAccountStores = () => {
    otherStores();
    shownMarks.clear();
    if (readOutbox().length) scheduleFlush(2000);
  };
  // The pill's turns: started when stored or working, forgotten when done.
  const pillSeen = (e) => {
    const p = pillTurns.get(e.payload?.reqId);
    if (p) p.started = true;
  };
  listen("chat-saved", pillSeen);
  listen("chat-status", (e) => e.payload?.phase && pillSeen(e));
  listen("chat-done", (e) => {
    const p = pillTurns.get(e.payload?.reqId);
    if (!p) return;
    pillTurns.delete(e.payload.reqId);
    if (sameChat(p.address, p.topic) && !running.get(p.key)) loadChat(p.address, p.topic, true);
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
