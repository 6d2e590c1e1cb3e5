// Delivery marks under the user's messages: which mark a message gets, and
// whether a mark already shown may give way to it. Pure rules; marks.js
// gathers the facts and draws.

export const MARKS = {
  waiting: { icon: "🕓", key: "msg.waiting" },
  queued: { icon: "🕓", key: "msg.queued" },
  sent: { icon: "✓", key: "msg.sent" },
  delivered: { icon: "✓✓", key: "msg.delivered" },
  working: { icon: "⏳", key: "msg.working" },
  inserted: { icon: "📥", key: "msg.inserted" },
  read: { icon: "✓✓", key: "msg.read", accent: true },
  unsure: { icon: "❔", key: "msg.unsure", retry: true },
  error: { icon: "⚠", key: "msg.failed", retry: true },
};

const RANK = { waiting: 0, queued: 1, sent: 2, delivered: 3, inserted: 4, working: 4, read: 5 };

const RECENT_MS = 31 * 60 * 1000;

// The key a message is remembered by in the unsure and file-failure stores:
// its text and attachment names, or its mid.
export function messageKey(m) {
  const names = (m?.attachments ?? []).map((a) => String(a?.name ?? ""));
  if (names.length || !m?.mid) return JSON.stringify([String(m?.text ?? ""), ...names]);
  return m.mid;
}

// Local time "YYYY-MM-DD HH:MM" (or "HH:MM" of today) as milliseconds; NaN
// when it cannot be read.
export function messageTime(ts, now = Date.now()) {
  const t = String(ts ?? "").trim();
  let m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})/.exec(t);
  if (m) return new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5]).getTime();
  m = /^(\d{1,2}):(\d{2})$/.exec(t);
  if (m) {
    const d = new Date(now);
    d.setHours(+m[1], +m[2], 0, 0);
    return d.getTime();
  }
  return NaN;
}

// The mark of one user message. facts:
//   entry       its outbox entry (or null); inFlight: being sent now
//   fileFailed  a file send of it failed; unsure: its fate is unknown
//   repliedAfter  a normal agent reply follows it (clears a file failure)
//   running     the chat's running turn is this message, without reply yet
//   inserted / queued   it is among the inserted followers / still queued
//   beforeLastReply     it stands before the chat's last normal agent reply
//   lastAfterReply      it is the last user message after that reply
//   ts, serverTs / rawTs  its times
export function deliveryMark(f, now = Date.now()) {
  const entry = f.entry ?? null;
  if (entry?.failed) return "error";
  if (entry && !entry.dispatched && !f.inFlight && !f.running) return "waiting";
  if (f.fileFailed && !f.repliedAfter) return "error";
  if (f.unsure) return "unsure";
  if (f.running) return "working";
  if (f.inserted) return "inserted";
  if (f.queued) return "queued";
  if (f.beforeLastReply) return "read";
  if (f.lastAfterReply) {
    const at = messageTime(f.ts, now);
    if (Number.isNaN(at) || now - at <= RECENT_MS) return "working";
  }
  if (f.serverTs || f.rawTs) return "delivered";
  return "sent";
}

// Whether a shown mark gives way to a newly computed one: marks only move
// up, except that error and unsure always replace, working and inserted may
// fall back to delivered or sent, inserted and working may become one
// another (the turn took the message in, or the message's own turn runs),
// and a message that is being sent again leaves error and unsure.
export function markMayReplace(shown, next) {
  if (!shown || shown === next) return true;
  if (next === "error" || next === "unsure") return true;
  // The message went back into the outbox (a network failure before any
  // answer): it waits again, whatever it showed while under way.
  if (next === "waiting") return true;
  if (shown === "error" || shown === "unsure") return true;
  if ((shown === "working" || shown === "inserted") && (next === "delivered" || next === "sent")) return true;
  if (shown === "inserted" && next === "working") return true;
  // Same rank, but news: the running turn took the message in.
  if (shown === "working" && next === "inserted") return true;
  return (RANK[next] ?? 0) > (RANK[shown] ?? 0);
}
