// The chat column: the open conversation drawn from the stored history, the
// composer, and the streamed replies of turns started from this window.
import { clipboard, invoke, listen, opener } from "../shared/ipc.js";
import { byId, html, setHtml } from "../ui/dom.js";
import { errorClass, errorText, isMissingCommand, userErrorText } from "../ui/errors.js";
import { confirmDialog, showToast } from "../ui/feedback.js";
import { currentLang, tr } from "../ui/i18n.js";
import { EMOJI, elapsedText, insertAt, progressLabel, isStopWord, replyQuote, slashMatches, withQuote } from "./composer-rules.js";
import { durableGet, durableSet } from "../ui/prefs.js";
import { accountStoreKey, storage } from "../ui/storage.js";
import { MARKS, MAX_TRIES, cleanOutbox, deliveryMark, pendingFor } from "./outbox.js";
import { FIRST_ROWS, messageIds, messageRow, newMid, nowHm, renderMarkdown, rowsHtml } from "./chat-render.js";
import { recordRecent } from "./agent-view.js";
import { account, agentById, hooks, isZura, splitAddress, state } from "./state.js";

// The chat on screen: its address, topic, messages and the counter that
// lets a newer load win over an older one still in flight.
const chat = { address: null, topic: null, list: [], from: 0, gen: 0 };
// Turns started from this window, by request id.
const turns = new Map();
// Per chat key: the session id the last turn gave back, passed to the next
// one so the agent keeps the conversation; and the gate the next message
// waits on (the previous one stored by the native side, or finished).
const sessions = new Map();
const gates = new Map();

export const chatKey = (address, topic) => (topic ? `${address}@${topic}` : String(address ?? ""));

export function newReqId(now = Date.now(), random = Math.random) {
  let tail = "";
  for (let i = 0; i < 8; i++) tail += Math.floor(random() * 36).toString(36);
  return `sr-${now.toString(36)}-${tail}`;
}

// ---- outbox ----

const outboxKey = () => accountStoreKey("novra.outbox", account());
const readOutbox = () => cleanOutbox(durableGet(outboxKey(), []));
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

function drawMarks() {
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

// ---- drafts ----

const draftsKey = () => accountStoreKey("novra.composer.drafts", account());

function saveDraft(address, topic, text) {
  if (!address) return;
  const drafts = storage.getJson(draftsKey(), {}) ?? {};
  const key = chatKey(address, topic);
  if (String(text ?? "").trim()) drafts[key] = text;
  else delete drafts[key];
  storage.setJson(draftsKey(), drafts);
}

function restoreDraft(address, topic) {
  const input = byId("composer-input");
  if (!input) return;
  const drafts = storage.getJson(draftsKey(), {}) ?? {};
  input.value = address ? String(drafts[chatKey(address, topic)] ?? "") : "";
  updateComposer();
}

const messagesEl = () => byId("messages");

function agentName(address) {
  const { agentId, subId } = splitAddress(address);
  const agent = agentById(agentId);
  if (subId) return agent?.subagents?.find((s) => s.id === subId)?.name || tr("chat.agent");
  return agent?.name || tr("chat.agent");
}

function rowOptions() {
  const { agentId } = splitAddress(chat.address);
  return {
    agentName: agentName(chat.address),
    actions: {
      copyTitle: tr("chat.act.copy"),
      replyTitle: tr("chat.act.reply"),
      deleteTitle: tr("msg.delete.title"),
      canDelete: !isZura(agentById(agentId)),
    },
  };
}

// The list follows its end while the user is within 80 pixels of it; rows
// that arrive while scrolled up are counted on the jump button.
const view = { follow: true, below: 0 };

export function scrollToEnd() {
  const area = byId("chat-area");
  if (area) area.scrollTop = area.scrollHeight;
  view.follow = true;
  view.below = 0;
  drawJump();
}

function drawJump() {
  byId("jump-bottom")?.classList.toggle("hidden", view.follow);
  const badge = byId("jump-bottom-badge");
  if (!badge) return;
  badge.textContent = view.below > 99 ? "99+" : String(view.below);
  badge.classList.toggle("hidden", view.below <= 0);
}

function onScroll() {
  const area = byId("chat-area");
  if (!area) return;
  const atEnd = area.scrollHeight - area.scrollTop - area.clientHeight < 80;
  view.follow = atEnd;
  if (atEnd) view.below = 0;
  drawJump();
  showEarlier();
}

function drawEmpty() {
  setHtml(messagesEl(), html`<div class="chat-empty muted"><span class="icon">forum</span><div>${tr("chat.empty")}</div></div>`);
}

function drawList() {
  if (!chat.list.length && !turnsHere().length) return drawEmpty();
  setHtml(messagesEl(), rowsHtml(chat.list, chat.from, rowOptions()));
  for (const turn of turnsHere()) attachBubble(turn);
}

const sameChat = (address, topic) => chat.address === address && (chat.topic ?? null) === (topic ?? null);
const turnsHere = () => [...turns.values()].filter((t) => sameChat(t.address, t.topic));

// Near the top of the list, 80 earlier messages are drawn above without
// moving the text in view.
function showEarlier() {
  const area = byId("chat-area");
  if (!area || chat.from <= 0 || area.scrollTop > 600) return;
  const before = area.scrollHeight - area.scrollTop;
  chat.from = Math.max(0, chat.from - FIRST_ROWS);
  drawList();
  drawMarks();
  area.scrollTop = area.scrollHeight - before;
}

// Loads and draws a chat. A newer call wins: results of older ones are dropped.
export async function loadChat(address, topic = null) {
  if (!address) return;
  chat.address = address;
  chat.topic = topic ?? null;
  const gen = ++chat.gen;
  let list;
  try {
    list = await invoke("get_history", { agentId: address, topic: topic ?? null });
  } catch (err) {
    if (gen !== chat.gen) return;
    showToast(tr("chat.history.failed", { err: userErrorText(err) }));
    chat.list = [];
    chat.from = 0;
    drawList();
    return;
  }
  if (gen !== chat.gen) return;
  chat.list = (Array.isArray(list) ? list : []).map((m, i) => ({ ...m, histIndex: i }));
  // The user's messages still in the outbox follow the stored ones.
  for (const e of pendingFor(readOutbox(), address, topic ?? null, chat.list)) {
    chat.list.push({ role: "user", text: e.text, ts: e.ts, mid: e.mid, local: true, attachments: e.attachments ?? [] });
  }
  chat.from = Math.max(0, chat.list.length - FIRST_ROWS);
  const last = chat.list[chat.list.length - 1];
  if (last && !topic) noteRecent(splitAddress(address).agentId, last);
  drawList();
  drawMarks();
  scrollToEnd();
  if (!turnsHere().length) followLiveTurn(address, topic ?? null, gen);
}

// A turn still running on the native side (started before a reload, or by
// another window) is followed with a bubble of its own. One that shows no
// event within 60 seconds is given up.
const FOLLOW_GIVE_UP_MS = 60000;

async function followLiveTurn(address, topic, gen) {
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

function noteRecent(agentId, m) {
  try {
    const recent = JSON.parse(localStorage.getItem("novra.recent") || "{}");
    const text = (m.role === "user" ? "Вы: " : "") + String(m.text ?? "").replace(/\s+/g, " ").trim();
    localStorage.setItem("novra.recent", JSON.stringify(recordRecent(recent, agentId, Math.floor(Date.now() / 1000), text)));
  } catch {}
}

// Adds one message at the end of the open chat's list and screen.
export function appendMessageRow(m) {
  const el = messagesEl();
  if (!el) return;
  if (!chat.list.length) setHtml(el, html``);
  chat.list.push(m);
  const ids = messageIds(chat.list);
  const i = chat.list.length - 1;
  const seps = el.querySelectorAll(".day-sep");
  const needSep = !isToday(seps[seps.length - 1]);
  const markup = html`${needSep ? rowsHtml([m], 0, rowOptions()) : messageRow(m, { ...rowOptions(), index: i, id: ids[i] })}`;
  const tmp = document.createElement("div");
  setHtml(tmp, markup);
  for (const node of tmp.querySelectorAll("[data-msg-idx]")) {
    node.classList.add("fresh");
    node.dataset.msgIdx = String(i);
    node.dataset.messageId = ids[i];
  }
  const bubble = el.querySelector(".msg-row.streaming");
  while (tmp.firstChild) el.insertBefore(tmp.firstChild, bubble ?? null);
  if (m.role === "user" || view.follow) scrollToEnd();
  else {
    view.below += 1;
    drawJump();
  }
}

function isToday(sep) {
  if (!sep) return false;
  const d = new Date();
  const day = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
  return sep.dataset.day === day;
}

// ---- streamed replies ----

function bubbleText(turn) {
  if (turn.text) return renderMarkdown(turn.text);
  const elapsedMs = Date.now() - turn.startedAt;
  const key = progressLabel({ phase: turn.phase, status: turn.status, elapsedMs });
  const label = tr(key, { name: agentName(turn.address) });
  const time = elapsedText(elapsedMs, (sec) => tr("gen.elapsed.s", { s: sec }));
  return html`<p class="turn-status"><span class="typing"><i></i><i></i><i></i></span> <span class="turn-label">${label}</span> <span class="turn-elapsed muted">${time}</span></p>`;
}

function attachBubble(turn, follow = true) {
  const el = messagesEl();
  if (!el) return;
  let row = el.querySelector(`.msg-row.streaming[data-req="${CSS.escape(turn.reqId)}"]`);
  if (!row) {
    el.querySelector(".chat-empty")?.remove();
    const tmp = document.createElement("div");
    setHtml(tmp, html`<div class="msg-row agent streaming fresh" data-req="${turn.reqId}"><div class="msg-head"><span class="msg-author">${agentName(turn.address)}</span></div><div class="bubble agent-bubble"></div></div>`);
    row = tmp.firstChild;
    el.appendChild(row);
  }
  setHtml(row.querySelector(".bubble"), bubbleText(turn));
  if (follow && view.follow) scrollToEnd();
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
  if (sameChat(turn.address, turn.topic)) attachBubble(turn);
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

function sendText(text) {
  const address = chat.address;
  const topic = chat.topic;
  if (!address) return;
  const entry = { agentId: address, text, ts: nowHm(), topic, mid: newMid(), tries: 0, createdAt: Date.now() };
  writeOutbox([...readOutbox(), entry]);
  appendMessageRow({ role: "user", text, ts: entry.ts, mid: entry.mid, local: true });
  if (!navigator.onLine) {
    showToast(tr("net.queued"));
    drawMarks();
    return;
  }
  enqueue(entry, isStopWord(text));
}

// Messages of one chat start in order: each waits until the one before it
// was stored by the native side or has finished.
function enqueue(entry, atOnce = false) {
  const key = chatKey(entry.agentId, entry.topic);
  inFlight.add(entry.mid);
  if (atOnce) {
    runTurn({ address: entry.agentId, topic: entry.topic ?? null, text: entry.text, mid: entry.mid, open: null });
    return;
  }
  const before = gates.get(key) ?? Promise.resolve();
  let open;
  const gate = new Promise((ok) => (open = ok));
  gates.set(key, gate);
  before.then(() => runTurn({ address: entry.agentId, topic: entry.topic ?? null, text: entry.text, mid: entry.mid, open }))
    .finally(() => {
      if (gates.get(key) === gate) gates.delete(key);
    });
}

async function runTurn({ address, topic, text, mid, open }) {
  const reqId = newReqId();
  const turn = { reqId, address, topic, mid, text: "", status: "thinking", tool: "", phase: "", saved: false, open, startedAt: Date.now() };
  turns.set(reqId, turn);
  changeEntry(mid, (e) => ({ ...e, dispatched: true }));
  drawMarks();
  if (sameChat(address, topic)) attachBubble(turn);
  try {
    await invoke("chat_stream", {
      agentId: address, text, session: sessions.get(chatKey(address, topic)) ?? null, topic, attachments: [], reqId, clientMsgId: mid,
    });
  } catch (err) {
    if (!isMissingCommand(err, "chat_stream")) {
      if (turns.has(reqId)) finishTurn(turn, { reqId, isError: true, fullText: errorText(err) });
      return;
    }
    // An older core without streaming: one request, one answer.
    try {
      const reply = await invoke("send_message", { agentId: address, text, attachments: null, topic, clientMsgId: mid });
      finishTurn(turn, { reqId, isError: false, fullText: reply?.text ?? "", attachments: reply?.attachments ?? [] });
    } catch (err2) {
      finishTurn(turn, { reqId, isError: true, fullText: errorText(err2) });
    }
  }
}

export function sendFromComposer() {
  const input = byId("composer-input");
  if (!input || !state.openId) return;
  let text = input.value.trim();
  if (!text) return;
  text = withQuote(reply?.text, text);
  closeReply();
  slash.items = [];
  drawSlash();
  input.value = "";
  saveDraft(state.openId, state.topicId, "");
  updateComposer();
  sendText(text);
}

function updateComposer() {
  const input = byId("composer-input");
  const btn = byId("send-btn");
  if (!input || !btn) return;
  btn.disabled = !state.openId || !input.value.trim();
  input.style.height = "auto";
  input.style.height = `${Math.min(input.scrollHeight, 128)}px`;
}

// ---- reply quote and command menu ----

let reply = null;
const slash = { items: [], active: 0 };

function openReply(m) {
  reply = { text: replyQuote(m.text), who: m.role === "user" ? tr("chat.you") : agentName(chat.address) };
  byId("reply-bar-title").textContent = tr("chat.reply.to", { who: reply.who });
  byId("reply-bar-text").textContent = reply.text || tr("chat.attach.stub");
  byId("reply-bar")?.classList.remove("hidden");
  byId("composer-input")?.focus();
}

function closeReply() {
  reply = null;
  byId("reply-bar")?.classList.add("hidden");
}

function drawSlash() {
  const menu = byId("slash-menu");
  if (!menu) return;
  if (!slash.items.length) {
    menu.classList.add("hidden");
    return;
  }
  setHtml(menu, html`${slash.items.map((c, i) => html`<div class="slash-item${i === slash.active ? " active" : ""}" data-slash="${i}" role="option"><b>${c.name}</b><span>${c.desc}</span></div>`)}`);
  menu.classList.remove("hidden");
}

function updateSlash() {
  slash.items = slashMatches(byId("composer-input")?.value ?? "", currentLang());
  slash.active = 0;
  drawSlash();
}

function pickSlash(i) {
  const c = slash.items[i];
  const input = byId("composer-input");
  if (!c || !input) return;
  input.value = c.prompt;
  input.focus();
  input.setSelectionRange(c.prompt.length, c.prompt.length);
  saveDraft(state.openId, state.topicId, input.value);
  slash.items = [];
  drawSlash();
  updateComposer();
}

// Keys of the open command menu; true when the key was taken.
function slashKey(e) {
  if (!slash.items.length) return false;
  const n = slash.items.length;
  if (e.key === "ArrowDown") slash.active = (slash.active + 1) % n;
  else if (e.key === "ArrowUp") slash.active = (slash.active - 1 + n) % n;
  else if (e.key === "Escape") slash.items = [];
  else if (e.key === "Enter" || e.key === "Tab") {
    pickSlash(slash.active);
    return true;
  } else return false;
  drawSlash();
  return true;
}

function toggleEmoji(force) {
  const menu = byId("emoji-menu");
  if (!menu) return;
  const open = force ?? menu.classList.contains("hidden");
  if (open && !menu.childElementCount) setHtml(menu, html`${EMOJI.map((e) => html`<button type="button" data-emoji="${e}">${e}</button>`)}`);
  menu.classList.toggle("hidden", !open);
}

function insertEmoji(emoji) {
  const input = byId("composer-input");
  if (!input) return;
  const scroll = input.scrollTop;
  const { value, caret } = insertAt(input.value, input.selectionStart ?? input.value.length, input.selectionEnd ?? input.value.length, emoji);
  input.value = value;
  input.focus();
  input.setSelectionRange(caret, caret);
  input.scrollTop = scroll;
  saveDraft(state.openId, state.topicId, value);
  updateComposer();
  toggleEmoji(false);
}

// ---- row actions ----

async function rowAction(act, row) {
  const i = Number(row.dataset.msgIdx);
  const m = chat.list[i];
  if (!m) return;
  if (act === "resend") {
    const entry = readOutbox().find((e) => e.mid === m.mid);
    if (!entry || inFlight.has(entry.mid)) return;
    changeEntry(entry.mid, (e) => ({ ...e, failed: false, dispatched: false }));
    enqueue({ ...entry, failed: false });
    return;
  }
  if (act === "reply") {
    openReply(m);
    return;
  }
  if (act === "copy") {
    try {
      await clipboard.writeText(m.text ?? "");
    } catch {
      await navigator.clipboard?.writeText(m.text ?? "").catch(() => {});
    }
    showToast(tr("chat.copied"));
  } else if (act === "delete") {
    // The stored history's own index: rows added on screen have none.
    if (!Number.isInteger(m.histIndex)) return;
    const address = chat.address;
    const topic = chat.topic;
    confirmDialog(tr("msg.delete.q"), tr("msg.delete.sub"), async () => {
      try {
        await invoke("delete_chat_message", { agentId: address, topic, index: m.histIndex, role: m.role, text: m.text ?? "" });
      } catch (err) {
        showToast(tr("msg.delete.failed", { err: userErrorText(err) }));
        return;
      }
      if (!sameChat(address, topic)) return;
      showToast(tr("msg.delete.done"));
      await loadChat(address, topic);
    });
  }
}

export function wireChat() {
  hooks.loadChat = (address, topic) => loadChat(address, topic);
  hooks.saveDraft = (address, topic) => saveDraft(address, topic, byId("composer-input")?.value ?? "");
  hooks.restoreDraft = (address, topic) => restoreDraft(address, topic);
  listen("chat-status", (e) => turnEvent("status", e.payload));
  listen("chat-delta", (e) => turnEvent("delta", e.payload));
  listen("chat-reset", (e) => turnEvent("reset", e.payload));
  listen("chat-saved", (e) => turnEvent("saved", e.payload));
  listen("chat-done", (e) => turnEvent("done", e.payload));
  const input = byId("composer-input");
  input?.addEventListener("input", () => {
    saveDraft(state.openId, state.topicId, input.value);
    updateComposer();
    updateSlash();
  });
  input?.addEventListener("keydown", (e) => {
    if (!e.isComposing && slashKey(e)) {
      e.preventDefault();
      e.stopPropagation();
      return;
    }
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      sendFromComposer();
    }
  });
  byId("send-btn")?.addEventListener("click", sendFromComposer);
  hooks.flushOutbox = flushOutbox;
  // The progress bubbles' labels and elapsed times move on by themselves.
  setInterval(() => {
    for (const turn of turnsHere()) if (!turn.text) attachBubble(turn, false);
  }, 1000);
  hooks.closeReplyBar = closeReply;
  byId("reply-bar-close")?.addEventListener("click", closeReply);
  byId("emoji-btn")?.addEventListener("click", (e) => {
    e.stopPropagation();
    toggleEmoji();
  });
  byId("emoji-menu")?.addEventListener("mousedown", (e) => {
    const b = e.target.closest("[data-emoji]");
    if (!b) return;
    e.preventDefault();
    insertEmoji(b.dataset.emoji);
  });
  document.addEventListener("mousedown", (e) => {
    if (!e.target.closest("#emoji-menu, #emoji-btn")) toggleEmoji(false);
  });
  byId("slash-menu")?.addEventListener("mousedown", (e) => {
    const item = e.target.closest("[data-slash]");
    if (!item) return;
    e.preventDefault();
    pickSlash(Number(item.dataset.slash));
  });
  window.addEventListener("online", flushOutbox);
  window.addEventListener("focus", flushOutbox);
  setTimeout(flushOutbox, 2000);
  byId("chat-area")?.addEventListener("scroll", onScroll, { passive: true });
  byId("jump-bottom")?.addEventListener("click", scrollToEnd);
  messagesEl()?.addEventListener("click", (e) => {
    const link = e.target.closest("[data-extlink]");
    if (link) {
      e.preventDefault();
      const url = link.dataset.url;
      invoke("open_url_cmd", { url }).catch(() => opener.openUrl(url).catch(() => {}));
      return;
    }
    const btn = e.target.closest(".msg-act, .msg-resend");
    if (btn?.classList.contains("msg-resend")) e.preventDefault();
    const row = btn?.closest(".msg-row");
    if (btn && row) rowAction(btn.dataset.act, row);
  });
}
