// Loading the agent list: a signed-in account's agents from the bridge
// with its ZURA agents (cached for a start without the bridge), or without
// a sign-in the agents of this computer; then the main layout with an agent
// open. Work overtaken by another account or load drops its result.
import { invoke } from "../../shared/ipc.js";
import { byId } from "../../ui/dom.js";
import { errorText, isMissingCommand, userErrorText } from "../../ui/errors.js";
import { showToast } from "../../ui/feedback.js";
import { tr } from "../../ui/i18n.js";
import { uiLog } from "../../ui/native.js";
import { accountStoreKey, storage } from "../../ui/storage.js";
import { account, agentById, hooks, isZura, slots, state } from "../state.js";
import { agentsForCache } from "./rules.js";
import { loadSidebarPrefs } from "./prefs.js";
import { markAllReadOnce, refreshUnread } from "./unread.js";
import { renderSidebar } from "./list.js";
import { refreshStatuses } from "./statuses.js";
import { openAgent, openFirstAgent } from "./open.js";

const cacheKey = () => accountStoreKey("novra.account.agents", account());

// Resolves {ok}, {ok: false, error} or {stale} when another account began.
export async function loadAccountAgents() {
  const gen = state.accountGen;
  let bridgeAgents;
  try {
    bridgeAgents = await invoke("bridge_fetch_agents");
  } catch (e) {
    if (gen !== state.accountGen) return { stale: true };
    return { ok: false, error: e };
  }
  if (gen !== state.accountGen) return { stale: true };
  const zura = await loadZuraAgents(gen);
  if (gen !== state.accountGen) return { stale: true };
  state.agents = [...(Array.isArray(bridgeAgents) ? bridgeAgents : []), ...zura];
  state.agentsError = "";
  storage.setJson(cacheKey(), agentsForCache(state.agents));
  slots.accountAgents.run();
  return { ok: true };
}

// Signed out of ZURA: none; a failed fetch keeps the ones held.
async function loadZuraAgents(gen) {
  const kept = state.agents.filter(isZura);
  let status;
  try {
    status = await invoke("zura_status");
  } catch {
    status = null; // unknown
  }
  if (status && status.loggedIn === false) {
    return [];
  }
  try {
    const list = await invoke("zura_fetch_agents");
    if (gen !== state.accountGen) return kept;
    return (Array.isArray(list) ? list : []).filter((a) => String(a?.id ?? "").startsWith("zura~"));
  } catch (e) {
    if (!isMissingCommand(e, "zura_fetch_agents")) uiLog("zura", `fetch_agents: ${errorText(e)}`);
    return kept;
  }
}

export function cachedAccountAgents() {
  const v = storage.getJson(cacheKey(), []);
  return Array.isArray(v) ? v : [];
}

// Without a sign-in: the agents of agents.json. Resolves false when overtaken.
export async function loadLocalAgents({ welcomeFallback = true } = {}) {
  const gen = ++state.listGen;
  const accountGen = state.accountGen;
  let list = [];
  try {
    list = await invoke("list_agents");
    state.agentsError = "";
  } catch (e) {
    if (gen !== state.listGen || accountGen !== state.accountGen) return false;
    state.agentsError = userErrorText(e);
    showToast(tr("chat.history.failed", { err: userErrorText(e) }));
  }
  if (gen !== state.listGen || accountGen !== state.accountGen) return false;
  state.agents = Array.isArray(list) ? list : [];
  await loadSidebarPrefs();
  renderSidebar();
  openFirstAgent(welcomeFallback);
  refreshStatuses(false);
  return true;
}

// `open`: the agent to show once the layout stands (one just added), else
// the first one.
export function showMainLayout({ open = null } = {}) {
  loadSidebarPrefs().finally(() => {
    renderSidebar();
    const count = byId("settings-agent-count");
    if (count) count.textContent = String(state.agents.length);
    if (open && agentById(open)) {
      if (state.openId !== open) openAgent(open);
    } else openFirstAgent(true);
    refreshStatuses(false);
    refreshUnread().then(markAllReadOnce);
    hooks.afterMainLayout();
  });
}
