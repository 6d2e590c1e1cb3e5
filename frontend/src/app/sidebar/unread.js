// Unread counts of the bridge agents: read from the bridge, lowered at once
// when a chat is read here (and put back if the bridge refuses, to be marked
// again with the next snapshot), and followed when the same user reads a
// chat elsewhere.
import { invoke } from "../../shared/ipc.js";
import { storage } from "../../ui/storage.js";
import { agentById, kindOf, state } from "../state.js";
import { noUnread, readElsewhere, readHere, unreadFromSnapshot } from "./rules.js";
import { hasHttpAgent, screen } from "./state.js";

const pendingReads = new Set(); // "agentId|topicId" being marked read
const readDebts = new Set(); // the same, refused by the bridge: marked again after the next snapshot
let me = "";

export async function refreshUnread() {
  if (!hasHttpAgent()) return;
  const gen = state.accountGen;
  let snap;
  try {
    snap = await invoke("bridge_unread");
  } catch {
    return;
  }
  if (gen !== state.accountGen || !snap || typeof snap !== "object") return;
  me = String(snap.me ?? "");
  Object.assign(state.unread, unreadFromSnapshot(state.unread, snap, pendingReads));
  for (const debt of [...readDebts]) {
    readDebts.delete(debt);
    const [agentId, topicId] = debt.split("|");
    markChatRead(agentId, topicId || null, true);
  }
  screen.redraw();
}

// An account's first main layout marks everything read once, so that a
// history from before the counts existed does not show as unread.
export async function markAllReadOnce() {
  if (!hasHttpAgent() || !me) return;
  const key = `novra.unread.readall.v1:${me}`;
  if (storage.get(key) === "1") return;
  try {
    await invoke("bridge_read_all");
    storage.set(key, "1");
    refreshUnread();
  } catch {}
}

// Only while the window is seen, unless `force`d.
export async function markChatRead(agentId, topicId = null, force = false) {
  const agent = agentById(agentId);
  if (kindOf(agent) !== "http") return;
  const key = `${agentId}|${topicId ?? ""}`;
  const visible = document.visibilityState === "visible" && document.hasFocus();
  if (!force && (!visible || pendingReads.has(key))) return;
  const cur = state.unread[agentId] ?? noUnread();
  const before = { ...cur, topics: { ...cur.topics } };
  state.unread[agentId] = readHere(cur, topicId);
  pendingReads.add(key);
  screen.redraw();
  try {
    const r = await invoke("bridge_mark_read", { agentId, topicId });
    pendingReads.delete(key);
    if (r && typeof r.unread === "number") {
      const u = state.unread[agentId];
      if (topicId) u.topics[topicId] = r.unread;
      else u.own = r.unread;
    }
  } catch {
    pendingReads.delete(key);
    state.unread[agentId] = before;
    readDebts.add(key);
  }
  screen.redraw();
}

// A read mark of the workspace stream: only the user's own reads count.
export function applyReadFrame(frame) {
  if (!frame || String(frame.by ?? "") !== me || !me) return;
  const id = frame.agentId;
  const cur = state.unread[id];
  if (!cur) return;
  state.unread[id] = readElsewhere(cur, frame.topicId, Number(frame.unread) || 0);
  screen.redraw();
}

// A new account: nothing pending, nobody known.
export function forgetUnread() {
  pendingReads.clear();
  readDebts.clear();
  me = "";
}
