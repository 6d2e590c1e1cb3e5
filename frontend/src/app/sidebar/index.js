// The agent sidebar's one door: the wiring of its controls (the list, the
// search, the status refresh, the chat header's way back and model menu,
// the narrow layout's toggle, the account row) and what the other screens
// use of it. The modules' order is written in state.js.
import { byId } from "../../ui/dom.js";
import { onLanguageChange, tr } from "../../ui/i18n.js";
import { hooks, splitAddress, state, tenantId } from "../state.js";
import { toggleHiddenGroup, toggleView } from "./state.js";
import { loadPinsCache } from "./pins.js";
import { forgetUnread } from "./unread.js";
import { renderSidebar } from "./list.js";
import { drawComposerHint, drawHeader, drawWelcomeHeader, wireModelMenu } from "./header.js";
import { refreshStatuses } from "./statuses.js";
import { closeNarrowSidebar, openAgent } from "./open.js";
import { agentMenu, folderHeadMenu } from "./menus.js";

export { agentLook, avatarHtml, forgetPicture } from "./look.js";
export { forgetRecent, noteRecent } from "./recent.js";
export { loadPinsCache, refreshPins, setPinsFromFrame } from "./pins.js";
export { applyReadFrame, markChatRead, refreshUnread } from "./unread.js";
export { renderSidebar } from "./list.js";
export { drawHeader } from "./header.js";
export { refreshStatuses } from "./statuses.js";
export { closeNarrowSidebar, openAgent, showWelcomeState } from "./open.js";
export { cachedAccountAgents, loadAccountAgents, loadLocalAgents, showMainLayout } from "./load.js";

export function wireSidebar() {
  const list = byId("agent-list");
  list?.addEventListener("click", (e) => {
    const sub = e.target.closest("[data-subtoggle]");
    if (sub) {
      e.stopPropagation();
      toggleView("sidebar.expandedSubagents", sub.dataset.subtoggle);
      return renderSidebar();
    }
    const folder = e.target.closest("[data-folder]");
    if (folder) {
      toggleView("sidebar.collapsedFolders", folder.dataset.folder);
      return renderSidebar();
    }
    if (e.target.closest("[data-hidden-head]")) {
      toggleHiddenGroup();
      return renderSidebar();
    }
    const row = e.target.closest("[data-agent]");
    if (row) openAgent(row.dataset.agent);
  });
  list?.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" && e.key !== " ") return;
    const row = e.target.closest("[data-agent]");
    if (row) {
      e.preventDefault();
      openAgent(row.dataset.agent);
    }
  });
  list?.addEventListener("contextmenu", (e) => {
    const folder = e.target.closest("[data-folder]");
    const row = e.target.closest(".agent-row[data-agent]");
    if (!folder && !row) return;
    e.preventDefault();
    if (folder) folderHeadMenu(folder.dataset.folder, e.clientX, e.clientY);
    else agentMenu(row.dataset.agent, e.clientX, e.clientY);
  });
  byId("agent-search")?.addEventListener("input", (e) => renderSidebar(e.target.value));
  byId("status-refresh-btn")?.addEventListener("click", () => refreshStatuses(true));
  byId("chat-title")?.addEventListener("click", (e) => {
    if (e.target.closest("[data-back-to-agent]")) openAgent(splitAddress(state.openId).agentId);
  });
  wireModelMenu();

  // Narrow layout: the sidebar slides in over the content.
  const backdrop = document.createElement("div");
  backdrop.id = "sidebar-backdrop";
  document.body.appendChild(backdrop);
  backdrop.addEventListener("click", closeNarrowSidebar);
  byId("sidebar-toggle")?.addEventListener("click", () => byId("app-root")?.classList.toggle("sidebar-open"));

  byId("vk-account-btn")?.addEventListener("click", () => byId("settings-btn")?.click());
  byId("showcase-open-btn")?.addEventListener("click", () => hooks.openShowcase?.());
  for (const el of document.querySelectorAll("[data-legacy]"))
    el.addEventListener("click", () => byId(el.dataset.legacy)?.click());

  onLanguageChange(() => {
    renderSidebar();
    if (state.openId) {
      drawHeader();
      hooks.drawAgentPanel();
      drawComposerHint(state.openId);
    } else {
      drawWelcomeHeader();
    }
    drawAccountRow();
  });
}

export function drawAccountRow() {
  const name = byId("vk-account-name");
  const avatar = byId("vk-account-avatar");
  if (name) name.textContent = state.login || tr("vk.account");
  if (avatar) avatar.textContent = (state.login || tr("vk.account")).trim().charAt(0).toUpperCase();
  // The hire entry shows only once the showcase screen is in the build.
  byId("showcase-open-btn")?.classList.toggle("hidden", !tenantId() || !hooks.openShowcase);
}

// A new account or a sign-out: nothing of the previous one's statuses,
// counts, folders or pins stays.
export function resetSidebarState() {
  state.statuses = {};
  state.unread = {};
  state.prefs = { folders: [], hidden: [] };
  forgetUnread();
  loadPinsCache();
}
