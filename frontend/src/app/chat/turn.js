// One text turn: the message streamed to the agent, and what the turn's
// events do to the turn, its bubble, the marks and the notifications until
// its final ends it.
import { streamTurn } from "../../shared/turn.js";
import { notifyProgress } from "../../ui/notify.js";
import { splitAddress } from "../state.js";
import { markChatRead } from "../sidebar/index.js";
import { chatKey } from "./current.js";
import { attachBubble } from "./bubble.js";
import { confirmableFor, keyOf, promote, register, running, sessions } from "./turns.js";
import { changeEntry, forgetKeys } from "./outbox.js";
import { drawMarks } from "./marks.js";
import { armWatchdog } from "./watchdog.js";
import { finishTurn, stampUserRow } from "./turn-end.js";

// Starts the turn of an outbox entry. `started` settles when the next
// message of the chat may start (the native side stored this one, or the
// turn ended), `done` when the turn ended.
export function runTurn(entry) {
  const address = entry.agentId;
  const topic = entry.topic ?? null;
  const key = chatKey(address, topic);
  let opened;
  const started = new Promise((ok) => (opened = ok));
  let ended;
  const done = new Promise((ok) => (ended = ok));
  const turn = {
    reqId: "", address, topic, mid: entry.mid, text: "", status: "thinking", tool: "", phase: "",
    saved: false, userRawTs: "", startedAt: Date.now(), active: false, follower: false, inserted: false, late: false,
    done: false, release: () => { opened(); }, end: () => { opened(); ended(); }, handle: null,
  };
  changeEntry(entry.mid, (e) => ({ ...e, dispatched: true, confirmable: confirmableFor(address) }));
  forgetKeys(key, { text: entry.text, mid: entry.mid, attachments: [] });
  // The call itself starts on the next tick: the turn is registered first.
  turn.handle = streamTurn({
    agentId: address, text: entry.text, session: sessions.get(key) ?? null, topic, attachments: [], clientMsgId: entry.mid,
  }, callbacks(turn));
  turn.reqId = turn.handle.reqId;
  register(turn);
  drawMarks();
  if (!turn.follower) attachBubble(turn);
  armWatchdog(turn);
  return { started, done };
}

// What a turn's events do; also for turns followed after they started.
export function callbacks(turn) {
  // Pieces scroll with the frame that draws them, not one by one.
  const redraw = (follow = true) => {
    if (!turn.follower && !turn.late && running.get(keyOf(turn)) === turn) attachBubble(turn, follow);
  };
  const activity = () => {
    turn.active = true;
    if (turn.follower) promote(keyOf(turn));
  };
  return {
    onStatus(status, tool) {
      turn.status = status;
      turn.tool = tool;
      turn.seen = true;
      // The status names the notification's text as a phase would
      // ("composing" and "writing" alike); an unknown one gets the default.
      if (!turn.follower) notifyProgress(splitAddress(turn.address).agentId, status || "thinking");
      redraw();
    },
    onPhase(phase, tool) {
      turn.phase = phase;
      turn.tool = tool;
      turn.seen = true;
      activity();
      if (!turn.follower) notifyProgress(splitAddress(turn.address).agentId, phase);
      redraw();
    },
    onReset() {
      turn.text = "";
      turn.seen = true;
      redraw();
    },
    onSaved(ts) {
      turn.saved = true;
      turn.seen = true;
      turn.userRawTs = ts || turn.userRawTs;
      stampUserRow(turn.mid, ts);
      // The user just wrote there: what came before counts as read.
      markChatRead(splitAddress(turn.address).agentId, turn.topic);
      turn.release();
      drawMarks();
    },
    onInserted() {
      turn.inserted = true;
      turn.seen = true;
      drawMarks();
    },
    onDelta(piece) {
      turn.text += piece;
      turn.seen = true;
      activity();
      redraw(false);
    },
    onDone(fullText, sessionId, isError, attachments, info, dropped) {
      finishTurn(turn, { fullText, sessionId, isError, attachments, info, dropped });
    },
  };
}
