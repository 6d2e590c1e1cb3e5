// Rules of a bridge conversation on screen: reaction keys and chips, the
// bridge's raw history matched to the displayed messages, approval cards and
// their decisions. Pure, so each rule can be checked without a window.

export const REACTION_EMOJIS = ["👍", "❤️", "🔥", "😂", "👏", "🙏"];

const isUser = (role) => role === "user";

// The key the bridge knows a message's reactions by; a message the bridge
// has not named yet is kept by its place in the list.
export function reactionKey(m, index) {
  if (m?.rawTs) return `${isUser(m.role) ? "user" : "assistant"}|${m.rawTs}`;
  return `pending:${index}`;
}

// The chips of one key as the bridge lists them: entries without an emoji
// are dropped, a missing or non-positive count counts 1.
export function cleanChips(list) {
  if (!Array.isArray(list)) return [];
  const out = [];
  for (const r of list) {
    if (!r || typeof r.emoji !== "string" || !r.emoji) continue;
    const n = Number(r.count);
    out.push({
      emoji: r.emoji,
      count: Number.isFinite(n) && n > 0 ? Math.floor(n) : 1,
      by: Array.isArray(r.by) ? r.by.map(String) : [],
      mine: Boolean(r.mine),
    });
  }
  return out;
}

// The whole reaction map of an answer {reactions: {key: [...]}}.
export function cleanReactionMap(body) {
  const src = body && typeof body === "object" && body.reactions && typeof body.reactions === "object" ? body.reactions : {};
  const out = {};
  for (const [key, list] of Object.entries(src)) {
    const chips = cleanChips(list);
    if (chips.length) out[key] = chips;
  }
  return out;
}

// Toggling an emoji as the user sees it at once: adding raises the count,
// adds me to "by" and marks it mine; removing lowers the count and drops the
// chip at 0. Gives the new chips and whether it was an addition.
export function toggleChip(chips, emoji, me) {
  const list = (chips ?? []).map((c) => ({ ...c, by: [...(c.by ?? [])] }));
  const at = list.findIndex((c) => c.emoji === emoji);
  if (at >= 0 && list[at].mine) {
    const c = list[at];
    c.count -= 1;
    c.mine = false;
    if (me) c.by = c.by.filter((b) => b !== me);
    if (c.count <= 0) list.splice(at, 1);
    return { chips: list, adding: false };
  }
  if (at >= 0) {
    const c = list[at];
    c.count += 1;
    c.mine = true;
    if (me && !c.by.includes(me)) c.by.push(me);
  } else {
    list.push({ emoji, count: 1, by: me ? [me] : [], mine: true });
  }
  return { chips: list, adding: true };
}

// The bridge's raw history entries that carry a time: {role, text, ts, kind,
// confirmId, confirmState, confirmBy}. The time is ts, else the part of the
// id after its first "|".
export function rawEntries(list) {
  if (!Array.isArray(list)) return [];
  const out = [];
  for (const e of list) {
    if (!e || typeof e !== "object") continue;
    let ts = e.ts != null && e.ts !== "" ? String(e.ts) : "";
    if (!ts && typeof e.id === "string" && e.id.includes("|")) ts = e.id.slice(e.id.indexOf("|") + 1);
    if (!ts) continue;
    out.push({
      role: String(e.role ?? ""), text: String(e.text ?? ""), ts, kind: e.kind ?? "",
      confirmId: e.confirmId ?? null, confirmState: e.confirmState ?? null, confirmBy: e.confirmBy ?? null,
    });
  }
  return out;
}

const ATTACH_TAIL = /^\s*\[Вложения от пользователя/;

function textsMatch(m, e) {
  const shown = String(m.text ?? "").trim();
  const raw = String(e.text ?? "").trim();
  if (shown === raw) return true;
  return isUser(m.role) && raw.startsWith(shown) && ATTACH_TAIL.test(raw.slice(shown.length));
}

// Matches the raw entries in order, each to the next displayed message of
// the same side whose text is the same (for the user's messages also: the
// entry's text is the message's followed by the attachment block). An entry
// that matches nothing further on is skipped. Gives [{index, entry}].
export function matchRawHistory(messages, entries) {
  const out = [];
  let from = 0;
  for (const e of entries) {
    for (let i = from; i < messages.length; i++) {
      const m = messages[i];
      if (isUser(m.role) !== isUser(e.role) || !textsMatch(m, e)) continue;
      out.push({ index: i, entry: e });
      from = i + 1;
      break;
    }
  }
  return out;
}

// The message after a match: its rawTs, and for an approval request the
// card's fields (its state and decider only when the entry gives them).
export function applyRawEntry(m, e) {
  const next = { ...m, rawTs: e.ts };
  if (e.kind === "confirm") {
    next.kind = "confirm";
    if (e.confirmId) next.confirmId = String(e.confirmId);
    if (e.confirmState) next.confirmState = String(e.confirmState);
    if (e.confirmBy) next.confirmBy = String(e.confirmBy);
  }
  return next;
}

// ---- approval cards ----

export const CONFIRM_OUTCOMES = {
  allowed: "confirm.ask.allowed",
  denied: "confirm.ask.denied",
  expired: "confirm.ask.expired",
  decided: "confirm.ask.already",
};

export const isApproval = (m) => m?.kind === "confirm" && Boolean(m.confirmId);

// A card's text without its leading lock.
export const approvalText = (text) => String(text ?? "").replace(/^🔐\uFE0F?\s*/u, "");

// What a card shows: the outcome (with who decided), the owner-only line,
// or the two buttons (disabled while the decision is on its way).
export function approvalView(state, by, canConfirm) {
  if (CONFIRM_OUTCOMES[state]) return { mode: "outcome", key: CONFIRM_OUTCOMES[state], by: by ?? "" };
  if (canConfirm === false) return { mode: "owner", key: "confirm.ask.ownerOnly" };
  return { mode: "buttons", sending: state === "deciding" };
}

const ok2xx = (s) => Number(s) >= 200 && Number(s) < 300;

// The answer to a decision: the new state, the decider, a toast key, and
// whether the card goes back to its buttons. A pending answer counts as the
// chosen outcome.
export function decisionOutcome(reply, allow) {
  const status = Number(reply?.status);
  const body = reply?.body && typeof reply.body === "object" ? reply.body : {};
  if (ok2xx(status)) {
    const state = ["allowed", "denied", "expired"].includes(body.state) ? body.state : allow ? "allowed" : "denied";
    return { state, by: body.decidedBy ?? null, toast: null, release: false };
  }
  if (status === 409) return { state: "decided", by: body.decidedBy ?? null, toast: "confirm.ask.already", release: false };
  if (status === 410) return { state: "expired", by: null, toast: "confirm.ask.expired", release: false };
  return { state: null, by: null, toast: status === 403 ? "confirm.ask.forbidden" : "confirm.ask.failed", release: true };
}

// The answer to a state question: a settled state, "expired" for 404 and
// 410, or null when it says nothing new.
export function stateOutcome(reply) {
  const status = Number(reply?.status);
  if (status === 404 || status === 410) return { state: "expired", by: null };
  const body = reply?.body && typeof reply.body === "object" ? reply.body : {};
  if (ok2xx(status) && CONFIRM_OUTCOMES[body.state]) return { state: body.state, by: body.decidedBy ?? null };
  return null;
}

// Reactions an older version kept in local storage for the general chat:
// {key: [emoji, ...]} or {key: {emoji: true}} or {key: [{emoji}]}. Gives
// [{key, emoji}] for keys the bridge can know.
export function legacyReactions(text) {
  let v;
  try {
    v = JSON.parse(text);
  } catch {
    return [];
  }
  if (!v || typeof v !== "object" || Array.isArray(v)) return [];
  const out = [];
  for (const [key, val] of Object.entries(v)) {
    if (!/^(user|assistant)\|./.test(key)) continue;
    let emojis = [];
    if (Array.isArray(val)) emojis = val.map((x) => (typeof x === "string" ? x : x?.emoji));
    else if (val && typeof val === "object") emojis = Object.keys(val).filter((k) => val[k]);
    else if (typeof val === "string") emojis = [val];
    for (const emoji of emojis) if (typeof emoji === "string" && emoji) out.push({ key, emoji });
  }
  return out;
}

// Sends one reaction change: a 409 (the bridge does not know the message)
// is final; other failures are tried twice more, `delays` apart. Gives
// {outcome: "ok" | "conflict" | "failed", reactions}.
export async function sendReaction(call, sleep, delays = [1500, 3000]) {
  for (let attempt = 0; attempt <= delays.length; attempt++) {
    if (attempt > 0) await sleep(delays[attempt - 1]);
    let reply;
    try {
      reply = await call();
    } catch {
      reply = null;
    }
    const status = Number(reply?.status);
    if (ok2xx(status)) return { outcome: "ok", reactions: reply.body?.reactions };
    if (status === 409) return { outcome: "conflict", reactions: null };
  }
  return { outcome: "failed", reactions: null };
}
