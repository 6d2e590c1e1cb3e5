// The chat column's message area: the open conversation drawn from the
// stored history, scrolling and paging, the reader's place across reloads,
// the "new messages" line, and the per-message actions.
import { clipboard, invoke, opener } from "../../shared/ipc.js";
import { byId, html, setHtml } from "../../ui/dom.js";
import { userErrorText } from "../../ui/errors.js";
import { confirmDialog, showToast } from "../../ui/feedback.js";
import { tr } from "../../ui/i18n.js";
import { FIRST_ROWS, bubbleKey, messageIds, messageRow, rowParts, rowsHtml } from "./render.js";
import { noteRow, patchAround, redrawKeeping } from "../../ui/keep-rows.js";
import {
  NEAR_END_PX, SCROLL_KEYS, badgeText, dropRepeated, firstRendered, firstUnreadIndex, followAfterScroll, keepLocalNotices,
  newLineAfterReload, placeIndex, placeKey, recentEntry, stopLinkIndexes,
} from "./list-rules.js";
import { recordRecent } from "../agent-view.js";
import { agentById, hooks, isZura, kindOf, splitAddress, state } from "../state.js";
import { pendingFor } from "./outbox-rules.js";
import { attachBubble, drawMarks, followLiveTurn, readOutbox, resendMessage, stopTurn, turnsHere, wireSend } from "./send.js";
import { openReply, wireComposer } from "./composer.js";
import { agentLook, markChatRead, refreshUnread } from "../sidebar.js";
import { bridge, rowExtras, wireBridgeChat } from "./bridge.js";

// The chat on screen: its address, topic, messages, the first drawn index,
// the counter that lets a newer load win over an older one still in flight,
// and the message the "new messages" line stands before (with whether the
// chat was opened at its unread messages).
export const chat = { address: null, topic: null, list: [], from: 0, gen: 0, lineId: null, openedAtUnread: false, noHistory: false };

export const chatKey = (address, topic) => (topic ? `${address}@${topic}` : String(address ?? ""));

export const messagesEl = () => byId("messages");

export const sameChat = (address, topic) => chat.address === address && (chat.topic ?? null) === (topic ?? null);

export function agentName(address) {
  const { agentId, subId } = splitAddress(address);
  const agent = agentById(agentId);
  if (subId) return agent?.subagents?.find((s) => s.id === subId)?.name || tr("chat.agent");
  return agent?.name || tr("chat.agent");
}

// Kind "http" agents are bridge chats; ZURA agents among them have no
// reactions and no deletion.
export function openAgentKind() {
  const agent = agentById(splitAddress(chat.address).agentId);
  return { http: kindOf(agent) === "http", zura: isZura(agent) };
}

function rowOptions(lineAt = null) {
  const { http, zura } = openAgentKind();
  const stops = stopLinkIndexes(chat.list, http);
  const name = agentName(chat.address);
  const { agentId, subId } = splitAddress(chat.address);
  const agent = agentById(agentId);
  return {
    agentName: name,
    agentInitial: agent && !subId ? agentLook(agent).letter : String(name).trim().charAt(0).toUpperCase(),
    lineAt,
    lineText: tr("chat.newline"),
    t: tr,
    actions: {
      copyTitle: tr("chat.act.copy"),
      replyTitle: tr("chat.act.reply"),
      reactTitle: tr("chat.act.react"),
      deleteTitle: tr("msg.delete.title"),
      stopLabel: tr("turn.stop"),
      stopTitle: tr("turn.stop.title"),
      canDelete: !zura,
    },
    extras: (m, i) => ({ stop: stops.has(i), ...rowExtras(m, i, http && !zura) }),
  };
}

// The open agent's picture (else its colour) for the rows' avatars, set on
// the list once rather than carried by every row.
let drawnLook = "";

function drawPicture() {
  const el = messagesEl();
  if (!el || !chat.address) return;
  const { url, bg, fg } = agentLook(agentById(splitAddress(chat.address).agentId));
  const pic = /^data:[\w.+/-]+;base64,[A-Za-z0-9+/=]*$/.test(url) ? url : "";
  const look = `${bg}|${fg}|${pic}`;
  if (look === drawnLook) return;
  drawnLook = look;
  el.style.setProperty("--agent-bg", bg);
  el.style.setProperty("--agent-fg", fg);
  if (pic) el.style.setProperty("--agent-pic", `url("${pic}")`);
  else el.style.removeProperty("--agent-pic");
  el.classList.toggle("has-pic", Boolean(pic));
}

// ---- scrolling ----

// The list follows its end while the user is near it; rows that arrive
// while scrolled up are counted on the jump button. gestureAt is the last
// wheel, touch, press or scrolling key; placedTop where the window itself
// last put the list.
export const view = { follow: true, below: 0, gestureAt: 0, placedTop: null, anchor: null };

const area = () => byId("chat-area");

function setTop(el, top) {
  el.scrollTop = top;
  view.placedTop = el.scrollTop;
}

const atEndNow = (el) => el.scrollHeight - el.scrollTop - el.clientHeight < NEAR_END_PX;

export function scrollToEnd() {
  const el = area();
  if (el) setTop(el, el.scrollHeight);
  view.follow = true;
  view.below = 0;
  noteAnchor();
  drawJump();
}

// The jump button's count: the bridge's unread count for bridge chats,
// else the rows that arrived while scrolled up.
function unreadCount() {
  const { agentId, subId } = splitAddress(chat.address);
  const u = state.unread?.[agentId];
  if (!openAgentKind().http || subId || !u) return null;
  return chat.topic ? u.topics?.[chat.topic] ?? 0 : u.own ?? 0;
}

export function drawJump() {
  byId("jump-bottom")?.classList.toggle("hidden", view.follow);
  const badge = byId("jump-bottom-badge");
  if (!badge) return;
  const text = badgeText(unreadCount() ?? view.below, chat.list.length);
  badge.textContent = text;
  badge.classList.toggle("hidden", !text);
}

// The end reached by the user: the count is cleared and the chat read.
function reachedEnd() {
  view.below = 0;
  drawJump();
  if (chat.address && !chat.noHistory) {
    const { agentId, subId } = splitAddress(chat.address);
    if (!subId) markChatRead(agentId, chat.topic);
  }
}

function onScroll() {
  const el = area();
  if (!el) return;
  const atEnd = atEndNow(el);
  const was = view.follow;
  view.follow = followAfterScroll({ atEnd, follow: view.follow, now: Date.now(), gestureAt: view.gestureAt, top: el.scrollTop, placedTop: view.placedTop });
  if (atEnd && !was) reachedEnd();
  noteAnchor();
  drawJump();
  showEarlier();
}

function markGesture() {
  view.gestureAt = Date.now();
}

function onKey(e) {
  if (!SCROLL_KEYS.has(e.key)) return;
  const t = e.target;
  if (t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName))) return;
  markGesture();
}

// The row the reader is looking at: the first whose bottom lies below the
// list's top, with its distance from that top.
function visibleRow() {
  const el = area();
  const list = messagesEl();
  if (!el || !list) return null;
  const top = el.getBoundingClientRect().top;
  for (const row of list.querySelectorAll(".msg-row[data-msg-idx]")) {
    const r = row.getBoundingClientRect();
    if (r.bottom > top) return { row, offset: r.top - top };
  }
  return null;
}

function noteAnchor() {
  view.anchor = view.follow ? null : visibleRow();
}

// Rows above the view that grow (pictures loading) push the text down; the
// list is moved by the same amount so the text in view stays where it was.
function onResize() {
  const el = area();
  if (!el) return;
  if (view.follow) {
    setTop(el, el.scrollHeight);
    return;
  }
  const a = view.anchor;
  if (!a || !a.row.isConnected) return;
  const delta = a.row.getBoundingClientRect().top - el.getBoundingClientRect().top - a.offset;
  if (Math.abs(delta) >= 1) setTop(el, el.scrollTop + delta);
}

// ---- drawing ----

function drawEmpty() {
  setHtml(messagesEl(), html`<div class="chat-empty muted"><span class="icon">forum</span><div>${tr("chat.empty")}</div></div>`);
}

// Identities that do not change when the raw history later names a message
// for the bridge (the line and the arrivals are found by these).
const stableIds = (list) => messageIds(list.map(({ rawTs, ...m }) => m));

function lineIndex() {
  if (!chat.lineId) return null;
  const at = stableIds(chat.list).indexOf(chat.lineId);
  return at >= 0 ? at : null;
}

// Rows that come out as they are on screen stay (see keep-rows.js); so do
// the bubbles of this chat's running turns, which go on streaming.
function drawList() {
  drawPicture();
  const turns = turnsHere();
  if (!chat.list.length && !turns.length) return drawEmpty();
  const live = new Set(turns.map((t) => t.reqId));
  redrawKeeping(messagesEl(), rowParts(chat.list, chat.from, rowOptions(lineIndex())),
    (el) => el.classList.contains("streaming") && live.has(el.dataset.req));
  for (const turn of turns) attachBubble(turn, false);
}

// The reader's place: at the end, or the first visible row's place key,
// index and distance from the list's top.
function notePlace() {
  const el = area();
  if (!el || view.follow || atEndNow(el)) return { atEnd: true };
  const v = visibleRow();
  if (!v) return { atEnd: true };
  const index = Number(v.row.dataset.msgIdx);
  const m = chat.list[index];
  return m ? { atEnd: false, key: placeKey(m), index, offset: v.offset } : { atEnd: true };
}

function putBack(place) {
  const el = area();
  const at = place && !place.atEnd ? placeIndex(chat.list, place) : null;
  const row = at === null ? null : messagesEl()?.querySelector(`.msg-row[data-msg-idx="${at}"]`);
  if (!el || !row) return scrollToEnd();
  const now = row.getBoundingClientRect().top - el.getBoundingClientRect().top;
  setTop(el, el.scrollTop + now - place.offset);
  view.follow = false;
  noteAnchor();
  drawJump();
}

// Redraws the open chat's rows where they are, keeping the reader's place.
export function redrawRows() {
  const place = notePlace();
  drawList();
  drawMarks();
  putBack(place);
}

// Redraws one row in place (chips, approval state).
export function redrawRow(i) {
  const el = messagesEl();
  const old = el?.querySelector(`.msg-row[data-msg-idx="${i}"]`);
  const m = chat.list[i];
  if (!old || !m) return;
  const opts = rowOptions();
  const extras = opts.extras(m, i);
  const markup = messageRow(m, { ...opts, ...extras, index: i, id: messageIds(chat.list)[i] });
  const tmp = document.createElement("div");
  setHtml(tmp, markup);
  if (!tmp.firstChild) return;
  noteRow(tmp.firstChild, markup, bubbleKey(m, extras.card));
  old.replaceWith(tmp.firstChild);
  if (m.role === "user") drawMarks();
}

// Near the top of the list, 80 earlier messages are drawn above without
// moving the text in view.
function showEarlier() {
  const el = area();
  if (!el || chat.from <= 0 || el.scrollTop > 600) return;
  const before = el.scrollHeight - el.scrollTop;
  chat.from = Math.max(0, chat.from - FIRST_ROWS);
  drawList();
  drawMarks();
  setTop(el, el.scrollHeight - before);
  noteAnchor();
}

// ---- loading ----

// Loads and draws a chat. A newer call wins: results of older ones are
// dropped. A reload of the chat on screen keeps the reader's place and the
// "new messages" line; `quiet` marks a reload caused by synchronisation.
export async function loadChat(address, topic = null, quiet = false) {
  if (!address) return;
  topic = topic ?? null;
  const same = sameChat(address, topic) && chat.gen > 0;
  const before = same
    ? { place: notePlace(), oldIds: stableIds(chat.list), drawn: chat.list.length - chat.from, keptId: chat.lineId }
    : null;
  if (!same) {
    chat.lineId = null;
    chat.openedAtUnread = false;
    view.below = 0;
    bridge.leaveChat();
    // The previous chat's rows go at once: while the new history loads, an
    // action on one of them (a deletion by its index) must not reach the
    // chat being opened.
    chat.list = [];
    chat.from = 0;
    setHtml(messagesEl(), html``);
  }
  chat.address = address;
  chat.topic = topic;
  bridge.ensureLive(address, topic);
  const gen = ++chat.gen;
  let list;
  try {
    list = await invoke("get_history", { agentId: address, topic });
  } catch (err) {
    if (gen !== chat.gen) return;
    showToast(tr("chat.history.failed", { err: userErrorText(err) }));
    chat.list = [];
    chat.from = 0;
    chat.noHistory = true;
    drawList();
    return;
  }
  if (gen !== chat.gen) return;
  chat.noHistory = false;
  let next = (Array.isArray(list) ? list : []).map((m, i) => ({ ...m, histIndex: i }));
  // The user's messages still in the outbox follow the stored ones.
  for (const e of pendingFor(readOutbox(), address, topic, next)) {
    next.push({ role: "user", text: e.text, ts: e.ts, mid: e.mid, local: true, attachments: e.attachments ?? [] });
  }
  next = dropRepeated(next);
  next = bridge.carryOver(next);
  chat.list = same ? keepLocalNotices(chat.list, next, stableIds) : next;
  const last = chat.list[chat.list.length - 1];
  if (last && !topic) noteRecent(splitAddress(address).agentId, last);

  const ids = stableIds(chat.list);
  let lineAt = null;
  if (same) {
    lineAt = newLineAfterReload({ list: chat.list, ids, oldIds: before.oldIds, keptId: before.keptId, atEnd: before.place.atEnd });
    if (!before.place.atEnd) {
      const known = new Set(before.oldIds);
      const arrived = chat.list.filter((m, i) => m.role !== "user" && !known.has(ids[i])).length;
      view.below += arrived;
      if (arrived && openAgentKind().http) refreshUnread().then(drawJump);
    }
  } else {
    lineAt = firstUnreadIndex(chat.list, unreadCount() ?? 0);
    chat.openedAtUnread = lineAt !== null;
  }
  chat.lineId = lineAt === null ? null : ids[lineAt];
  const placeAt = same && !before.place.atEnd ? placeIndex(chat.list, before.place) : null;
  chat.from = firstRendered({ length: chat.list.length, drawnBefore: same ? before.drawn : 0, firstUnread: lineAt, placeAt });
  drawList();
  drawMarks();
  if (same && !before.place.atEnd) putBack(before.place);
  else if (!same && chat.openedAtUnread) showLine();
  else {
    scrollToEnd();
    reachedEnd();
  }
  if (!turnsHere().length) followLiveTurn(address, topic, gen);
  bridge.afterLoad(gen, quiet);
}

// Opened at its unread messages: the line near the top of the view.
function showLine() {
  const el = area();
  const line = byId("new-messages-line");
  if (!el || !line) return scrollToEnd();
  setTop(el, el.scrollTop + line.getBoundingClientRect().top - el.getBoundingClientRect().top - 8);
  view.follow = atEndNow(el);
  noteAnchor();
  drawJump();
}

function noteRecent(agentId, m) {
  try {
    const recent = JSON.parse(localStorage.getItem("novra.recent") || "{}");
    const { ts, text } = recentEntry(m);
    localStorage.setItem("novra.recent", JSON.stringify(recordRecent(recent, agentId, ts, text)));
  } catch {}
}

// Adds one message at the end of the open chat's list and screen. `drawn`,
// when given, is a row already on screen whose bubble shows the message's
// text (a streamed reply that just ended): it becomes the message's row where
// it stands instead of the text being drawn again.
export function appendMessageRow(m, drawn = null) {
  const el = messagesEl();
  if (!el) return;
  if (!chat.list.length) {
    for (const c of [...el.children]) if (c !== drawn && !c.classList.contains("streaming")) c.remove();
  }
  chat.list.push(m);
  const ids = messageIds(chat.list);
  const i = chat.list.length - 1;
  const seps = el.querySelectorAll(".day-sep");
  const needSep = !isToday(seps[seps.length - 1]);
  const base = rowOptions();
  const opts = { ...base, extras: (mm) => base.extras(mm, i) };
  const shown = drawn ? { ...m, text: "" } : m;
  const row = messageRow(shown, { ...opts, ...opts.extras(m), index: i, id: ids[i] });
  const markup = html`${needSep ? rowsHtml([shown], 0, opts) : row}`;
  const tmp = document.createElement("div");
  setHtml(tmp, markup);
  for (const node of tmp.querySelectorAll("[data-msg-idx]")) {
    node.classList.add("fresh");
    node.dataset.msgIdx = String(i);
    node.dataset.messageId = ids[i];
    noteRow(node, null, bubbleKey(m, opts.extras(m).card));
  }
  const bubble = [...el.querySelectorAll(".msg-row.streaming")].find((n) => n !== drawn) ?? null;
  const made = tmp.lastElementChild;
  if (drawn && made && patchAround(drawn, made)) {
    drawn.classList.remove("fresh");
    noteRow(drawn, null, bubbleKey(m, opts.extras(m).card));
    made.remove();
    // Where it stands is where it belongs unless another turn's bubble is
    // before it; moving it would cost the drawing this saves.
    if (bubble && drawn.compareDocumentPosition(bubble) & Node.DOCUMENT_POSITION_PRECEDING) el.insertBefore(drawn, bubble);
    while (tmp.firstChild) el.insertBefore(tmp.firstChild, drawn);
  } else {
    drawn?.remove();
    while (tmp.firstChild) el.insertBefore(tmp.firstChild, bubble);
  }
  if (m.role === "user" || view.follow) scrollToEnd();
  else {
    view.below += 1;
    drawJump();
    if (openAgentKind().http) refreshUnread().then(drawJump);
  }
}

function isToday(sep) {
  if (!sep) return false;
  const d = new Date();
  const day = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
  return sep.dataset.day === day;
}

// Failures of the window itself (not from the history) go away when new
// messages arrive from the bridge.
export function clearLocalNotices() {
  if (!chat.list.some((m) => m.local && m.kind === "error")) return;
  chat.list = chat.list.filter((m) => !(m.local && m.kind === "error"));
  redrawRows();
}

// ---- row actions ----

async function rowAction(act, row, btn) {
  const i = Number(row.dataset.msgIdx);
  const m = chat.list[i];
  if (!m) return;
  if (act === "resend") return resendMessage(m);
  if (act === "reply") return openReply(m);
  if (act === "stop") return stopTurn(chat.address, chat.topic);
  if (act === "react") return bridge.openPicker(row, i);
  if (act === "chip") return bridge.toggleReaction(i, btn.dataset.emoji);
  if (act === "allow" || act === "deny") return bridge.decide(i, act === "allow");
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
      await loadChat(address, topic, true);
    });
  }
}

export function wireChat() {
  hooks.loadChat = (address, topic, quiet) => loadChat(address, topic, quiet);
  hooks.agentPictureLoaded = drawPicture;
  wireSend();
  wireComposer();
  wireBridgeChat();
  const el = area();
  if (el) {
    // The window keeps the place itself, the same in every web view.
    el.style.overflowAnchor = "none";
    el.addEventListener("scroll", onScroll, { passive: true });
    for (const type of ["wheel", "touchmove", "mousedown"]) el.addEventListener(type, markGesture, { passive: true });
    if (typeof ResizeObserver === "function" && messagesEl()) new ResizeObserver(onResize).observe(messagesEl());
  }
  document.addEventListener("keydown", onKey, true);
  byId("jump-bottom")?.addEventListener("click", () => {
    scrollToEnd();
    reachedEnd();
  });
  messagesEl()?.addEventListener("click", (e) => {
    const link = e.target.closest("[data-extlink]");
    if (link) {
      e.preventDefault();
      const url = link.dataset.url;
      invoke("open_url_cmd", { url }).catch(() => opener.openUrl(url).catch(() => {}));
      return;
    }
    const btn = e.target.closest(".msg-act, .msg-resend, .notice-stop, .react-chip, .confirm-buttons button, .react-pick");
    if (!btn) return;
    if (btn.tagName === "A") e.preventDefault();
    if (btn.classList.contains("react-pick")) return;
    const row = btn.closest(".msg-row");
    if (row) rowAction(btn.dataset.act, row, btn);
  });
}
