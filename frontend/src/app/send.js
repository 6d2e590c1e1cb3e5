// Sending: the per-chat order of turns, the streamed replies and their
// progress bubbles, the outbox that survives restarts and network loss, and
// the delivery marks under the user's messages.
import { invoke, listen } from "../shared/ipc.js";
import { html, setHtml } from "../ui/dom.js";
import { errorClass, errorText, isMissingCommand, userErrorText } from "../ui/errors.js";
import { showToast } from "../ui/feedback.js";
import { tr } from "../ui/i18n.js";
import { elapsedText, isStopWord, progressLabel } from "./composer-rules.js";
import { durableGet, durableSet } from "../ui/prefs.js";
import { accountStoreKey } from "../ui/storage.js";
import { MARKS, MAX_TRIES, cleanOutbox, deliveryMark } from "./outbox.js";
import { newMid, nowHm } from "./chat-render.js";
import { StreamView } from "./stream-view.js";
import { account, hooks } from "./state.js";
import { agentName, appendMessageRow, chat, chatKey, loadChat, messagesEl, sameChat, scrollToEnd, view } from "./chat.js";

// Turns started from this window, by request id.
export const turns = new Map();
// Per chat key: the session id the last turn gave back, passed to the next
// one so the agent keeps the conversation; and the gate the next message
// waits on (the previous one stored by the native side, or finished).
const sessions = new Map();
const gates = new Map();

export const turnsHere = () => [...turns.values()].filter((t) => sameChat(t.address, t.topic));

export function newReqId(now = Date.now(), random = Math.random) {
  let tail = "";
  for (let i = 0; i < 8; i++) tail += Math.floor(random() * 36).toString(36);
  return `sr-${now.toString(36)}-${tail}`;
}

// ---- outbox ----

const outboxKey = () => accountStoreKey("novra.outbox", account());
export const readOutbox = () => cleanOutbox(durableGet(outboxKey(), []));
const writeOutbox = (list) => durableSet(outboxKey(), list);
const inFlight = new Set();

function changeEntry(mid, change) {
  const list = readOutbox();
  const next = [];
  for (const e of list) {
    if (e.mid !== mid) next.push(e);
    else {
      const v = change(e);
      if (v) next.push(v);
    }
  }
  writeOutbox(next);
}

// Sends again every entry that waits and is not on its way already.
export function flushOutbox() {
  if (!navigator.onLine) return;
  for (const e of readOutbox()) {
    if (e.failed || e.dispatched || inFlight.has(e.mid)) continue;
    enqueue(e);
  }
}

// ---- delivery marks ----

export function drawMarks() {
  const el = messagesEl();
  if (!el) return;
  const outbox = new Map(readOutbox().map((e) => [e.mid, e]));
  const running = new Set([...turns.values()].map((t) => t.mid));
  let lastReply = -1;
  chat.list.forEach((m, i) => {
    if (m.role !== "user" && !m.kind && String(m.text ?? "").trim()) lastReply = i;
  });
  for (const row of el.querySelectorAll(".msg-row.user")) {
    const i = Number(row.dataset.msgIdx);
    const m = chat.list[i];
    const slot = row.querySelector(".msg-status");
    if (!m || !slot) continue;
    const mark = deliveryMark({ entry: m.mid ? outbox.get(m.mid) : null, running: m.mid && running.has(m.mid), replied: i < lastReply });
    const view = MARKS[mark];
    const retry = mark === "error" ? html` · <a href="#" class="msg-resend" data-act="resend">${tr("msg.resend")}</a>` : "";
    row.dataset.mark = mark;
    setHtml(slot, html`<span title="${tr(view.key)}">${view.icon} ${tr(view.key)}</span>${retry}`);
  }
}

// A turn still running on the native side (started before a reload, or by
// another window) is followed with a bubble of its own. One that shows no
// event within 60 seconds is given up.
const FOLLOW_GIVE_UP_MS = 60000;

export async function followLiveTurn(address, topic, gen) {
  let live;
  try {
    live = await invoke("get_live_stream", { agentId: address, topic });
  } catch {
    return;
  }
  const reqId = live?.reqId;
  if (gen !== chat.gen || !reqId || turns.has(reqId) || turnsHere().length) return;
  const done = await invoke("chat_turn_result", { reqId }).catch(() => null);
  if (gen !== chat.gen || turns.has(reqId)) return;
  if (done) return;
  const turn = { reqId, address, topic, mid: null, text: String(live.text ?? ""), status: "thinking", tool: "", phase: "",
    saved: true, open: null, startedAt: Date.now(), seen: false };
  turns.set(reqId, turn);
  attachBubble(turn);
  setTimeout(() => {
    if (turns.get(reqId) !== turn || turn.seen) return;
    turns.delete(reqId);
    dropBubble(reqId);
  }, FOLLOW_GIVE_UP_MS);
}

// ---- streamed replies ----

// The bubble's status line: what the agent is doing and for how long.
function statusHtml(turn) {
  const elapsedMs = Date.now() - turn.startedAt;
  const key = turn.text ? "gen.writing" : progressLabel({ phase: turn.phase, status: turn.status, elapsedMs });
  const label = tr(key, { name: agentName(turn.address) });
  const time = elapsedText(elapsedMs, (sec) => tr("gen.elapsed.s", { s: sec }));
  return html`<span class="typing"><i></i><i></i><i></i></span> <span class="turn-label">${label}</span> <span class="turn-elapsed muted">${time}</span>`;
}

// Draws a turn's bubble (made when missing). The streamed text goes through
// a StreamView, which redraws only its growing end once per frame.
export function attachBubble(turn, follow = true) {
  const el = messagesEl();
  if (!el) return;
  let row = el.querySelector(`.msg-row.streaming[data-req="${CSS.escape(turn.reqId)}"]`);
  if (!row) {
    el.querySelector(".chat-empty")?.remove();
    const tmp = document.createElement("div");
    setHtml(tmp, html`<div class="msg-row agent streaming fresh" data-req="${turn.reqId}"><div class="msg-head"><span class="msg-author">${agentName(turn.address)}</span></div><div class="bubble agent-bubble"><p class="turn-status"></p><div class="stream-body"></div></div></div>`);
    row = tmp.firstChild;
    el.appendChild(row);
  }
  drawBubbleText(row, turn);
  if (follow && view.follow) scrollToEnd();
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

function dropBubble(reqId) {
  messagesEl()?.querySelector(`.msg-row.streaming[data-req="${CSS.escape(reqId)}"]`)?.remove();
}

function turnEvent(kind, payload) {
  const turn = turns.get(payload?.reqId);
  if (!turn) return;
  turn.seen = true;
  if (kind === "status") {
    turn.status = payload.status;
    turn.tool = payload.tool ?? "";
    if (payload.phase) turn.phase = payload.phase;
  } else if (kind === "delta") {
    turn.text += String(payload.delta ?? "");
  } else if (kind === "reset") {
    turn.text = "";
  } else if (kind === "saved") {
    turn.saved = true;
    turn.open?.();
  } else if (kind === "done") {
    return finishTurn(turn, payload);
  }
  // Pieces scroll with the frame that draws them, not one by one.
  if (sameChat(turn.address, turn.topic)) attachBubble(turn, kind !== "delta");
}

function finishTurn(turn, done) {
  if (!turns.has(turn.reqId)) return;
  turns.delete(turn.reqId);
  inFlight.delete(turn.mid);
  turn.open?.();
  if (done.sessionId) sessions.set(chatKey(turn.address, turn.topic), done.sessionId);
  if (done.userMsgTs) turn.saved = true;
  settleEntry(turn, done);
  const here = sameChat(turn.address, turn.topic);
  if (!here) return;
  dropBubble(turn.reqId);
  if (done.isError) {
    appendMessageRow({ role: "agent", kind: "error", text: sendFailureText(turn, done.fullText), ts: nowHm(), local: true });
  } else if (!done.dropped && String(done.fullText ?? "").trim()) {
    appendMessageRow({ role: "agent", text: done.fullText, ts: nowHm(), local: true, attachments: done.attachments ?? [] });
  }
  if (!done.isError && !turnsHere().length) {
    // The stored history now holds both sides with their dates and indexes.
    loadChat(chat.address, chat.topic);
  } else drawMarks();
}

// What becomes of the outbox entry at the end of a turn: a network failure
// before anything came back sends it again later; a failure before the
// native side stored the message keeps it as not delivered (with a retry);
// anything else removes it.
function settleEntry(turn, done) {
  if (!turn.mid) return;
  const failedClass = done.isError ? errorClass(done.fullText) : "";
  if (done.isError && failedClass === "offline" && !turn.text) {
    changeEntry(turn.mid, (e) => (e.tries + 1 > MAX_TRIES ? { ...e, failed: true } : { ...e, tries: e.tries + 1, dispatched: false }));
  } else if (done.isError && failedClass === "session" && !turn.saved) {
    changeEntry(turn.mid, (e) => ({ ...e, failed: true }));
  } else {
    changeEntry(turn.mid, () => null);
  }
}

// A failed turn's sentence. The renewed-session sentence says the message
// went through, so it is only true when this request stored the message.
function sendFailureText(turn, err) {
  if (!turn.saved && errorClass(err) === "session") return errorText(err);
  return userErrorText(err);
}

// ---- sending ----

export function sendMessage(text, attachments = []) {
  const address = chat.address;
  const topic = chat.topic;
  if (!address) return;
  const files = Array.isArray(attachments) ? attachments : [];
  const entry = { agentId: address, text, ts: nowHm(), topic, mid: newMid(), tries: 0, createdAt: Date.now() };
  if (files.length) entry.attachments = files;
  writeOutbox([...readOutbox(), entry]);
  appendMessageRow({ role: "user", text, ts: entry.ts, mid: entry.mid, local: true, attachments: files });
  if (!navigator.onLine && !files.length) {
    showToast(tr("net.queued"));
    drawMarks();
    return;
  }
  enqueue(entry, !files.length && isStopWord(text));
}

// Messages of one chat start in order: each waits until the one before it
// was stored by the native side or has finished.
function enqueue(entry, atOnce = false) {
  const key = chatKey(entry.agentId, entry.topic);
  inFlight.add(entry.mid);
  if (atOnce) {
    runTurn({ address: entry.agentId, topic: entry.topic ?? null, text: entry.text, mid: entry.mid, attachments: entry.attachments, open: null });
    return;
  }
  const before = gates.get(key) ?? Promise.resolve();
  let open;
  const gate = new Promise((ok) => (open = ok));
  gates.set(key, gate);
  before.then(() => runTurn({ address: entry.agentId, topic: entry.topic ?? null, text: entry.text, mid: entry.mid, attachments: entry.attachments, open }))
    .finally(() => {
      if (gates.get(key) === gate) gates.delete(key);
    });
}

async function runTurn({ address, topic, text, mid, attachments, open }) {
  const reqId = newReqId();
  const turn = { reqId, address, topic, mid, text: "", status: "thinking", tool: "", phase: "", saved: false, open, startedAt: Date.now() };
  turns.set(reqId, turn);
  changeEntry(mid, (e) => ({ ...e, dispatched: true }));
  drawMarks();
  if (sameChat(address, topic)) attachBubble(turn);
  try {
    await invoke("chat_stream", {
      agentId: address, text, session: sessions.get(chatKey(address, topic)) ?? null, topic, attachments: attachments ?? [], reqId, clientMsgId: mid,
    });
  } catch (err) {
    if (!isMissingCommand(err, "chat_stream")) {
      if (turns.has(reqId)) finishTurn(turn, { reqId, isError: true, fullText: errorText(err) });
      return;
    }
    // An older core without streaming: one request, one answer.
    try {
      const reply = await invoke("send_message", { agentId: address, text, attachments: attachments?.length ? attachments : null, topic, clientMsgId: mid });
      finishTurn(turn, { reqId, isError: false, fullText: reply?.text ?? "", attachments: reply?.attachments ?? [] });
    } catch (err2) {
      finishTurn(turn, { reqId, isError: true, fullText: errorText(err2) });
    }
  }
}

// "Повторить": the message goes again under the same mid.
export function resendMessage(m) {
  const entry = readOutbox().find((e) => e.mid === m.mid);
  if (!entry || inFlight.has(entry.mid)) return;
  changeEntry(entry.mid, (e) => ({ ...e, failed: false, dispatched: false }));
  enqueue({ ...entry, failed: false });
}

export function wireSend() {
  hooks.flushOutbox = flushOutbox;
  listen("chat-status", (e) => turnEvent("status", e.payload));
  listen("chat-delta", (e) => turnEvent("delta", e.payload));
  listen("chat-reset", (e) => turnEvent("reset", e.payload));
  listen("chat-saved", (e) => turnEvent("saved", e.payload));
  listen("chat-done", (e) => turnEvent("done", e.payload));
  // The progress bubbles' labels and elapsed times move on by themselves.
  setInterval(() => {
    for (const turn of turnsHere()) attachBubble(turn, false);
  }, 1000);
  window.addEventListener("online", flushOutbox);
  window.addEventListener("focus", flushOutbox);
  setTimeout(flushOutbox, 2000);
}
