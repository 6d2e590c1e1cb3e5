// The composer under the messages: text with drafts per chat, the command
// menu, emoji, the reply quote; sending hands the message to the send queue.
import { byId, html, setHtml } from "../../ui/dom.js";
import { currentLang, tr } from "../../ui/i18n.js";
import { EMOJI, insertAt, replyQuote, slashMatches, withQuote } from "./composer-rules.js";
import { accountStoreKey, storage } from "../../ui/storage.js";
import { account, provide, state } from "../state.js";
import { agentName, chat, chatKey } from "./current.js";
import { sendMessage } from "./send.js";
import { playSendSound, warmSendSound } from "../../ui/notify.js";
import { appendDictation } from "./attach-rules.js";
import { onFilesChange, readyFiles, storingFiles, takeFiles, wireAttachments } from "./attachments.js";
import { wireAttachmentView } from "./attachment-live.js";
import { wireVoice } from "./voice-input.js";
import { elementLayer, registerLayer } from "../../ui/layers.js";
import "../../styles/attach.css";

// ---- drafts ----

const draftsKey = () => accountStoreKey("novra.composer.drafts", account());

export function saveDraft(address, topic, text) {
  if (!address) return;
  const drafts = storage.getJson(draftsKey(), {}) ?? {};
  const key = chatKey(address, topic);
  if (String(text ?? "").trim()) drafts[key] = text;
  else delete drafts[key];
  storage.setJson(draftsKey(), drafts);
}

export function restoreDraft(address, topic) {
  const input = byId("composer");
  if (!input) return;
  const drafts = storage.getJson(draftsKey(), {}) ?? {};
  input.value = address ? String(drafts[chatKey(address, topic)] ?? "") : "";
  updateComposer();
}

export function sendFromComposer() {
  const input = byId("composer");
  if (!input || !state.openId) return;
  let text = input.value.trim();
  // A file still being stored goes with this message, so sending waits for it.
  if (storingFiles() || (!text && !readyFiles().length)) return;
  const files = takeFiles();
  text = withQuote(reply?.text, text);
  closeReply();
  slash.items = [];
  drawSlash();
  input.value = "";
  saveDraft(state.openId, state.topicId, "");
  updateComposer();
  playSendSound();
  sendMessage(text, files);
}

function updateComposer() {
  const input = byId("composer");
  const btn = byId("send-btn");
  if (!input || !btn) return;
  btn.disabled = !state.openId || storingFiles() || (!input.value.trim() && !readyFiles().length);
  input.style.height = "auto";
  input.style.height = `${Math.min(input.scrollHeight, 128)}px`;
}

// ---- reply quote and command menu ----

let reply = null;
const slash = { items: [], active: 0 };

export function openReply(m) {
  reply = { text: replyQuote(m.text), who: m.role === "user" ? tr("chat.you") : agentName(chat.address) };
  byId("reply-bar-title").textContent = tr("chat.reply.to", { who: reply.who });
  byId("reply-bar-text").textContent = reply.text || tr("chat.attach.stub");
  byId("reply-bar")?.classList.remove("hidden");
  byId("composer")?.focus();
}

function closeReply() {
  reply = null;
  byId("reply-bar")?.classList.add("hidden");
}

function drawSlash() {
  const menu = byId("slash-menu");
  if (!menu) return;
  if (!slash.items.length) {
    menu.classList.add("hidden");
    return;
  }
  setHtml(menu, html`${slash.items.map((c, i) => html`<div class="slash-item${i === slash.active ? " active" : ""}" data-slash="${i}" role="option"><b>${c.name}</b><span>${tr(c.descKey)}</span></div>`)}`);
  menu.classList.remove("hidden");
}

function updateSlash() {
  slash.items = slashMatches(byId("composer")?.value ?? "", currentLang());
  slash.active = 0;
  drawSlash();
}

function pickSlash(i) {
  const c = slash.items[i];
  const input = byId("composer");
  if (!c || !input) return;
  input.value = c.prompt;
  input.focus();
  input.setSelectionRange(c.prompt.length, c.prompt.length);
  saveDraft(state.openId, state.topicId, input.value);
  slash.items = [];
  drawSlash();
  updateComposer();
}

// Keys of the open command menu; true when the key was taken.
function slashKey(e) {
  if (!slash.items.length) return false;
  const n = slash.items.length;
  if (e.key === "ArrowDown") slash.active = (slash.active + 1) % n;
  else if (e.key === "ArrowUp") slash.active = (slash.active - 1 + n) % n;
  else if (e.key === "Escape") slash.items = [];
  else if (e.key === "Enter" || e.key === "Tab") {
    pickSlash(slash.active);
    return true;
  } else return false;
  drawSlash();
  return true;
}

function toggleEmoji(force) {
  const menu = byId("emoji-menu");
  if (!menu) return;
  const open = force ?? menu.classList.contains("hidden");
  if (open && !menu.childElementCount) setHtml(menu, html`${EMOJI.map((e) => html`<button type="button" data-emoji="${e}">${e}</button>`)}`);
  menu.classList.toggle("hidden", !open);
}

function insertEmoji(emoji) {
  const input = byId("composer");
  if (!input) return;
  const scroll = input.scrollTop;
  const { value, caret } = insertAt(input.value, input.selectionStart ?? input.value.length, input.selectionEnd ?? input.value.length, emoji);
  input.value = value;
  input.focus();
  input.setSelectionRange(caret, caret);
  input.scrollTop = scroll;
  saveDraft(state.openId, state.topicId, value);
  updateComposer();
  toggleEmoji(false);
}


export function wireComposer() {
  provide("saveDraft", (address, topic) => saveDraft(address, topic, byId("composer")?.value ?? ""));
  provide("restoreDraft", (address, topic) => restoreDraft(address, topic));
  provide("closeReplyBar", closeReply);
  const input = byId("composer");
  // The send sound's audio is readied after the first gesture, not at sending.
  for (const kind of ["keydown", "pointerdown"]) document.addEventListener(kind, warmSendSound, { once: true, capture: true });
  wireAttachments();
  onFilesChange(updateComposer);
  wireAttachmentView();
  wireVoice((piece) => {
    const field = byId("composer");
    if (!field) return;
    field.value = appendDictation(field.value, piece);
    saveDraft(state.openId, state.topicId, field.value);
    updateComposer();
    field.focus();
  });
  input?.addEventListener("input", () => {
    saveDraft(state.openId, state.topicId, input.value);
    updateComposer();
    updateSlash();
  });
  input?.addEventListener("keydown", (e) => {
    if (!e.isComposing && slashKey(e)) {
      e.preventDefault();
      e.stopPropagation();
      return;
    }
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      sendFromComposer();
    }
  });
  byId("send-btn")?.addEventListener("click", sendFromComposer);
  byId("reply-bar-close")?.addEventListener("click", closeReply);
  byId("emoji-btn")?.addEventListener("click", (e) => {
    e.stopPropagation();
    toggleEmoji();
  });
  registerLayer("emoji-menu", elementLayer("emoji-menu"));
  // A press on the menu keeps the field's focus and selection; the choice
  // itself is the click, so a key on a focused emoji button chooses too.
  byId("emoji-menu")?.addEventListener("mousedown", (e) => {
    if (e.target.closest("[data-emoji]")) e.preventDefault();
  });
  byId("emoji-menu")?.addEventListener("click", (e) => {
    const b = e.target.closest("[data-emoji]");
    if (b) insertEmoji(b.dataset.emoji);
  });
  document.addEventListener("mousedown", (e) => {
    if (!e.target.closest("#emoji-menu, #emoji-btn")) toggleEmoji(false);
  });
  byId("slash-menu")?.addEventListener("mousedown", (e) => {
    const item = e.target.closest("[data-slash]");
    if (!item) return;
    e.preventDefault();
    pickSlash(Number(item.dataset.slash));
  });
}
