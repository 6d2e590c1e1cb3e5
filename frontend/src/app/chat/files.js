// A message with files: several at once in one request when the agent
// takes them, else one by one, with a progress bubble and progress
// notifications every 3 seconds; the outbox entry keeps what is left.
import { invoke } from "../../shared/ipc.js";
import { errorClass, errorText, worthRetry } from "../../ui/errors.js";
import { tr } from "../../ui/i18n.js";
import { uiLog } from "../../ui/native.js";
import { notifyProgress, notifyProgressDone } from "../../ui/notify.js";
import { messageKey } from "./mark-rules.js";
import { nowHm } from "./render.js";
import { repeatsLastNotice } from "./list-rules.js";
import { hooks, isZura, splitAddress } from "../state.js";
import { markBridgeDown } from "../network.js";
import { markChatRead } from "../sidebar/index.js";
import { agentOf, chat, chatKey, sameChat, screen } from "./current.js";
import { scroll } from "./scroll.js";
import { attachBubble, dropBubble } from "./bubble.js";
import { confirmableFor, register, running, unregister } from "./turns.js";
import { changeEntry, failStoreKey, forgetKeys, inFlight, noteKey, unsureStoreKey } from "./outbox.js";
import { drawMarks } from "./marks.js";
import { sendFailureText } from "./turn-end.js";
import { announceReply } from "./announce.js";

export async function sendFiles(entry) {
  const address = entry.agentId;
  const topic = entry.topic ?? null;
  const key = chatKey(address, topic);
  const { agentId } = splitAddress(address);
  const files = entry.attachments;
  const message = { text: entry.text, mid: entry.mid, attachments: files };
  const turn = {
    reqId: `files-${entry.mid}`, address, topic, mid: entry.mid, text: "", status: "thinking", tool: "", phase: "uploading",
    saved: false, startedAt: Date.now(), active: true, follower: false, done: false, release: () => {}, end: () => {}, handle: null, files: true,
  };
  register(turn);
  changeEntry(entry.mid, (e) => ({ ...e, dispatched: true, confirmable: confirmableFor(address) }));
  forgetKeys(key, message);
  drawMarks();
  attachBubble(turn);
  let fileStarted = Date.now();
  const tick = setInterval(() => {
    const phase = Date.now() - fileStarted < 3000 ? "uploading" : "file";
    turn.phase = phase;
    notifyProgress(agentId, phase);
    if (running.get(key) === turn) attachBubble(turn, false);
  }, 3000);
  let reply = null;
  let error = null;
  let oneByOne = files.length < 2 || isZura(agentOf(address));
  if (!oneByOne) {
    changeEntry(entry.mid, (e) => ({ ...e, whole: true }));
    try {
      reply = await invoke("send_files_to_agent", { agentId: address, attachments: files, message: entry.text, topic, clientMsgId: `${entry.mid}#files` });
    } catch (err) {
      if (errorText(err).includes("[files-batch-refused]")) oneByOne = true;
      else error = err;
    }
  }
  if (oneByOne) {
    changeEntry(entry.mid, (e) => ({ ...e, whole: false }));
    for (let i = 0; i < files.length; i++) {
      fileStarted = Date.now();
      turn.phase = "uploading";
      try {
        reply = await invoke("send_file_to_agent", { agentId: address, attachment: files[i], message: i === 0 ? entry.text : "", topic, clientMsgId: `${entry.mid}#${i}` });
      } catch (err) {
        error = err;
        break;
      }
      uiLog("turn", `${key}: файл ${i + 1} из ${files.length} передан (mid ${entry.mid})`);
      // What is left of the message, should the window close now.
      changeEntry(entry.mid, (e) => ({ ...e, text: "", attachments: files.slice(i + 1), dispatched: i + 1 >= files.length }));
    }
  }
  clearInterval(tick);
  notifyProgressDone(agentId);
  unregister(turn);
  inFlight.delete(entry.mid);
  const here = sameChat(address, topic);
  if (here) dropBubble(turn.reqId);
  if (error) {
    const text = errorText(error);
    uiLog("turn", `${key}: отправка файлов не удалась (mid ${entry.mid}): ${text}`);
    if (errorClass(text) === "offline") markBridgeDown();
    if (["streamDrop", "agentTimeout"].includes(errorClass(text))) {
      // The files went out and the answer broke off or came too late: the
      // agent may well have them, so their fate is unknown, not failed.
      noteKey(unsureStoreKey, key, messageKey(message));
      changeEntry(entry.mid, () => null);
    } else {
      if (worthRetry(text)) noteKey(failStoreKey, key, messageKey(message));
      changeEntry(entry.mid, (e) => ({ ...e, failed: true }));
    }
    // A failed file send never stored its message.
    const notice = "⚠️ " + sendFailureText(false, text);
    if (here && !repeatsLastNotice(chat.list, notice)) screen.append({ role: "agent", kind: "error", text: notice, ts: nowHm(), local: true });
  } else {
    changeEntry(entry.mid, () => null);
    const text = String(reply?.text ?? "") || (reply?.attachments?.length ? "" : tr("msg.error"));
    if (here) {
      screen.append({ role: "agent", text, ts: nowHm(), local: true, attachments: reply?.attachments ?? [] });
      if (scroll.follow) markChatRead(agentId, topic);
    }
    announceReply(address, text);
    if (reply?.attachments?.length) hooks.reloadFiles();
    if (here && !running.get(key)) screen.reload(address, topic);
  }
  drawMarks();
}
