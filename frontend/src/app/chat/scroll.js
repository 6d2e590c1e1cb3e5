// Scrolling the message area: following its end, the jump button and its
// count, the reader's place kept across redraws and growing rows, and the
// gestures that tell the user's scrolling from the window's own.
import { byId } from "../../ui/dom.js";
import { NEAR_END_PX, SCROLL_KEYS, badgeText, followAfterScroll, placeIndex, placeKey } from "./list-rules.js";
import { splitAddress, state } from "../state.js";
import { markChatRead } from "../sidebar/index.js";
import { chat, messagesEl, openAgentKind } from "./current.js";

// The list follows its end while the user is near it; rows that arrive
// while scrolled up are counted on the jump button. gestureAt is the last
// wheel, touch, press or scrolling key; placedTop where the window itself
// last put the list.
export const scroll = { follow: true, below: 0, gestureAt: 0, placedTop: null, anchor: null };

export const area = () => byId("chat-area");

export function setTop(el, top) {
  el.scrollTop = top;
  scroll.placedTop = el.scrollTop;
}

const atEndNow = (el) => el.scrollHeight - el.scrollTop - el.clientHeight < NEAR_END_PX;

export function scrollToEnd() {
  const el = area();
  if (el) setTop(el, el.scrollHeight);
  scroll.follow = true;
  scroll.below = 0;
  noteAnchor();
  drawJump();
}

// The jump button's count: the bridge's unread count for bridge chats,
// else the rows that arrived while scrolled up.
export function unreadCount() {
  const { agentId, subId } = splitAddress(chat.address);
  const u = state.unread?.[agentId];
  if (!openAgentKind().http || subId || !u) return null;
  return chat.topic ? u.topics?.[chat.topic] ?? 0 : u.own ?? 0;
}

export function drawJump() {
  byId("jump-bottom")?.classList.toggle("hidden", scroll.follow);
  const badge = byId("jump-bottom-badge");
  if (!badge) return;
  const text = badgeText(unreadCount() ?? scroll.below, chat.list.length);
  badge.textContent = text;
  badge.classList.toggle("hidden", !text);
}

// The end reached by the user: the count is cleared and the chat read.
export function reachedEnd() {
  scroll.below = 0;
  drawJump();
  if (chat.address && !chat.noHistory) {
    const { agentId, subId } = splitAddress(chat.address);
    if (!subId) markChatRead(agentId, chat.topic);
  }
}

function onScroll(nearTop) {
  const el = area();
  if (!el) return;
  const atEnd = atEndNow(el);
  const was = scroll.follow;
  scroll.follow = followAfterScroll({ atEnd, follow: scroll.follow, now: Date.now(), gestureAt: scroll.gestureAt, top: el.scrollTop, placedTop: scroll.placedTop });
  if (atEnd && !was) reachedEnd();
  noteAnchor();
  drawJump();
  nearTop();
}

function markGesture() {
  scroll.gestureAt = Date.now();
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

export function noteAnchor() {
  scroll.anchor = scroll.follow ? null : visibleRow();
}

// Rows above the view that grow (pictures loading) push the text down; the
// list is moved by the same amount so the text in view stays where it was.
function onResize() {
  const el = area();
  if (!el) return;
  if (scroll.follow) {
    setTop(el, el.scrollHeight);
    return;
  }
  const a = scroll.anchor;
  if (!a || !a.row.isConnected) return;
  const delta = a.row.getBoundingClientRect().top - el.getBoundingClientRect().top - a.offset;
  if (Math.abs(delta) >= 1) setTop(el, el.scrollTop + delta);
}

// The reader's place: at the end, or the first visible row's place key,
// index and distance from the list's top.
export function notePlace() {
  const el = area();
  if (!el || scroll.follow || atEndNow(el)) return { atEnd: true };
  const v = visibleRow();
  if (!v) return { atEnd: true };
  const index = Number(v.row.dataset.msgIdx);
  const m = chat.list[index];
  return m ? { atEnd: false, key: placeKey(m), index, offset: v.offset } : { atEnd: true };
}

export function putBack(place) {
  const el = area();
  const at = place && !place.atEnd ? placeIndex(chat.list, place) : null;
  const row = at === null ? null : messagesEl()?.querySelector(`.msg-row[data-msg-idx="${at}"]`);
  if (!el || !row) return scrollToEnd();
  const now = row.getBoundingClientRect().top - el.getBoundingClientRect().top;
  setTop(el, el.scrollTop + now - place.offset);
  scroll.follow = false;
  noteAnchor();
  drawJump();
}

// Opened at its unread messages: the line near the top of the view.
export function showLine() {
  const el = area();
  const line = byId("new-messages-line");
  if (!el || !line) return scrollToEnd();
  setTop(el, el.scrollTop + line.getBoundingClientRect().top - el.getBoundingClientRect().top - 8);
  scroll.follow = atEndNow(el);
  noteAnchor();
  drawJump();
}

// The list's scrolling, gestures, growing rows and jump button. `nearTop`
// runs after every scroll (the view draws earlier rows there).
export function wireScroll(nearTop) {
  const el = area();
  if (el) {
    // The window keeps the place itself, the same in every web view.
    el.style.overflowAnchor = "none";
    el.addEventListener("scroll", () => onScroll(nearTop), { passive: true });
    for (const type of ["wheel", "touchmove", "mousedown"]) el.addEventListener(type, markGesture, { passive: true });
    if (typeof ResizeObserver === "function" && messagesEl()) new ResizeObserver(onResize).observe(messagesEl());
  }
  document.addEventListener("keydown", onKey, true);
  byId("jump-bottom")?.addEventListener("click", () => {
    scrollToEnd();
    reachedEnd();
  });
}
