// Rules of the message list that do not need a window: where a reload of
// the same chat puts the reader back, where the "new messages" line goes,
// which rows are drawn first, which repeated messages are hidden, and when
// the list stops following its end.
import { previewRecord } from "../agent-view.js";
import { FIRST_ROWS, isNotice } from "./render.js";

export const NEAR_END_PX = 80;
export const GESTURE_MS = 700;

// The key a row keeps its place by across a reload.
export function placeKey(m) {
  return `${m.role}|${m.ts ?? ""}|${[...String(m.text ?? "")].slice(0, 40).join("")}`;
}

// After a reload: the index of the row to bring back to the saved offset —
// the row with the same place key nearest to the old index, else the row at
// the old index, else null (scroll to the end).
export function placeIndex(list, place) {
  if (!place) return null;
  let best = null;
  list.forEach((m, i) => {
    if (placeKey(m) !== place.key) return;
    if (best === null || Math.abs(i - place.index) < Math.abs(best - place.index)) best = i;
  });
  if (best !== null) return best;
  return place.index >= 0 && place.index < list.length ? place.index : null;
}

const isReply = (m) => m.role !== "user" && !m.kind && !isNotice(m);

// Where the unread messages start: the newest `count` messages of the agent
// (the user's own and notices are never unread). Null when nothing is unread.
export function firstUnreadIndex(list, count) {
  let left = Math.max(0, Math.floor(Number(count) || 0));
  if (!left) return null;
  let at = null;
  for (let i = list.length - 1; i >= 0 && left > 0; i--) {
    if (list[i].role === "user" || isNotice(list[i])) continue;
    at = i;
    left -= 1;
  }
  return at;
}

// The first row drawn: the newest 80, or as many as were drawn before a
// reload, or from 5 before the first unread when that lies further up, and
// never after the row the reader is to be put back at.
export function firstRendered({ length, drawnBefore = 0, firstUnread = null, placeAt = null }) {
  let from = Math.max(0, length - Math.max(FIRST_ROWS, drawnBefore));
  if (firstUnread !== null && firstUnread < from) from = Math.max(0, firstUnread - 5);
  if (placeAt !== null && placeAt < from) from = placeAt;
  return from;
}

// The index the "new messages" line stands before after a reload of the
// same chat: kept at the message it marked when the chat was opened at its
// unread messages; otherwise before the first agent message that was not
// there before, when the reader was away from the end; else none.
export function newLineAfterReload({ list, ids, oldIds, keptId = null, atEnd }) {
  if (keptId) {
    const at = ids.indexOf(keptId);
    if (at >= 0) return at;
  }
  if (atEnd || !oldIds) return null;
  const known = new Set(oldIds);
  for (let i = 0; i < ids.length; i++) if (!known.has(ids[i]) && list[i]?.role !== "user") return i;
  return null;
}

// Hides the earlier copy of a user message with attachments that was sent
// again (same text and attachment names as the previous user message, no
// agent reply between them). Each kept message keeps its own fields, so the
// history index that deletion names stays that of the stored row.
export function dropRepeated(list) {
  const hidden = new Set();
  let prevUser = -1;
  let replied = false;
  list.forEach((m, i) => {
    if (m.role !== "user") {
      if (isReply(m)) replied = true;
      return;
    }
    const names = (m.attachments ?? []).map((a) => a?.name ?? a?.path ?? "");
    if (prevUser >= 0 && !replied && names.length) {
      const p = list[prevUser];
      const pNames = (p.attachments ?? []).map((a) => a?.name ?? a?.path ?? "");
      if (String(p.text ?? "") === String(m.text ?? "") && pNames.join("\n") === names.join("\n")) hidden.add(prevUser);
    }
    prevUser = i;
    replied = false;
  });
  return hidden.size ? list.filter((_, i) => !hidden.has(i)) : list;
}

// Whether the list still follows its end after a scroll event. At the end
// it always does. Away from it, a gesture made within 700 ms stops it; a
// scroll without a gesture stops it only when the position moved by itself
// (not to where the window put it).
export function followAfterScroll({ atEnd, follow, now, gestureAt, top, placedTop }) {
  if (atEnd) return true;
  if (now - gestureAt <= GESTURE_MS) return false;
  if (placedTop !== null && placedTop !== undefined && Math.abs(top - placedTop) <= 1) return follow;
  return false;
}

// Keys that scroll the list when the focus is not in a text field.
export const SCROLL_KEYS = new Set(["PageUp", "PageDown", "Home", "End", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", " "]);

// The jump button's badge: capped at the number of messages, "99+" above
// 99, nothing at 0.
export function badgeText(count, total) {
  const n = Math.min(Math.max(0, Math.floor(Number(count) || 0)), Math.max(0, total));
  if (n <= 0) return "";
  return n > 99 ? "99+" : String(n);
}

// Queue notices ("⏳ Сообщение в очереди…") that name a way to interrupt get
// a stop link on agents of kind "http", but only after the last agent reply.
export function isQueueNotice(m) {
  return m.role !== "user" && /^⏳\uFE0F?\s*Сообщение в очереди/u.test(String(m.text ?? ""));
}

export function stopLinkIndexes(list, httpAgent) {
  if (!httpAgent) return new Set();
  let lastReply = -1;
  list.forEach((m, i) => {
    if (isReply(m)) lastReply = i;
  });
  const out = new Set();
  list.forEach((m, i) => {
    if (i > lastReply && isQueueNotice(m) && /прервать/iu.test(String(m.text ?? ""))) out.add(i);
  });
  return out;
}

// The sidebar's note of a chat's last message: its time in seconds (the
// stored date and time, else now for a message with the time alone) and its
// preview as it is kept (white space folded, whose message it is, whether it
// carries attachments alone; the sidebar says the words for these in the
// window's language).
export function recentEntry(m, nowMs = Date.now()) {
  // Stored times name the minute, the window's own rows only the time of
  // day: every time here is a minute, so that a message of the same minute
  // counts as not older than one recorded with the clock's seconds.
  const ts = String(m.ts ?? "");
  const at = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{1,2}):(\d{2})/.exec(ts);
  const now = new Date(nowMs);
  const hm = at ? null : /^(\d{1,2}):(\d{2})$/.exec(ts.trim());
  const ms = at ? new Date(+at[1], +at[2] - 1, +at[3], +at[4], +at[5]).getTime()
    : hm ? new Date(now.getFullYear(), now.getMonth(), now.getDate(), +hm[1], +hm[2]).getTime()
      : new Date(now.getFullYear(), now.getMonth(), now.getDate(), now.getHours(), now.getMinutes()).getTime();
  const preview = previewRecord(m) ?? { text: "", role: String(m.role ?? ""), filesOnly: false };
  return { ts: Math.floor(ms / 1000), ...preview };
}

// The same failure told again right under its own notice (a message that
// waits in the outbox fails once more each time it is retried): the chat
// keeps one notice per cause.
export function repeatsLastNotice(list, text) {
  const last = list[list.length - 1];
  return Boolean(last?.local && last.kind === "error" && last.text === text);
}

// The window's own failure notices are not in the stored history. A reload
// of the same chat keeps each after the message it followed (at the end when
// that message is gone); new messages from the bridge remove them elsewhere.
// `ids` gives the messages' identities.
export function keepLocalNotices(oldList, newList, ids) {
  const isLocal = (m) => Boolean(m.local) && m.kind === "error";
  if (!oldList.some(isLocal)) return newList;
  const oldIds = ids(oldList);
  const after = new Map(); // identity of the message before -> notices
  let anchor = null;
  oldList.forEach((m, i) => {
    if (!isLocal(m)) anchor = oldIds[i];
    else if (after.has(anchor)) after.get(anchor).push(m);
    else after.set(anchor, [m]);
  });
  const take = (id) => {
    const got = after.get(id) ?? [];
    after.delete(id);
    return got;
  };
  const out = [...take(null)];
  ids(newList).forEach((id, i) => out.push(newList[i], ...take(id)));
  for (const rest of after.values()) out.push(...rest);
  return out;
}
