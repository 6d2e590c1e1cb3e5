// Synchronisation of a bridge chat's local history with the bridge: one
// runner for every chat, so two syncs of a chat never run side by side.
import { invoke } from "../../shared/ipc.js";
import { syncRunner } from "./live-rules.js";
import { chat, chatKey, isHttp, sameChat, screen } from "./current.js";
import { turnsHere } from "./turns.js";

const runSync = syncRunner((key) => {
  const at = key.indexOf("@");
  const agentId = at < 0 ? key : key.slice(0, at);
  const topicId = at < 0 ? null : key.slice(at + 1);
  return topicId
    ? invoke("bridge_sync_topic_history", { agentId, topicId }).then(Boolean)
    : invoke("bridge_sync_history", { agentId }).then(Boolean);
});

// Synchronises one chat (any, open or not); true when its history changed,
// false as well for a chat that is not a bridge chat or a sync that failed.
export async function syncChat(address, topic) {
  if (!isHttp(address)) return false;
  try {
    return Boolean(await runSync(chatKey(address, topic)));
  } catch {
    return false;
  }
}

// Asks the bridge for what the open chat misses; a change reloads it
// quietly while it is still open and no followed reply is being drawn.
export async function syncOpenChat() {
  const { address, topic } = chat;
  if (!address || !isHttp(address)) return false;
  const changed = await runSync(chatKey(address, topic));
  if (changed && sameChat(address, topic) && !turnsHere().length) screen.reload(address, topic);
  return changed;
}
