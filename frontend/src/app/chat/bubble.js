// The progress bubble of a turn in the open chat: what the agent is doing
// and for how long, and its answer as it streams in.
import { html, setHtml } from "../../ui/dom.js";
import { tr } from "../../ui/i18n.js";
import { elapsedText, progressLabel } from "./composer-rules.js";
import { StreamView } from "./stream-view.js";
import { agentById, splitAddress } from "../state.js";
import { avatarHtml } from "../sidebar/index.js";
import { agentName, chatKey, isHttp, messagesEl, sameChat } from "./current.js";
import { scroll, scrollToEnd } from "./scroll.js";

// The bubble's status line: what the agent is doing and for how long, and
// for an "http" agent the link that stops it.
function statusHtml(turn) {
  const elapsedMs = Date.now() - turn.startedAt;
  const key = turn.text ? "gen.writing" : progressLabel({ phase: turn.phase, status: turn.status, elapsedMs });
  const label = tr(key, { name: agentName(turn.address) });
  const time = elapsedText(elapsedMs, (sec) => tr("gen.elapsed.s", { s: sec }));
  const stop = isHttp(turn.address) && !turn.awaiting
    ? html` <a href="#" class="turn-stop" data-act="stop-turn" title="${tr("turn.stop.title")}">${tr("turn.stop")}</a>`
    : "";
  return html`<span class="typing"><i></i><i></i><i></i></span> <span class="turn-label">${label}</span> <span class="turn-elapsed muted">${time}</span>${stop}`;
}

// Draws a turn's bubble (made when missing). The streamed text goes through
// a StreamView, which redraws only its growing end once per frame.
export function attachBubble(turn, follow = true) {
  const el = messagesEl();
  if (!el || !sameChat(turn.address, turn.topic)) return;
  let row = el.querySelector(`.msg-row.streaming[data-req="${CSS.escape(turn.reqId)}"]`);
  if (!row) {
    el.querySelector(".chat-empty")?.remove();
    const tmp = document.createElement("div");
    const name = agentName(turn.address);
    setHtml(tmp, html`<div class="msg-row agent streaming fresh" data-req="${turn.reqId}"><div class="msg-head">${avatarHtml(bubbleAgent(turn.address, name), "avatar pulse")}<span class="msg-author">${name}</span></div><div class="bubble agent-bubble"><p class="turn-status"></p><div class="stream-body"></div></div></div>`);
    row = tmp.firstChild;
    el.appendChild(row);
  }
  drawBubbleText(row, turn);
  if (follow && scroll.follow) scrollToEnd();
}

// Whose picture the bubble shows: the sub-agent's, else the agent's.
function bubbleAgent(address, name) {
  const { agentId, subId } = splitAddress(address);
  const agent = agentById(agentId);
  const sub = subId ? (agent?.subagents ?? agent?.subAgents ?? []).find((s) => s?.id === subId) : null;
  return (subId ? sub : agent) ?? { id: agentId, name };
}

function drawBubbleText(row, turn) {
  const status = statusHtml(turn);
  if (String(status) !== turn.drawnStatus) {
    setHtml(row.querySelector(".turn-status"), status);
    turn.drawnStatus = String(status);
  }
  const body = row.querySelector(".stream-body");
  if (turn.view?.el !== body) {
    turn.view = new StreamView(body, { onDraw: () => scroll.follow && scrollToEnd() });
    turn.drawnStatus = "";
  }
  turn.view.set(turn.text);
}

// The bubble of a turn whose streamed text is its whole answer, finished
// drawing and no longer a turn's: it can stand for the answer's message row
// (a long answer drawn again costs tens of milliseconds). Null otherwise.
export function streamedRow(turn, text) {
  const row = messagesEl()?.querySelector(`.msg-row.streaming[data-req="${CSS.escape(turn.reqId)}"]`);
  if (!row || !turn.view || turn.view.el !== row.querySelector(".stream-body") || turn.view.text !== text) return null;
  turn.view.draw();
  row.querySelector(".turn-status")?.remove();
  row.classList.remove("streaming");
  delete row.dataset.req;
  return row;
}

export function dropBubble(reqId) {
  messagesEl()?.querySelector(`.msg-row.streaming[data-req="${CSS.escape(reqId)}"]`)?.remove();
}

// The bubble of a chat waiting for a late reply, made once per wait.
export const awaitBubble = (a) => (a.bubble ??= {
  reqId: `await:${chatKey(a.address, a.topic)}`, address: a.address, topic: a.topic, text: "", status: "thinking",
  tool: "", phase: "working", startedAt: a.sentAt ?? a.since, awaiting: true,
});
