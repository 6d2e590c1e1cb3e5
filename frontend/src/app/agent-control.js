// Acting on an agent: start, stop, restart, open folder, logs, removing it
// from the list, and asking its status once more. The
// settings panel, the chat header's menu and the dashboard all come here.
import { invoke } from "../shared/ipc.js";
import { byId } from "../ui/dom.js";
import { userErrorText } from "../ui/errors.js";
import { confirmDialog, showToast } from "../ui/feedback.js";
import { tr } from "../ui/i18n.js";
import { storage } from "../ui/storage.js";
import { openLogs } from "./logs.js";
import { drawHeader, openAgent, renderSidebar, showWelcomeState } from "./sidebar/index.js";
import { agentById, hooks, isZura, kindOf, splitAddress, state } from "./state.js";

// Adds found agents one after another, each as `toAgent` makes it when its
// turn comes (its colour follows the list as it grows); a failure is told
// and the rest still go. Answers how many were added and the last of them.
export async function addFoundAgents(found, toAgent) {
  let last = null;
  let added = 0;
  for (const f of found) {
    const agent = toAgent(f);
    try {
      const list = await invoke("add_agent", { agent });
      state.agents = Array.isArray(list) ? list : [...state.agents, agent];
      last = agent;
      added++;
    } catch (e) {
      showToast(tr("disc.add.failed", { name: f.name, err: userErrorText(e) }));
    }
  }
  return { added, last };
}

// Asks one agent's status again and redraws what shows it.
export async function refreshOneStatus(agentId) {
  const gen = state.accountGen;
  let st;
  try {
    st = await invoke("agent_status", { agentId });
  } catch (e) {
    st = { status: "error", detail: userErrorText(e) };
  }
  if (gen !== state.accountGen || !agentById(agentId)) return;
  state.statuses[agentId] = st;
  renderSidebar();
  if (splitAddress(state.openId).agentId === agentId) {
    drawHeader();
    hooks.drawAgentPanel();
  }
  hooks.statusesChanged();
}

async function perform(agentId, action, btn) {
  btn?.classList.add("busy");
  if (btn) btn.disabled = true;
  try {
    const text = await invoke("agent_control_real", { agentId, action, confirm: action === "stop" || action === "restart" });
    showToast(String(text ?? "") || tr("confirm.done"));
  } catch (e) {
    showToast(userErrorText(e));
  } finally {
    btn?.classList.remove("busy");
    if (btn) btn.disabled = false;
  }
  refreshOneStatus(agentId);
}

// `runAgentControl`: "logs" opens the logs dialog; "stop" and "restart" ask
// first; the others run at once. `btn` shows the busy state meanwhile.
export function runAgentControl(agentId, action, btn = null) {
  const agent = agentById(agentId);
  if (action === "logs") return openLogs(agentId);
  if (action === "stop" || action === "restart") {
    const name = agent?.name || tr("confirm.agent.fallback");
    const stop = action === "stop";
    confirmDialog(tr(stop ? "ctl.stop.title" : "ctl.restart.title"), tr(stop ? "ctl.stop.text" : "ctl.restart.text", { name }),
      () => perform(agentId, action, btn));
    return;
  }
  return perform(agentId, action, btn);
}

// `askRemoveAgent`: removes the agent from this application's list only.
export function askRemoveAgent(agentId) {
  const agent = agentById(agentId);
  if (!agent || isZura(agent)) return;
  confirmDialog(tr("remove.title"), tr("remove.text", { name: agent.name || agentId }), async () => {
    let list;
    try {
      list = await invoke("remove_agent", { agentId });
    } catch (e) {
      showToast(tr("remove.failed", { err: userErrorText(e) }));
      return;
    }
    const wasOpen = splitAddress(state.openId).agentId === agentId;
    state.agents = Array.isArray(list) ? [...list, ...state.agents.filter((a) => isZura(a) && a.id !== agentId)] : state.agents.filter((a) => a.id !== agentId);
    delete state.statuses[agentId];
    storage.remove(`novra.reactions.${agentId}`);
    const count = byId("settings-agent-count");
    if (count) count.textContent = String(state.agents.length);
    const real = state.agents.filter((a) => kindOf(a) !== "mock");
    if (!real.length) showWelcomeState();
    else if (wasOpen) openAgent(real[0].id);
    else renderSidebar();
    hooks.statusesChanged();
    showToast(tr("remove.done"));
  });
}
