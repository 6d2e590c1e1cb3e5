// The agents' statuses, asked one agent after another (one round at a
// time unless forced); a model an agent reports is kept in its record.
import { invoke } from "../../shared/ipc.js";
import { byId } from "../../ui/dom.js";
import { userErrorText } from "../../ui/errors.js";
import { hooks, splitAddress, state } from "../state.js";
import { renderSidebar } from "./list.js";
import { drawHeader } from "./header.js";

let statusRun = null;

export function refreshStatuses(force = false) {
  if (statusRun && !force) return statusRun;
  const btn = byId("status-refresh-btn");
  btn?.classList.add("spinning");
  const gen = state.accountGen;
  const run = (async () => {
    for (const agent of [...state.agents]) {
      if (gen !== state.accountGen) return;
      let st;
      try {
        st = await invoke("agent_status", { agentId: agent.id });
      } catch (e) {
        st = { status: "error", detail: userErrorText(e) };
      }
      if (gen !== state.accountGen) return;
      state.statuses[agent.id] = st;
      if (st?.model && st.model !== agent.model && st.status !== "error") {
        agent.model = st.model;
        invoke("add_agent", { agent }).catch(() => {});
        if (splitAddress(state.openId).agentId === agent.id) {
          drawHeader();
          hooks.drawAgentPanel();
        }
      }
      renderSidebar();
      if (splitAddress(state.openId).agentId === agent.id) {
        drawHeader();
        hooks.drawAgentPanel();
      }
      hooks.statusesChanged();
    }
  })().finally(() => {
    if (statusRun === run) statusRun = null;
    btn?.classList.remove("spinning");
  });
  statusRun = run;
  return run;
}
