// The topic selector of a bridge agent: the general chat and the agent's
// topics with their unread counts, choosing one, and creating, renaming and
// archiving topics. The list is asked again every 15 seconds while the
// agent stays open; an answer for an agent no longer open is dropped.
import { invoke } from "../../shared/ipc.js";
import { byId, hide, html, raw, setHtml, show } from "../../ui/dom.js";
import { userErrorText } from "../../ui/errors.js";
import { confirmDialog, contextMenu, promptDialog, showToast } from "../../ui/feedback.js";
import { onLanguageChange, tr } from "../../ui/i18n.js";
import { onEscape } from "../../ui/layers.js";
import { unreadBadge } from "../agent-view.js";
import { agentById, hooks, isZura, kindOf, provide, splitAddress, state } from "../state.js";

const topics = { agentId: null, list: [], gen: 0, timer: null };

// The topics of an answer: a list or {topics}, archived ones left out.
export function topicList(answer) {
  const list = Array.isArray(answer) ? answer : Array.isArray(answer?.topics) ? answer.topics : [];
  return list
    .filter((t) => t && (typeof t.id === "string" || typeof t.id === "number") && !t.archived && !t.archivedAt)
    .map((t) => ({ id: String(t.id), title: String(t.title ?? "").trim() || "—", createdAt: t.createdAt ?? null, lastTs: t.lastTs ?? null }));
}

const hasTopics = (address) => {
  const { agentId, subId } = splitAddress(address);
  return !subId && kindOf(agentById(agentId)) === "http";
};

export function drawTopicLabel() {
  const label = byId("topic-label");
  if (!label) return;
  const open = topics.list.find((t) => t.id === state.topicId);
  label.textContent = state.topicId ? open?.title ?? "—" : tr("topic.general");
}

async function load() {
  const agentId = topics.agentId;
  if (!agentId) return;
  const gen = ++topics.gen;
  let answer;
  try {
    answer = await invoke("bridge_list_topics", { agentId });
  } catch {
    return;
  }
  if (gen !== topics.gen || agentId !== topics.agentId) return;
  topics.list = topicList(answer);
  drawTopicLabel();
  if (!byId("topic-menu")?.classList.contains("hidden")) drawMenu();
}

// Called when an agent is opened: the selector and the Telegram entry show
// for bridge agents only, and the topic list is loaded.
export function loadTopics(address) {
  clearInterval(topics.timer);
  topics.timer = null;
  topics.gen++;
  topics.list = [];
  closeTopicMenu();
  const { agentId } = splitAddress(address);
  const agent = agentById(agentId);
  const on = Boolean(address) && hasTopics(address);
  byId("topic-btn")?.classList.toggle("hidden", !on);
  byId("tg-sync-btn")?.classList.toggle("hidden", !on || isZura(agent));
  topics.agentId = on ? agentId : null;
  drawTopicLabel();
  if (!on) return;
  load();
  topics.timer = setInterval(load, 15000);
}

function drawMenu() {
  const menu = byId("topic-menu");
  if (!menu) return;
  const agent = agentById(topics.agentId);
  const editable = agent && !isZura(agent);
  const counts = state.unread[topics.agentId] ?? { own: 0, topics: {} };
  const row = (id, icon, title, n) => {
    const badge = unreadBadge(n);
    const checked = (state.topicId ?? null) === id;
    return html`<div class="topic-row${checked ? " checked" : ""}"><button type="button" class="menu-item lead" role="menuitemradio" aria-checked="${checked ? "true" : "false"}" data-topic="${id ?? ""}"><span class="icon">${icon}</span><span class="topic-title">${title}</span>${badge ? html`<span class="badge">${badge}</span>` : ""}<span class="icon check">check</span></button>${id && editable ? html`<button type="button" class="icon-btn topic-more" data-topic-more="${id}" title="${tr("topic.more")}"><span class="icon">more_horiz</span></button>` : ""}</div>`;
  };
  setHtml(menu, html`${row(null, "forum", tr("topic.general"), counts.own)}${topics.list.map((t) => row(t.id, "tag", t.title, counts.topics?.[t.id] ?? 0))}${editable ? html`${raw('<div class="ctx-sep"></div>')}<button type="button" class="menu-item lead" data-topic-new="1"><span class="icon">add</span><span>${tr("topic.new")}</span></button>` : ""}`);
}

export function closeTopicMenu() {
  hide(byId("topic-menu"));
  byId("topic-btn")?.setAttribute("aria-expanded", "false");
}

export const topicMenuOpen = () => !byId("topic-menu")?.classList.contains("hidden");

// Opens a topic of the open agent (null: the general chat).
export function chooseTopic(topicId) {
  closeTopicMenu();
  const address = state.openId;
  if (!address || (state.topicId ?? null) === (topicId ?? null)) return;
  hooks.saveDraft(address, state.topicId);
  state.topicId = topicId ?? null;
  hooks.restoreDraft(address, state.topicId);
  drawTopicLabel();
  hooks.subscribeLive(address, state.topicId);
  hooks.loadChat(address, state.topicId);
}

async function newTopic() {
  closeTopicMenu();
  const agentId = topics.agentId;
  const title = (await promptDialog(tr("prompt.newtopic.title"), tr("prompt.newtopic.ph"), ""))?.trim();
  if (!title || !agentId) return;
  let made;
  try {
    made = await invoke("bridge_create_topic", { agentId, title });
  } catch (e) {
    showToast(tr("topic.create.failed", { err: userErrorText(e) }));
    return;
  }
  const id = made && (typeof made.id === "string" || typeof made.id === "number") ? String(made.id) : "";
  if (!id || agentId !== topics.agentId) return;
  if (!topics.list.some((t) => t.id === id)) topics.list.push({ id, title: String(made.title ?? "").trim() || title });
  chooseTopic(id);
}

async function renameTopic(id) {
  const agentId = topics.agentId;
  const topic = topics.list.find((t) => t.id === id);
  if (!topic) return;
  const title = (await promptDialog(tr("prompt.rename.title"), tr("prompt.newtopic.ph"), topic.title))?.trim();
  if (!title || title === topic.title) return;
  try {
    await invoke("bridge_rename_topic", { agentId, topicId: id, title });
  } catch (e) {
    showToast(tr("topic.rename.failed", { err: userErrorText(e) }));
    return;
  }
  topic.title = title;
  drawTopicLabel();
}

function archiveTopic(id) {
  const agentId = topics.agentId;
  confirmDialog(tr("topic.archive.q"), tr("topic.archive.sub"), async () => {
    try {
      await invoke("bridge_archive_topic", { agentId, topicId: id });
    } catch (e) {
      showToast(tr("topic.archive.failed", { err: userErrorText(e) }));
      return;
    }
    if (agentId !== topics.agentId) return;
    topics.list = topics.list.filter((t) => t.id !== id);
    if (state.topicId === id) chooseTopic(null);
    drawTopicLabel();
  });
}

export function wireTopics() {
  provide("loadTopics", loadTopics);
  const btn = byId("topic-btn");
  const menu = byId("topic-menu");
  btn?.addEventListener("click", (e) => {
    e.stopPropagation();
    if (topicMenuOpen()) return closeTopicMenu();
    hide(byId("model-menu"));
    hooks.closeHeaderMenu();
    drawMenu();
    show(menu);
    btn.setAttribute("aria-expanded", "true");
  });
  menu?.addEventListener("click", (e) => {
    e.stopPropagation();
    const more = e.target.closest("[data-topic-more]");
    if (more) {
      const id = more.dataset.topicMore;
      const r = more.getBoundingClientRect();
      closeTopicMenu();
      contextMenu(r.left, r.bottom + 4, [
        { icon: "edit", label: tr("ctx.rename"), action: () => renameTopic(id) },
        { separator: true },
        { icon: "archive", label: tr("topic.archive"), danger: true, action: () => archiveTopic(id) },
      ]);
      return;
    }
    if (e.target.closest("[data-topic-new]")) return newTopic();
    const pick = e.target.closest("[data-topic]");
    if (pick) chooseTopic(pick.dataset.topic || null);
  });
  document.addEventListener("click", (e) => {
    if (topicMenuOpen() && !menu.contains(e.target) && !btn?.contains(e.target)) closeTopicMenu();
  });
  onEscape(() => {
    if (!topicMenuOpen()) return false;
    closeTopicMenu();
    return true;
  });
  onLanguageChange(drawTopicLabel);
}
