// The chat header's menu and what it runs on the open conversation:
// Telegram sync, the agent's restart and logs, export and clearing; and
// forgetting a cleared chat's window state (outbox, drafts, marks).
import { invoke } from "../../shared/ipc.js";
import { byId, hide, show } from "../../ui/dom.js";
import { userErrorText } from "../../ui/errors.js";
import { confirmDialog, showToast } from "../../ui/feedback.js";
import { currentLang, pick, tr } from "../../ui/i18n.js";
import { registerHeaderMenu } from "../../ui/layers.js";
import { storage } from "../../ui/storage.js";
import { runAgentControl } from "../agent-control.js";
import { forgetRecent } from "../sidebar/index.js";
import { agentById, isZura, kindOf, provide, splitAddress, state } from "../state.js";
import { isNotice } from "./render.js";
import { exportPage, telegramMessages } from "./export-rules.js";
import { agentName, chat, chatKey, sameChat, screen } from "./current.js";
import { sessions } from "./turns.js";
import { failStoreKey, readKeys, readOutbox, unsureStoreKey, writeOutbox } from "./outbox.js";
import { saveDraft } from "./composer.js";
import { forgetShownMarks } from "./marks.js";

const EXPORT_LIMIT = 20 * 1024 * 1024;

const menu = () => byId("hdr-more-menu");
const menuOpen = () => !menu()?.classList.contains("hidden");
const openAgentRecord = () => agentById(splitAddress(state.openId).agentId);

export function closeHeaderMenu(focus = false) {
  if (!menuOpen()) return;
  hide(menu());
  const btn = byId("hdr-more");
  btn?.setAttribute("aria-expanded", "false");
  if (focus) btn?.focus();
}

// Which entries the open agent has: the Telegram entry for bridge agents
// that are not ZURA agents and not sub-agents; restart, logs and clearing
// need an agent (clearing not a ZURA one); export is always there.
export function drawHeaderMenu() {
  const agent = openAgentRecord();
  const { subId } = splitAddress(state.openId);
  byId("tg-sync-btn")?.classList.toggle("hidden", !agent || subId !== "" || kindOf(agent) !== "http" || isZura(agent));
  byId("hdr-restart")?.classList.toggle("hidden", !agent);
  byId("hdr-logs")?.classList.toggle("hidden", !agent);
  byId("hdr-clear")?.classList.toggle("hidden", !agent || isZura(agent));
}

function openHeaderMenu() {
  const m = menu();
  if (!m) return;
  drawHeaderMenu();
  if (![...m.querySelectorAll(".menu-item")].some((b) => !b.classList.contains("hidden"))) return;
  hide(byId("model-menu"));
  byId("topic-menu")?.classList.add("hidden");
  show(m);
  byId("hdr-more")?.setAttribute("aria-expanded", "true");
}

// ---- Telegram sync ----

let syncing = false;

async function syncTelegram() {
  const agent = openAgentRecord();
  if (!agent || isZura(agent) || syncing) return;
  if (kindOf(agent) !== "http") return showToast(tr("tg.sync.only_bridge"));
  const address = chat.address;
  const topic = chat.topic;
  const key = chatKey(address, topic);
  syncing = true;
  const btn = byId("tg-sync-btn");
  btn?.classList.add("spinning");
  let answer;
  try {
    answer = await invoke("sync_telegram", { agentId: agent.id, excludeSession: sessions.get(key) ?? null, topicId: topic ?? null });
  } catch (e) {
    showToast(userErrorText(e));
    return;
  } finally {
    syncing = false;
    btn?.classList.remove("spinning");
  }
  if (!sameChat(address, topic)) return;
  const entries = telegramMessages(answer?.entries);
  if (!entries.length) return showToast(tr("tg.sync.empty"));
  if (typeof answer?.sessionId === "string" && answer.sessionId) sessions.set(key, answer.sessionId);
  screen.replaceList(entries);
  showToast(tr("tg.sync.done", { n: entries.length }));
}

// ---- clearing ----

// Forgets what the window keeps of a chat: its outbox entries, draft,
// unsure marks and file failures; the chat on screen is emptied.
function forgetChat(address, topic) {
  const key = chatKey(address, topic);
  writeOutbox(readOutbox().filter((e) => !(e.agentId === address && (e.topic ?? null) === (topic ?? null))));
  saveDraft(address, topic, "");
  for (const sk of [unsureStoreKey, failStoreKey]) {
    const store = readKeys(sk);
    if (store[key]) {
      delete store[key];
      storage.setJson(sk(), store);
    }
  }
  forgetShownMarks();
  if (!topic && !splitAddress(address).subId) forgetRecent(address);
  if (sameChat(address, topic)) {
    if (state.openId === address && (state.topicId ?? null) === (topic ?? null)) {
      const input = byId("composer");
      if (input && input.value) input.value = "";
    }
    screen.replaceList([]);
  }
}

function clearChat() {
  const agent = openAgentRecord();
  if (!agent || isZura(agent)) return;
  const address = chat.address ?? state.openId;
  const topic = chat.topic ?? null;
  confirmDialog(tr("chatclear.q"), tr("chatclear.sub"), async () => {
    try {
      await invoke("clear_chat", { agentId: address, topic });
    } catch (e) {
      showToast(tr("chatclear.failed", { err: userErrorText(e) }));
      return;
    }
    forgetChat(address, topic);
    showToast(tr("chatclear.done"));
  });
}

// ---- export ----

function exportDate(lang) {
  return new Date().toLocaleString(lang === "en" ? "en-GB" : "ru-RU", { dateStyle: "long", timeStyle: "short" });
}

async function exportChat() {
  const agent = openAgentRecord();
  const messages = chat.list.filter((m) => !(m.local && m.kind === "error") && (String(m.text ?? "").trim() || m.attachments?.length));
  if (!agent || !chat.address || !messages.length) return showToast(tr("export.empty"));
  const name = agentName(chat.address);
  const lang = currentLang();
  const page = exportPage({ name, role: agent.role ?? "", messages: messages.filter((m) => !isNotice(m) || m.text), lang, date: exportDate(lang), t: tr });
  if (new TextEncoder().encode(page).length > EXPORT_LIMIT) return showToast(tr("export.failed", { err: pick("Экспорт слишком большой (>20 МБ)", "The export is too large (>20 MB)") }));
  let path;
  try {
    path = await invoke("export_chat", { name, html: page });
  } catch (e) {
    return showToast(tr("export.failed", { err: userErrorText(e) }));
  }
  showToast(tr("export.done"));
  try {
    await invoke("open_path_cmd", { path: String(path ?? "") });
  } catch (e) {
    showToast(tr("file.open.failed", { err: userErrorText(e) }));
  }
}

export function wireHeaderTools() {
  provide("closeHeaderMenu", () => closeHeaderMenu());
  provide("chatForgotten", forgetChat);
  const btn = byId("hdr-more");
  const wrap = byId("hdr-more-wrap");
  btn?.addEventListener("click", (e) => {
    e.stopPropagation();
    if (menuOpen()) closeHeaderMenu();
    else openHeaderMenu();
  });
  menu()?.addEventListener("click", (e) => {
    const item = e.target.closest(".menu-item");
    closeHeaderMenu();
    if (!item) return;
    const agent = openAgentRecord();
    if (item.id === "tg-sync-btn") syncTelegram();
    else if (item.id === "hdr-restart" && agent) runAgentControl(agent.id, "restart");
    else if (item.id === "hdr-logs" && agent) runAgentControl(agent.id, "logs");
    else if (item.id === "hdr-export") exportChat();
    else if (item.id === "hdr-clear") clearChat();
  });
  document.addEventListener("click", (e) => {
    if (menuOpen() && wrap && !wrap.contains(e.target)) closeHeaderMenu();
  });
  registerHeaderMenu({ isOpen: menuOpen, close: () => closeHeaderMenu(true) });
}
