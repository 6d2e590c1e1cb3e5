// The chat header of the open agent (or helper): its name with the way back
// to the agent, its status and model, the model menu, and the composer's
// hint that names whom a message goes to; the welcome state's header when
// no agent is open.
import { invoke } from "../../shared/ipc.js";
import { byId, hide, html, raw, setHtml } from "../../ui/dom.js";
import { userErrorText } from "../../ui/errors.js";
import { showToast } from "../../ui/feedback.js";
import { tr } from "../../ui/i18n.js";
import { modelDisplay, statusView } from "../agent-view.js";
import { agentById, hooks, isZura, splitAddress, state } from "../state.js";
import { addressName, capital } from "./rules.js";
import { renderSidebar } from "./list.js";

const nameOf = (address) => addressName(agentById(splitAddress(address).agentId), splitAddress(address));

export function drawComposerHint(address) {
  const input = byId("composer");
  if (input) input.placeholder = tr("composer.write.to", { name: nameOf(address) });
}

export function drawHeader() {
  const title = byId("chat-title");
  const sub = byId("chat-subtitle");
  const modelLabel = byId("hdr-model");
  const modelBtn = byId("model-btn");
  if (!title || !sub) return;
  const { agentId, subId } = splitAddress(state.openId);
  const agent = agentById(agentId);
  if (!agent) {
    drawWelcomeHeader();
    return;
  }
  if (subId) {
    setHtml(title, html`<span class="back-link" data-back-to-agent="1" title="${tr("subagent.back", { name: agent.name })}"><span class="icon">arrow_back</span></span><b>${nameOf(state.openId)}</b><span class="muted"> — ${tr("subagent.of.pre")} </span><span class="back-link" data-back-to-agent="1" title="${tr("subagent.back", { name: agent.name })}">${agent.name}</span>`);
  } else {
    setHtml(title, html`<b>${agent.name || agent.id}</b>${isZura(agent) ? raw('<span class="zura-badge">ZURA</span>') : ""}${agent.role ? html`<span class="muted"> — ${agent.role}</span>` : ""}`);
  }
  const sv = statusView(state.statuses[agent.id], agent);
  setHtml(sub, html`<span class="dot dot-${sv.dot}"></span><span>${capital(tr(sv.key))}</span><span class="muted"> · ${modelDisplay(agent.model)}</span>`);
  if (modelLabel) modelLabel.textContent = modelDisplay(agent.model);
  if (modelBtn) {
    modelBtn.disabled = isZura(agent);
    modelBtn.classList.toggle("readonly", isZura(agent));
    modelBtn.title = isZura(agent) ? tr("zura.model.readonly") : tr("hdr.model");
  }
  for (const o of byId("model-menu")?.querySelectorAll("[data-model]") ?? [])
    o.classList.toggle("checked", String(agent.model ?? "").toLowerCase().includes(o.dataset.model));
  byId("hdr-clear")?.classList.toggle("hidden", isZura(agent));
}

export function drawWelcomeHeader() {
  const title = byId("chat-title");
  const sub = byId("chat-subtitle");
  if (title) setHtml(title, html`<b>${tr("welcome.no.agent")}</b>`);
  if (sub) sub.textContent = "";
  const modelLabel = byId("hdr-model");
  if (modelLabel) modelLabel.textContent = "—";
}

// ZURA sets its agents' models itself: their menu stays shut.
async function chooseModel(model) {
  hide(byId("model-menu"));
  const agent = agentById(splitAddress(state.openId).agentId);
  if (!agent) return showToast(tr("model.select.agent"));
  if (isZura(agent)) return;
  try {
    const list = await invoke("add_agent", { agent: { ...agent, model } });
    if (Array.isArray(list)) state.agents = list;
    else agent.model = model;
    drawHeader();
    hooks.drawAgentPanel();
    renderSidebar();
    showToast(tr("model.changed", { model: modelDisplay(model) }));
  } catch (e) {
    showToast(tr("model.change.failed", { err: userErrorText(e) }));
  }
}

export function wireModelMenu() {
  const modelBtn = byId("model-btn");
  const modelMenu = byId("model-menu");
  modelBtn?.addEventListener("click", (e) => {
    e.stopPropagation();
    const agent = agentById(splitAddress(state.openId).agentId);
    if (agent && isZura(agent)) return;
    modelMenu?.classList.toggle("hidden");
  });
  modelMenu?.addEventListener("click", (e) => {
    const o = e.target.closest("[data-model]");
    if (o) chooseModel(o.dataset.model);
  });
  document.addEventListener("click", (e) => {
    if (modelMenu && !modelMenu.contains(e.target) && !modelBtn?.contains(e.target)) hide(modelMenu);
  });
}
