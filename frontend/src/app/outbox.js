// The outbox: the user's messages that have not reached the agent yet, kept
// per account so they survive a restart or a lost network. Pure rules here;
// the chat view reads and writes the store.
import { newMid } from "./chat-render.js";

export const MAX_TRIES = 20;
const FAILED_KEPT = 50;
const FAILED_AGE_MS = 7 * 24 * 3600 * 1000;

// Entries as read back: without an agent or a text they are dropped, a
// missing mid gets a new one, and only the 50 newest failed entries younger
// than 7 days are kept.
export function cleanOutbox(entries, now = Date.now()) {
  if (!Array.isArray(entries)) return [];
  const ok = entries
    .filter((e) => e && typeof e.agentId === "string" && e.agentId && typeof e.text === "string")
    .map((e) => (e.mid ? e : { ...e, mid: newMid() }));
  const failed = ok.filter((e) => e.failed && now - Number(e.createdAt ?? 0) < FAILED_AGE_MS)
    .sort((a, b) => Number(b.createdAt ?? 0) - Number(a.createdAt ?? 0)).slice(0, FAILED_KEPT);
  const keep = new Set(failed);
  return ok.filter((e) => !e.failed || keep.has(e));
}

const sameTopic = (a, b) => (a ?? null) === (b ?? null);

// The entries of one chat that the stored history does not hold yet.
export function pendingFor(entries, agentId, topic, history) {
  const mids = new Set(history.map((m) => m.mid).filter(Boolean));
  return entries.filter((e) => e.agentId === agentId && sameTopic(e.topic, topic) && !mids.has(e.mid));
}

// The delivery mark of a user's message: from the outbox first, then from
// the running turn, then from where it stands.
export function deliveryMark({ entry, running, replied }) {
  if (entry?.failed) return "error";
  if (entry && !entry.dispatched) return "waiting";
  if (running) return "working";
  if (replied) return "read";
  return "sent";
}

export const MARKS = {
  waiting: { icon: "🕓", key: "msg.waiting" },
  working: { icon: "⏳", key: "msg.working" },
  sent: { icon: "✓", key: "msg.sent" },
  read: { icon: "✓✓", key: "msg.read" },
  error: { icon: "⚠", key: "msg.failed" },
};
