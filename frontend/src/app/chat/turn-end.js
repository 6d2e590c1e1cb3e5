// The end of a turn: its final read once, then the outbox entry settled,
// the reply or the failure drawn in the open chat, and what follows — the
// notification, the registry's next turn, the wait for a late reply, and a
// synchronisation or reload that brings the stored history.
import { invoke } from "../../shared/ipc.js";
import { errorClass, errorLine, errorText, userErrorText } from "../../ui/errors.js";
import { tr } from "../../ui/i18n.js";
import { uiLog } from "../../ui/native.js";
import { notifyProgressDone } from "../../ui/notify.js";
import { MAX_TRIES } from "./outbox-rules.js";
import { finalWord, readFinal } from "./turn-rules.js";
import { nowHm } from "./render.js";
import { recentEntry, repeatsLastNotice } from "./list-rules.js";
import { hooks, splitAddress, state } from "../state.js";
import { drawBanner, markBridgeDown } from "../network.js";
import { markChatRead, noteRecent } from "../sidebar/index.js";
import { chat, sameChat, screen } from "./current.js";
import { scroll } from "./scroll.js";
import { dropBubble, streamedRow } from "./bubble.js";
import { followers, keyOf, promote, running, secondsSince, sessions, unregister } from "./turns.js";
import { changeEntry, inFlight, noteKey, unsureStoreKey } from "./outbox.js";
import { drawMarks } from "./marks.js";
import { endAwaiting, startAwaiting } from "./watchdog.js";
import { syncChat } from "./sync.js";
import { announceReply } from "./announce.js";

// A turn's final, taken once: f is {fullText, sessionId, isError,
// attachments, info, dropped} as the turn's stream gives it.
export function finishTurn(turn, f) {
  if (turn.done) return;
  turn.done = true;
  clearTimeout(turn.watchdog);
  const key = keyOf(turn);
  const r = readFinal({ isError: f.isError, dropped: f.dropped, fullText: f.fullText, streamed: turn.text, started: turn.active || turn.saved });
  const word = finalWord({ kind: r.kind, inserted: f.info.inserted, interrupted: f.info.interrupted });
  if (turn.late) {
    uiLog("turn", `${key}: финал хода пришёл после сторожа (reqId ${turn.reqId}, ${word})`);
    endAwaiting(key);
  }
  if (f.sessionId) sessions.set(key, f.sessionId);
  if (f.info.userRawTs) {
    turn.saved = true;
    stampUserRow(turn.mid, f.info.userRawTs);
  }
  const wasFollower = turn.follower;
  if (wasFollower) uiLog("turn", `${key}: окно приняло финал сообщения, отправленного во время хода (reqId ${turn.reqId}, ${word})`);
  else uiLog("turn", `${key}: окно приняло финал хода (reqId ${turn.reqId}, ${word}, через ${secondsSince(turn.startedAt)} с после отправки)`);

  settleOutbox(turn, r, f);
  const here = sameChat(turn.address, turn.topic);
  if (!wasFollower && here) drawEnd(turn, r, f);
  afterEnd(turn, r, f, { wasFollower, here });
}

// The outbox entry: a network failure before anything came back goes to
// the outbox again; a failure before the native side stored the message
// stays as not delivered, with a retry; anything else leaves, a failure
// after the message was stored leaving it of unknown fate (also with a
// retry). A failed message must not look as if it were in work.
function settleOutbox(turn, r, f) {
  let kept = false;
  const offline = r.kind === "error" && errorClass(r.text) === "offline";
  if (offline) {
    markBridgeDown();
    if (!turn.text && turn.mid) {
      changeEntry(turn.mid, (e) => (e.tries + 1 > MAX_TRIES ? { ...e, failed: true } : { ...e, tries: e.tries + 1, dispatched: false }));
      kept = true;
    }
  } else if (state.bridgeDown && r.kind !== "pending") {
    state.bridgeDown = false;
    drawBanner();
  }
  if (r.kind === "error" && !kept && !f.info.interrupted && turn.mid) {
    if (turn.saved) noteKey(unsureStoreKey, keyOf(turn), turn.mid);
    else {
      changeEntry(turn.mid, (e) => ({ ...e, failed: true }));
      kept = true;
    }
  }
  if (!kept) changeEntry(turn.mid, () => null);
  inFlight.delete(turn.mid);
}

// In the open chat the bubble gives way to the reply (the bubble itself
// when its streamed text is the whole answer), the failure or the notice
// of an interruption.
function drawEnd(turn, r, f) {
  const drawn = r.kind === "answer" && !f.info.interrupted && !f.attachments.length ? streamedRow(turn, r.text) : null;
  let reused = false;
  dropBubble(turn.reqId);
  if (f.info.interrupted) {
    if (!interruptShown(turn.mid)) screen.append({ role: "agent", kind: "notice", text: "⏹ " + tr("turn.interrupted"), ts: nowHm(), local: true });
  } else if (r.kind === "error") {
    const text = "⚠️ " + sendFailureText(turn.saved, r.text);
    if (!repeatsLastNotice(chat.list, text)) screen.append({ role: "agent", kind: "error", text, ts: nowHm(), local: true });
  } else if (r.kind === "answer" && !(f.info.rawTs && chat.list.some((m) => m.rawTs === f.info.rawTs || m.serverTs === f.info.rawTs))) {
    if (r.text.trim() || f.attachments.length) {
      screen.append({ role: "agent", text: r.text, ts: nowHm(), local: true, attachments: f.attachments, rawTs: f.info.rawTs || undefined }, drawn);
      reused = Boolean(drawn);
    }
  }
  if (!reused) drawn?.remove();
  if (scroll.follow) markChatRead(splitAddress(turn.address).agentId, turn.topic);
}

// What follows the end: the notification and voice reply, the files panel,
// the chat's next turn or the wait for a late reply, and the stored history.
function afterEnd(turn, r, f, { wasFollower, here }) {
  const key = keyOf(turn);
  if (r.kind === "answer" && !wasFollower && (r.text.trim() || f.attachments.length)) announceReply(turn.address, r.text);
  if (f.attachments.length) hooks.reloadFiles();

  notifyProgressDone(splitAddress(turn.address).agentId);
  const remaining = () => (followers.get(key) ?? []).some((t) => t !== turn);
  const syncAfter = wasFollower || f.info.inserted || f.info.interrupted || remaining();
  unregister(turn);
  promote(key);
  // Once the turn is gone, so that the wait's bubble takes its place at once.
  if (r.kind === "pending") startAwaiting(turn.address, turn.topic, turn.reqId, turn.startedAt);
  turn.end();
  drawMarks();
  // The stored history holds both sides with their dates and indexes; a
  // follower's reply shows only through it.
  // After an interrupted or inserted turn the chat is synchronised and
  // reloaded only when that brought something, so the window's own notice
  // stays.
  const reload = () => sameChat(turn.address, turn.topic) && screen.reload(turn.address, turn.topic);
  const answered = r.kind === "answer" && !f.info.interrupted;
  if (here && (wasFollower || (answered && !running.get(key)))) {
    if (syncAfter) syncChat(turn.address, turn.topic).finally(reload);
    else reload();
    return;
  }
  if (here && syncAfter) {
    syncChat(turn.address, turn.topic).then((changed) => changed && !running.get(key) && reload());
  }
  // No reload brings the stored history to the sidebar's line (a failure,
  // or a chat no longer on screen): it is read for it.
  notePreview(turn.address, turn.topic);
}

// The sidebar's line under an agent shows the newest message of its main
// conversation's stored history, as a load of the chat notes it.
export async function notePreview(address, topic) {
  if (!address || topic) return;
  let list;
  try {
    list = await invoke("get_history", { agentId: address, topic: null });
  } catch {
    return;
  }
  const last = Array.isArray(list) ? list[list.length - 1] : null;
  if (last) noteRecent(splitAddress(address).agentId, recentEntry(last));
}

// The user's row gets the bridge's time of the stored question.
export function stampUserRow(mid, ts) {
  if (!mid || !ts) return;
  const m = chat.list.find((x) => x.role === "user" && x.mid === mid);
  if (m && !m.rawTs) m.rawTs = ts;
}

// Whether the history shows a "⏹" reply after the message already.
function interruptShown(mid) {
  const i = chat.list.findIndex((m) => m.role === "user" && m.mid && m.mid === mid);
  if (i < 0) return false;
  return chat.list.slice(i + 1).some((m) => m.role !== "user" && String(m.text ?? "").trimStart().startsWith("⏹"));
}

// A failed send's sentence ("Ошибка" when the failure has no text). The
// renewed-session sentence says the message went through, so it is only
// true when this request stored the message; otherwise the failure is told
// as it is.
export function sendFailureText(saved, err) {
  if (!errorText(err).trim()) return tr("msg.error");
  if (!saved && errorClass(err) === "session") return errorLine(err);
  return userErrorText(err);
}
