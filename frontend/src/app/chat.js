// The chat column's message area: the open conversation drawn from the
// stored history, scrolling and paging, and the per-message actions.
import { clipboard, invoke, opener } from "../shared/ipc.js";
import { byId, html, setHtml } from "../ui/dom.js";
import { userErrorText } from "../ui/errors.js";
import { confirmDialog, showToast } from "../ui/feedback.js";
import { tr } from "../ui/i18n.js";
import { FIRST_ROWS, messageIds, messageRow, rowsHtml } from "./chat-render.js";
import { recordRecent } from "./agent-view.js";
import { agentById, hooks, isZura, splitAddress } from "./state.js";
import { pendingFor } from "./outbox.js";
import { attachBubble, drawMarks, followLiveTurn, readOutbox, resendMessage, turnsHere, wireSend } from "./send.js";
import { openReply, wireComposer } from "./composer.js";

// The chat on screen: its address, topic, messages and the counter that
// lets a newer load win over an older one still in flight.
export const chat = { address: null, topic: null, list: [], from: 0, gen: 0 };

export const chatKey = (address, topic) => (topic ? `${address}@${topic}` : String(address ?? ""));

export const messagesEl = () => byId("messages");

export function agentName(address) {
  const { agentId, subId } = splitAddress(address);
  const agent = agentById(agentId);
  if (subId) return agent?.subagents?.find((s) => s.id === subId)?.name || tr("chat.agent");
  return agent?.name || tr("chat.agent");
}

function rowOptions() {
  const { agentId } = splitAddress(chat.address);
  return {
    agentName: agentName(chat.address),
    actions: {
      copyTitle: tr("chat.act.copy"),
      replyTitle: tr("chat.act.reply"),
      deleteTitle: tr("msg.delete.title"),
      canDelete: !isZura(agentById(agentId)),
    },
  };
}

// The list follows its end while the user is within 80 pixels of it; rows
// that arrive while scrolled up are counted on the jump button.
export const view = { follow: true, below: 0 };

export function scrollToEnd() {
  const area = byId("chat-area");
  if (area) area.scrollTop = area.scrollHeight;
  view.follow = true;
  view.below = 0;
  drawJump();
}

function drawJump() {
  byId("jump-bottom")?.classList.toggle("hidden", view.follow);
  const badge = byId("jump-bottom-badge");
  if (!badge) return;
  badge.textContent = view.below > 99 ? "99+" : String(view.below);
  badge.classList.toggle("hidden", view.below <= 0);
}

function onScroll() {
  const area = byId("chat-area");
  if (!area) return;
  const atEnd = area.scrollHeight - area.scrollTop - area.clientHeight < 80;
  view.follow = atEnd;
  if (atEnd) view.below = 0;
  drawJump();
  showEarlier();
}

function drawEmpty() {
  setHtml(messagesEl(), html`<div class="chat-empty muted"><span class="icon">forum</span><div>${tr("chat.empty")}</div></div>`);
}

function drawList() {
  if (!chat.list.length && !turnsHere().length) return drawEmpty();
  setHtml(messagesEl(), rowsHtml(chat.list, chat.from, rowOptions()));
  for (const turn of turnsHere()) attachBubble(turn);
}

export const sameChat = (address, topic) => chat.address === address && (chat.topic ?? null) === (topic ?? null);

// Near the top of the list, 80 earlier messages are drawn above without
// moving the text in view.
function showEarlier() {
  const area = byId("chat-area");
  if (!area || chat.from <= 0 || area.scrollTop > 600) return;
  const before = area.scrollHeight - area.scrollTop;
  chat.from = Math.max(0, chat.from - FIRST_ROWS);
  drawList();
  drawMarks();
  area.scrollTop = area.scrollHeight - before;
}

// Loads and draws a chat. A newer call wins: results of older ones are dropped.
export async function loadChat(address, topic = null) {
  if (!address) return;
  chat.address = address;
  chat.topic = topic ?? null;
  const gen = ++chat.gen;
  let list;
  try {
    list = await invoke("get_history", { agentId: address, topic: topic ?? null });
  } catch (err) {
    if (gen !== chat.gen) return;
    showToast(tr("chat.history.failed", { err: userErrorText(err) }));
    chat.list = [];
    chat.from = 0;
    drawList();
    return;
  }
  if (gen !== chat.gen) return;
  chat.list = (Array.isArray(list) ? list : []).map((m, i) => ({ ...m, histIndex: i }));
  // The user's messages still in the outbox follow the stored ones.
  for (const e of pendingFor(readOutbox(), address, topic ?? null, chat.list)) {
    chat.list.push({ role: "user", text: e.text, ts: e.ts, mid: e.mid, local: true, attachments: e.attachments ?? [] });
  }
  chat.from = Math.max(0, chat.list.length - FIRST_ROWS);
  const last = chat.list[chat.list.length - 1];
  if (last && !topic) noteRecent(splitAddress(address).agentId, last);
  drawList();
  drawMarks();
  scrollToEnd();
  if (!turnsHere().length) followLiveTurn(address, topic ?? null, gen);
}

function noteRecent(agentId, m) {
  try {
    const recent = JSON.parse(localStorage.getItem("novra.recent") || "{}");
    const text = (m.role === "user" ? "Вы: " : "") + String(m.text ?? "").replace(/\s+/g, " ").trim();
    localStorage.setItem("novra.recent", JSON.stringify(recordRecent(recent, agentId, Math.floor(Date.now() / 1000), text)));
  } catch {}
}

// Adds one message at the end of the open chat's list and screen.
export function appendMessageRow(m) {
  const el = messagesEl();
  if (!el) return;
  if (!chat.list.length) setHtml(el, html``);
  chat.list.push(m);
  const ids = messageIds(chat.list);
  const i = chat.list.length - 1;
  const seps = el.querySelectorAll(".day-sep");
  const needSep = !isToday(seps[seps.length - 1]);
  const markup = html`${needSep ? rowsHtml([m], 0, rowOptions()) : messageRow(m, { ...rowOptions(), index: i, id: ids[i] })}`;
  const tmp = document.createElement("div");
  setHtml(tmp, markup);
  for (const node of tmp.querySelectorAll("[data-msg-idx]")) {
    node.classList.add("fresh");
    node.dataset.msgIdx = String(i);
    node.dataset.messageId = ids[i];
  }
  const bubble = el.querySelector(".msg-row.streaming");
  while (tmp.firstChild) el.insertBefore(tmp.firstChild, bubble ?? null);
  if (m.role === "user" || view.follow) scrollToEnd();
  else {
    view.below += 1;
    drawJump();
  }
}

function isToday(sep) {
  if (!sep) return false;
  const d = new Date();
  const day = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
  return sep.dataset.day === day;
}

// ---- row actions ----

async function rowAction(act, row) {
  const i = Number(row.dataset.msgIdx);
  const m = chat.list[i];
  if (!m) return;
  if (act === "resend") {
    resendMessage(m);
    return;
  }
  if (act === "reply") {
    openReply(m);
    return;
  }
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
      await loadChat(address, topic);
    });
  }
}

export function wireChat() {
  hooks.loadChat = (address, topic) => loadChat(address, topic);
  wireSend();
  wireComposer();
  byId("chat-area")?.addEventListener("scroll", onScroll, { passive: true });
  byId("jump-bottom")?.addEventListener("click", scrollToEnd);
  messagesEl()?.addEventListener("click", (e) => {
    const link = e.target.closest("[data-extlink]");
    if (link) {
      e.preventDefault();
      const url = link.dataset.url;
      invoke("open_url_cmd", { url }).catch(() => opener.openUrl(url).catch(() => {}));
      return;
    }
    const btn = e.target.closest(".msg-act, .msg-resend");
    if (btn?.classList.contains("msg-resend")) e.preventDefault();
    const row = btn?.closest(".msg-row");
    if (btn && row) rowAction(btn.dataset.act, row);
  });
}
