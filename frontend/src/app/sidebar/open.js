// Opening an agent or one of its helpers (the chat leaves its draft, the
// new one loads with its topics, live stream and panel), the welcome state
// with none open, and the narrow layout's sliding sidebar.
import { byId, hide, show } from "../../ui/dom.js";
import { tr } from "../../ui/i18n.js";
import { hooks, kindOf, state } from "../state.js";
import { renderSidebar } from "./list.js";
import { drawComposerHint, drawHeader, drawWelcomeHeader } from "./header.js";

export function closeNarrowSidebar() {
  byId("app-root")?.classList.remove("sidebar-open");
}

export function openAgent(address) {
  hooks.saveDraft(state.openId, state.topicId);
  state.openId = address;
  closeNarrowSidebar();
  state.topicId = null;
  // The topic selector and the Telegram entry: bridge agents only.
  hooks.loadTopics(address);
  hide(byId("welcome"));
  show(byId("chat-area"));
  renderSidebar();
  drawHeader();
  hooks.drawAgentPanel();
  drawComposerHint(address);
  hooks.restoreDraft(address, null);
  hooks.closeReplyBar();
  hooks.subscribeLive(address, null);
  hooks.loadChat(address, null);
}

export function showWelcomeState() {
  state.openId = null;
  hide(byId("chat-area"));
  show(byId("welcome"));
  drawWelcomeHeader();
  const input = byId("composer");
  if (input) input.placeholder = tr("welcome.composer.ph");
  renderSidebar();
  hooks.showWelcome();
}

// The first agent that is not a demo one, else the first; with none, the
// welcome state (unless the caller draws its own).
export function openFirstAgent(welcomeFallback = true) {
  const first = state.agents.find((a) => kindOf(a) !== "mock") ?? state.agents[0];
  if (first) openAgent(first.id);
  else if (welcomeFallback) showWelcomeState();
}
