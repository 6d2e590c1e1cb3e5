// The chat column's message area: the open conversation drawn from the
// stored history, paging, the reader's place across reloads, the "new
// messages" line, and the per-message actions. It sits on top of the chat's
// modules: it wires them, and fills `screen` for what they draw here.
import { clipboard, invoke, opener } from "../../shared/ipc.js";
import { html, setHtml } from "../../ui/dom.js";
import { userErrorText } from "../../ui/errors.js";
import { confirmDialog, showToast } from "../../ui/feedback.js";
import { currentLang, onLanguageChange, tr } from "../../ui/i18n.js";
import { FIRST_ROWS, bubbleKey, messageIds, messageRow, rowParts, rowsHtml } from "./render.js";
import { noteRow, patchAround, redrawKeeping } from "../../ui/keep-rows.js";
import {
  dropRepeated, firstRendered, firstUnreadIndex, keepLocalNotices, newLineAfterReload, placeIndex, recentEntry, stopLinkIndexes,
} from "./list-rules.js";
import { agentById, provide, splitAddress } from "../state.js";
import { pendingFor } from "./outbox-rules.js";
import { agentLook, forgetRecent, noteRecent, refreshUnread } from "../sidebar/index.js";
import { agentName, chat, messagesEl, openAgentKind, sameChat, screen } from "./current.js";
import {
  area, drawJump, noteAnchor, notePlace, putBack, reachedEnd, scroll, scrollToEnd, setTop, showLine, unreadCount, wireScroll,
} from "./scroll.js";
import { attachBubble } from "./bubble.js";
import { turnsHere } from "./turns.js";
import { readOutbox } from "./outbox.js";
import { drawMarks } from "./marks.js";
import { followLiveTurn } from "./reconcile.js";
import { resendMessage, stopTurn, wireSend } from "./send.js";
import { bridge, rowExtras, wireBridgeChat } from "./bridge.js";
import { openReply, wireComposer } from "./composer.js";
import { openShareMenu } from "./share.js";
import { closeSearch, wireSearch } from "./search.js";
import { wireTopics } from "./topics.js";
import { wireHeaderTools } from "./header-tools.js";
import { wireDocViewer } from "./doc-viewer.js";

function rowOptions(lineAt = null) {
  const { http, zura } = openAgentKind();
  const stops = stopLinkIndexes(chat.list, http);
  const name = agentName(chat.address);
  const { agentId, subId } = splitAddress(chat.address);
  const agent = agentById(agentId);
  return {
    agentName: name,
    agentInitial: agent && !subId ? agentLook(agent).letter : String(name).trim().charAt(0).toUpperCase(),
    lineAt,
    lineText: tr("chat.newline"),
    lang: currentLang(),
    t: tr,
    actions: {
      copyTitle: tr("chat.act.copy"),
      shareTitle: tr("share.title"),
      replyTitle: tr("chat.act.reply"),
      reactTitle: tr("chat.act.react"),
      deleteTitle: tr("msg.delete.title"),
      stopLabel: tr("turn.stop"),
      stopTitle: tr("turn.stop.title"),
      canDelete: !zura,
    },
    extras: (m, i) => ({ stop: stops.has(i), ...rowExtras(m, i, http && !zura) }),
  };
}

// The open agent's picture (else its colour) for the rows' avatars, set on
// the list once rather than carried by every row.
let drawnLook = "";

function drawPicture() {
  const el = messagesEl();
  if (!el || !chat.address) return;
  const { url, bg, fg } = agentLook(agentById(splitAddress(chat.address).agentId));
  const pic = /^data:[\w.+/-]+;base64,[A-Za-z0-9+/=]*$/.test(url) ? url : "";
  const look = `${bg}|${fg}|${pic}`;
  if (look === drawnLook) return;
  drawnLook = look;
  el.style.setProperty("--agent-bg", bg);
  el.style.setProperty("--agent-fg", fg);
  if (pic) el.style.setProperty("--agent-pic", `url("${pic}")`);
  else el.style.removeProperty("--agent-pic");
  el.classList.toggle("has-pic", Boolean(pic));
}

// ---- drawing ----

function drawEmpty() {
  setHtml(messagesEl(), html`<div class="chat-empty muted"><span class="icon">forum</span><div>${tr("chat.empty")}</div></div>`);
}

// Identities that do not change when the raw history later names a message
// for the bridge (the line and the arrivals are found by these).
const stableIds = (list) => messageIds(list.map(({ rawTs, ...m }) => m));

function lineIndex() {
  if (!chat.lineId) return null;
  const at = stableIds(chat.list).indexOf(chat.lineId);
  return at >= 0 ? at : null;
}

// Rows that come out as they are on screen stay (see keep-rows.js); so do
// the bubbles of this chat's running turns, which go on streaming.
function drawList() {
  drawPicture();
  const turns = turnsHere();
  if (!chat.list.length && !turns.length) return drawEmpty();
  const live = new Set(turns.map((t) => t.reqId));
  redrawKeeping(messagesEl(), rowParts(chat.list, chat.from, rowOptions(lineIndex())),
    (el) => el.classList.contains("streaming") && live.has(el.dataset.req));
  for (const turn of turns) attachBubble(turn, false);
}

// Redraws the open chat's rows where they are, keeping the reader's place.
function redrawRows() {
  const place = notePlace();
  drawList();
  drawMarks();
  putBack(place);
}

// Redraws one row in place (chips, approval state).
function redrawRow(i) {
  const el = messagesEl();
  const old = el?.querySelector(`.msg-row[data-msg-idx="${i}"]`);
  const m = chat.list[i];
  if (!old || !m) return;
  const opts = rowOptions();
  const extras = opts.extras(m, i);
  const markup = messageRow(m, { ...opts, ...extras, index: i, id: messageIds(chat.list)[i] });
  const tmp = document.createElement("div");
  setHtml(tmp, markup);
  if (!tmp.firstChild) return;
  noteRow(tmp.firstChild, markup, bubbleKey(m, extras.card));
  old.replaceWith(tmp.firstChild);
  if (m.role === "user") drawMarks();
}

// Near the top of the list, 80 earlier messages are drawn above without
// moving the text in view.
function showEarlier() {
  const el = area();
  if (!el || chat.from <= 0 || el.scrollTop > 600) return;
  const before = el.scrollHeight - el.scrollTop;
  chat.from = Math.max(0, chat.from - FIRST_ROWS);
  drawList();
  drawMarks();
  setTop(el, el.scrollHeight - before);
  noteAnchor();
}

// ---- loading ----

// Loads and draws a chat. A newer call wins: results of older ones are
// dropped. A reload of the chat on screen keeps the reader's place and the
// "new messages" line; `quiet` marks a reload caused by synchronisation.
async function loadChat(address, topic = null, quiet = false) {
  if (!address) return;
  topic = topic ?? null;
  const same = sameChat(address, topic) && chat.gen > 0;
  const before = same
    ? { place: notePlace(), oldIds: stableIds(chat.list), drawn: chat.list.length - chat.from, keptId: chat.lineId }
    : null;
  if (!same) {
    chat.lineId = null;
    chat.openedAtUnread = false;
    scroll.below = 0;
    bridge.leaveChat();
    closeSearch();
    // The previous chat's rows go at once: while the new history loads, an
    // action on one of them (a deletion by its index) must not reach the
    // chat being opened.
    chat.list = [];
    chat.from = 0;
    setHtml(messagesEl(), html``);
  }
  chat.address = address;
  chat.topic = topic;
  bridge.ensureLive(address, topic);
  const gen = ++chat.gen;
  let list;
  try {
    list = await invoke("get_history", { agentId: address, topic });
  } catch (err) {
    if (gen !== chat.gen) return;
    showToast(tr("chat.history.failed", { err: userErrorText(err) }));
    chat.list = [];
    chat.from = 0;
    chat.noHistory = true;
    drawList();
    return;
  }
  if (gen !== chat.gen) return;
  chat.noHistory = false;
  let next = (Array.isArray(list) ? list : []).map((m, i) => ({ ...m, histIndex: i }));
  // The user's messages still in the outbox follow the stored ones.
  for (const e of pendingFor(readOutbox(), address, topic, next)) {
    next.push({ role: "user", text: e.text, ts: e.ts, mid: e.mid, local: true, attachments: e.attachments ?? [] });
  }
  next = dropRepeated(next);
  next = bridge.carryOver(next);
  chat.list = same ? keepLocalNotices(chat.list, next, stableIds) : next;
  // The sidebar's line shows the newest message, not the window's own
  // failure notice kept after it.
  let last = null;
  for (let i = chat.list.length - 1; i >= 0 && !last; i--) {
    if (!(chat.list[i].local && chat.list[i].kind === "error")) last = chat.list[i];
  }
  if (last && !topic) noteRecent(splitAddress(address).agentId, recentEntry(last));
  else if (!topic && !splitAddress(address).subId) forgetRecent(address);

  const ids = stableIds(chat.list);
  let lineAt = null;
  if (same) {
    lineAt = newLineAfterReload({ list: chat.list, ids, oldIds: before.oldIds, keptId: before.keptId, atEnd: before.place.atEnd });
    if (!before.place.atEnd) {
      const known = new Set(before.oldIds);
      const arrived = chat.list.filter((m, i) => m.role !== "user" && !known.has(ids[i])).length;
      scroll.below += arrived;
      if (arrived && openAgentKind().http) refreshUnread().then(drawJump);
    }
  } else {
    lineAt = firstUnreadIndex(chat.list, unreadCount() ?? 0);
    chat.openedAtUnread = lineAt !== null;
  }
  chat.lineId = lineAt === null ? null : ids[lineAt];
  const placeAt = same && !before.place.atEnd ? placeIndex(chat.list, before.place) : null;
  chat.from = firstRendered({ length: chat.list.length, drawnBefore: same ? before.drawn : 0, firstUnread: lineAt, placeAt });
  drawList();
  drawMarks();
  if (same && !before.place.atEnd) putBack(before.place);
  else if (!same && chat.openedAtUnread) showLine();
  else {
    scrollToEnd();
    reachedEnd();
  }
  if (!turnsHere().length) followLiveTurn(address, topic, gen);
  bridge.afterLoad(gen, quiet);
}

// Adds one message at the end of the open chat's list and screen. `drawn`,
// when given, is a row already on screen whose bubble shows the message's
// text (a streamed reply that just ended): it becomes the message's row where
// it stands instead of the text being drawn again.
function appendMessageRow(m, drawn = null) {
  const el = messagesEl();
  if (!el) return;
  if (!chat.list.length) {
    for (const c of [...el.children]) if (c !== drawn && !c.classList.contains("streaming")) c.remove();
  }
  chat.list.push(m);
  const ids = messageIds(chat.list);
  const i = chat.list.length - 1;
  const seps = el.querySelectorAll(".day-sep");
  const needSep = !isToday(seps[seps.length - 1]);
  const base = rowOptions();
  const opts = { ...base, extras: (mm) => base.extras(mm, i) };
  const shown = drawn ? { ...m, text: "" } : m;
  const row = messageRow(shown, { ...opts, ...opts.extras(m), index: i, id: ids[i] });
  const markup = html`${needSep ? rowsHtml([shown], 0, opts) : row}`;
  const tmp = document.createElement("div");
  setHtml(tmp, markup);
  for (const node of tmp.querySelectorAll("[data-msg-idx]")) {
    node.classList.add("fresh");
    node.dataset.msgIdx = String(i);
    node.dataset.messageId = ids[i];
    noteRow(node, null, bubbleKey(m, opts.extras(m).card));
  }
  const bubble = [...el.querySelectorAll(".msg-row.streaming")].find((n) => n !== drawn) ?? null;
  const made = tmp.lastElementChild;
  if (drawn && made && patchAround(drawn, made)) {
    drawn.classList.remove("fresh");
    noteRow(drawn, null, bubbleKey(m, opts.extras(m).card));
    made.remove();
    // Where it stands is where it belongs unless another turn's bubble is
    // before it; moving it would cost the drawing this saves.
    if (bubble && drawn.compareDocumentPosition(bubble) & Node.DOCUMENT_POSITION_PRECEDING) el.insertBefore(drawn, bubble);
    while (tmp.firstChild) el.insertBefore(tmp.firstChild, drawn);
  } else {
    drawn?.remove();
    while (tmp.firstChild) el.insertBefore(tmp.firstChild, bubble);
  }
  if (m.role === "user" || scroll.follow) scrollToEnd();
  else {
    scroll.below += 1;
    drawJump();
    if (openAgentKind().http) refreshUnread().then(drawJump);
  }
}

function isToday(sep) {
  if (!sep) return false;
  const d = new Date();
  const day = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
  return sep.dataset.day === day;
}

// The open chat shows another list (a Telegram conversation, or nothing
// after a clear): its newest rows, scrolled to the end, without the old
// chat's chips.
function replaceList(list) {
  chat.list = list;
  chat.from = Math.max(0, list.length - FIRST_ROWS);
  chat.lineId = null;
  scroll.below = 0;
  bridge.leaveChat();
  drawList();
  drawMarks();
  scrollToEnd();
  reachedEnd();
}

// Failures of the window itself (not from the history) go away when new
// messages arrive from the bridge.
function clearLocalNotices() {
  if (!chat.list.some((m) => m.local && m.kind === "error")) return;
  chat.list = chat.list.filter((m) => !(m.local && m.kind === "error"));
  redrawRows();
}

// ---- row actions ----

async function rowAction(act, row, btn) {
  const i = Number(row.dataset.msgIdx);
  const m = chat.list[i];
  if (!m) return;
  if (act === "resend") return resendMessage(m);
  if (act === "share") return openShareMenu(btn, m);
  if (act === "reply") return openReply(m);
  if (act === "stop") return stopTurn(chat.address, chat.topic);
  if (act === "react") return bridge.openPicker(row, i);
  if (act === "chip") return bridge.toggleReaction(i, btn.dataset.emoji);
  if (act === "allow" || act === "deny") return bridge.decide(i, act === "allow");
  if (act === "copy") {
    try {
      await clipboard.writeText(m.text ?? "");
    } catch {
      await navigator.clipboard?.writeText(m.text ?? "").catch(() => {});
    }
    showToast(tr("chat.copied"));
  } else if (act === "delete") {
    // The stored history's own index: rows added on screen have none.
    if (!Number.isInteger(m.histIndex)) return;
    const address = chat.address;
    const topic = chat.topic;
    confirmDialog(tr("msg.delete.q"), tr("msg.delete.sub"), async () => {
      try {
        await invoke("delete_chat_message", { agentId: address, topic, index: m.histIndex, role: m.role, text: m.text ?? "" });
      } catch (err) {
        showToast(tr("msg.delete.failed", { err: userErrorText(err) }));
        return;
      }
      if (!sameChat(address, topic)) return;
      showToast(tr("msg.delete.done"));
      await loadChat(address, topic, true);
    });
  }
}

export function wireChat() {
  provide("loadChat", (address, topic, quiet) => loadChat(address, topic, quiet));
  provide("agentPictureLoaded", drawPicture);
  screen.reload = (address, topic) => loadChat(address, topic, true);
  screen.append = appendMessageRow;
  screen.redrawRows = redrawRows;
  // The rows' labels, day separators and marks follow a switch of the
  // language at once; a chat still loading is drawn when it arrives.
  onLanguageChange(() => {
    if (chat.address && messagesEl()?.firstChild) redrawRows();
  });
  screen.redrawRow = redrawRow;
  screen.clearLocalNotices = clearLocalNotices;
  screen.replaceList = replaceList;
  screen.drawFrom = (i) => {
    chat.from = Math.max(0, Math.min(i, chat.list.length - 1));
    drawList();
    drawMarks();
  };
  wireSend();
  wireComposer();
  wireBridgeChat();
  wireScroll(showEarlier);
  wireSearch();
  wireTopics();
  wireHeaderTools();
  wireDocViewer();
  messagesEl()?.addEventListener("click", (e) => {
    const link = e.target.closest("[data-extlink]");
    if (link) {
      e.preventDefault();
      const url = link.dataset.url;
      invoke("open_url_cmd", { url }).catch(() => opener.openUrl(url).catch(() => {}));
      return;
    }
    const btn = e.target.closest(".msg-act, .msg-resend, .notice-stop, .react-chip, .confirm-buttons button, .react-pick");
    if (!btn) return;
    if (btn.tagName === "A") e.preventDefault();
    if (btn.classList.contains("react-pick")) return;
    const row = btn.closest(".msg-row");
    if (row) rowAction(btn.dataset.act, row, btn);
  });
}
