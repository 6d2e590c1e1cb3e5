// The turn registry: every turn this window follows and, per chat, the
// running turn with the bubble, the turns started while it ran, the wait
// for a late reply, the session of the last turn and the messages queued.
import { kindOf, state } from "../state.js";
import { agentOf, chat, chatKey, sameChat } from "./current.js";
import { attachBubble, awaitBubble } from "./bubble.js";

// Every turn this window follows, by request id: the running turn of each
// chat, its followers, turns re-attached after a reload, and turns whose
// watchdog fired but whose final may still come.
export const turns = new Map();
export const running = new Map();   // chat key -> the turn with the bubble
export const followers = new Map(); // chat key -> turns started while it ran
export const awaiting = new Map();  // chat key -> {address, topic, since, reqId}
export const sessions = new Map();  // chat key -> the session id of the last turn

export const keyOf = (t) => chatKey(t.address, t.topic);
export const secondsSince = (ms) => Math.round((Date.now() - ms) / 1000);

// One queue per chat: the messages waiting for their turn, whether its
// runner is going, and the sends under way.
const queues = new Map();

export function queueOf(key) {
  if (!queues.has(key)) queues.set(key, { items: [], pumping: false, active: new Set() });
  return queues.get(key);
}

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

export function register(turn) {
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

export function unregister(turn) {
  const key = keyOf(turn);
  turns.delete(turn.reqId);
  if (running.get(key) === turn) running.delete(key);
  const f = (followers.get(key) ?? []).filter((x) => x !== turn);
  if (f.length) followers.set(key, f);
  else followers.delete(key);
}

// A follower that showed activity takes the place of a running turn that
// ended, with the bubble of what it did so far.
export function promote(key) {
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
export function confirmableFor(address) {
  const agent = agentOf(address);
  if (agent) return kindOf(agent) === "http";
  return state.agents.length ? false : undefined;
}
