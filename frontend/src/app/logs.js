// The logs dialog: one agent's log text as its connector reports it, for
// reading only. Closing forgets the agent; a load that finishes after the
// dialog moved on to another agent (or closed) is dropped.
import { invoke } from "../shared/ipc.js";
import { byId, hide, html, setHtml, show } from "../ui/dom.js";
import { userErrorText } from "../ui/errors.js";
import { closeOnBackdrop } from "../ui/feedback.js";
import { onLanguageChange, tr } from "../ui/i18n.js";
import { elementLayer, registerLayer } from "../ui/layers.js";
import { agentById } from "./state.js";

const logs = { agentId: null, gen: 0 };

function build() {
  if (byId("logs-modal")) return;
  const box = document.createElement("div");
  box.id = "logs-modal";
  box.className = "overlay logs-overlay hidden";
  setHtml(box, html`<div class="dialog logs-dialog" role="dialog" aria-modal="true" aria-labelledby="logs-title">
      <div class="dialog-head"><div id="logs-title" class="dialog-title">${tr("logs.title")}</div>
        <span class="grow"></span>
        <button type="button" id="logs-refresh" class="icon-btn" data-i18n-title="logs.refresh" title="${tr("logs.refresh")}"><span class="icon">refresh</span></button>
        <button type="button" id="logs-close" class="icon-btn" data-i18n-title="btn.close" title="${tr("btn.close")}"><span class="icon">close</span></button></div>
      <div id="logs-body" class="logs-body"></div></div>`);
  document.body.appendChild(box);
  byId("logs-close").addEventListener("click", closeLogs);
  byId("logs-refresh").addEventListener("click", () => logs.agentId && loadLogs());
  closeOnBackdrop(box, closeLogs);
}

function drawTitle() {
  const title = byId("logs-title");
  if (!title) return;
  const agent = logs.agentId ? agentById(logs.agentId) : null;
  title.textContent = logs.agentId ? tr("logs.title.for", { name: agent?.name || logs.agentId }) : tr("logs.title");
}

export function openLogs(agentId) {
  build();
  logs.agentId = agentId;
  drawTitle();
  show(byId("logs-modal"), true);
  loadLogs();
}

export function closeLogs() {
  logs.agentId = null;
  logs.gen++;
  hide(byId("logs-modal"));
}

async function loadLogs() {
  const body = byId("logs-body");
  const agentId = logs.agentId;
  const gen = ++logs.gen;
  setHtml(body, html`<div class="logs-state"><span class="spinner on"></span><span data-i18n="logs.loading">${tr("logs.loading")}</span></div>`);
  let text;
  try {
    text = await invoke("agent_control_real", { agentId, action: "logs", confirm: false });
  } catch (e) {
    if (gen !== logs.gen) return;
    setHtml(body, html`<div class="logs-state error">${tr("doc.error", { err: userErrorText(e) })}</div>`);
    return;
  }
  if (gen !== logs.gen) return;
  if (!String(text ?? "").trim()) {
    setHtml(body, html`<div class="logs-state"><span class="icon">inbox</span><span data-i18n="logs.empty">${tr("logs.empty")}</span></div>`);
    return;
  }
  setHtml(body, html`<pre class="logs-text">${String(text)}</pre>`);
  body.scrollTop = body.scrollHeight;
}

export function wireLogs() {
  build();
  registerLayer("logs", elementLayer("logs-modal", closeLogs));
  onLanguageChange(drawTitle);
}
