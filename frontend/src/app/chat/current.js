// The chat on screen: which chat it is, its messages, how chats are named
// and keyed, and what the message area does for the modules under it.
//
// The chat's modules import one way: the pure rules at the bottom, then this
// module and scroll.js, the progress bubbles, the turn registry, the marks
// and the outbox, the turns with their watchdog and end, file sends, the
// queue, reconciliation, sending, the bridge chat and the composer, and
// view.js on top. What goes back up goes through `screen`, which view.js
// fills when it is wired.
import { byId } from "../../ui/dom.js";
import { tr } from "../../ui/i18n.js";
import { agentById, isZura, kindOf, splitAddress } from "../state.js";

// The chat on screen: its address, topic, messages, the first drawn index,
// the counter that lets a newer load win over an older one still in flight,
// and the message the "new messages" line stands before (with whether the
// chat was opened at its unread messages).
export const chat = { address: null, topic: null, list: [], from: 0, gen: 0, lineId: null, openedAtUnread: false, noHistory: false };

export const chatKey = (address, topic) => (topic ? `${address}@${topic}` : String(address ?? ""));

export const messagesEl = () => byId("messages");

export const sameChat = (address, topic) => chat.address === address && (chat.topic ?? null) === (topic ?? null);

export const agentOf = (address) => agentById(splitAddress(address).agentId);

export const isHttp = (address) => kindOf(agentOf(address)) === "http";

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

// What the message area does when a module under it changed the open chat.
export const screen = {
  reload: (address, topic) => {},  // reloads a chat quietly, as a synchronisation would
  append: (m, drawn) => {},        // adds one message at the end of the open chat
  redrawRows: () => {},            // redraws the open chat's rows in place
  redrawRow: (i) => {},            // redraws one row in place
  clearLocalNotices: () => {},     // drops the window's own failure rows
  replaceList: (list) => {},       // the open chat shows this list instead (its newest rows, at the end)
  drawFrom: (i) => {},             // draws the open chat's rows from index i on
};
