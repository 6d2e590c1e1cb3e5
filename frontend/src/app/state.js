// The main window's state, one instance. Screens read and change it; work
// that awaits a command result takes a counter first and drops its result
// when the counter moved on meanwhile.
import { ListSlot, singleSlots } from "../ui/slots.js";

export const state = {
  agents: [],            // Agent records in the order received
  agentsError: "",
  openId: null,          // agent id or "<agentId>/<subAgentId>"
  topicId: null,
  statuses: {},          // agent id -> agent_status result or {status:"error", detail}
  unread: {},            // agent id -> {own, total, topics:{}}
  prefs: { folders: [], hidden: [] },
  login: null,
  tenant: null,          // {id, name, ...}
  bridge: null,
  readyWithoutAccount: false,
  bridgeDown: false,
  accountGen: 0,
  listGen: 0,
};

export const tenantId = () => String(state.tenant?.id ?? "").trim();
export const account = () => ({ login: state.login, tenantId: tenantId(), bridge: state.bridge });
export const signedIn = () => Boolean(state.login);

export const kindOf = (agent) => agent?.connector?.kind ?? "";
export const isZura = (agent) => String(agent?.id ?? "").startsWith("zura~");

export function splitAddress(address) {
  const s = String(address ?? "");
  const i = s.indexOf("/");
  if (i < 0) return { agentId: s, subId: "" };
  return { agentId: s.slice(0, i), subId: s.slice(i + 1) };
}

export const agentById = (id) => state.agents.find((a) => a.id === id) ?? null;

// Operations one screen offers the others: each starts as a harmless
// default and is answered once, by `provide(name, fn)` when that screen is
// wired. A screen that lands later adds its own slot here with the calls
// that use it. showWelcome, drawAgentPanel, afterMainLayout and reloadFiles
// are called for screens not wired yet.
export const { hooks, provide } = singleSlots({
  loadChat: () => {},          // the chat view draws the open chat
  showWelcome: () => {},       // the welcome state with no agent open
  drawAgentPanel: () => {},    // the agent-settings panel
  saveDraft: () => {},         // composer: keep the draft of the chat being left
  restoreDraft: () => {},
  closeReplyBar: () => {},
  subscribeLive: () => {},
  loadAccountStores: () => {}, // outbox and composer stores of the current account
  flushOutbox: () => {},
  reconcileTurns: () => {},
  redrawChatStatuses: () => {},
  afterMainLayout: () => {},   // consent, welcome and what's-new dialogs
  askApprovalRight: () => {},  // whether this user may decide approval requests
  resubscribeLive: () => {},   // the open bridge chat's live stream after an outage
  pillTurn: () => {},          // a turn the pill started ({agentId, topic, reqId})
  liveFrame: () => {},         // "bridge-live" frames
  agentPictureLoaded: () => {}, // an agent's picture became known (the chat rows show it)
  stopTurn: () => {},          // stops the running turn of a chat (address, topic)
  syncOpenChat: () => {},      // asks the bridge for what the open chat misses
  reloadFiles: () => {},       // the files panel: a reply brought files
  statusesChanged: () => {},   // the dashboard redraws its cards
  openActivity: (agentId) => {}, // the activity feed, for one agent or (null) all
  chatForgotten: (address, topic) => {}, // a history was cleared: the chat drops what it holds of it
  loadTopics: (address) => {}, // the topic selector of a bridge agent just opened
  closeHeaderMenu: () => {},   // the chat header's "more" menu
  openShowcase: null,          // the showcase of the hire service; its entry stays hidden while null
  officeLocal: () => {},       // this computer's own office: (ready, problem, absent, local) while nobody is signed in
  openLogin: () => {},         // the login screen, with a way back
  officeSession: (session) => {}, // a check of the session found this answer of bridge_session_status
  officeNotifierStop: () => {}, // the important-mail notifier stops (a sign-out begins)
});

// Happenings several screens answer, each with `slots.name.add(fn)` when it
// is wired; `slots.name.run(...)` calls every answer, in no order a screen
// may count on.
export const slots = {
  accountReset: new ListSlot("accountReset"),     // a new account: each screen drops the previous one's state
  brandRedraw: new ListSlot("brandRedraw"),       // a sign-in or sign-out: the brand and what follows the account
  brandFetch: new ListSlot("brandFetch"),         // signed in: pull the account's brand and rights from the bridge
  workspaceFrame: new ListSlot("workspaceFrame"), // "bridge-workspace" frames
  accountAgents: new ListSlot("accountAgents"),   // the account's agent list was loaded anew
};
