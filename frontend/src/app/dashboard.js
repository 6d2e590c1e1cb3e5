// Two full-window overviews of the agent list: the dashboard (a card per
// agent with its live status and quick actions) and the activity feed (the
// latest messages of every agent's chat history).
import { invoke } from "../shared/ipc.js";
import { byId, hide, html, setHtml, show } from "../ui/dom.js";
import { currentLang, onLanguageChange, tr } from "../ui/i18n.js";
import { elementLayer, registerLayer } from "../ui/layers.js";
import { modelDisplay, statusView } from "./agent-view.js";
import { activityBlock, activityText, dashboardAgents, onlineCount, shortDateTime, typingOn } from "./agent-rules.js";
import { runAgentControl } from "./agent-control.js";
import { avatarHtml, openAgent, refreshStatuses } from "./sidebar/index.js";
import { agentById, kindOf, provide, state } from "./state.js";

const isOpen = (id) => Boolean(byId(id)) && !byId(id).classList.contains("hidden");

function build() {
  if (byId("dashboard-view")) return;
  const dash = document.createElement("div");
  dash.id = "dashboard-view";
  dash.className = "fullview hidden";
  setHtml(dash, html`<div class="fv-head"><div class="fv-title"><span class="icon">dashboard</span><span data-i18n="dash.title">${tr("dash.title")}</span><span id="dash-summary" class="fv-sub"></span></div>
      <button type="button" id="dash-activity-btn" class="icon-btn" data-i18n-title="dash.activity.btn" title="${tr("dash.activity.btn")}"><span class="icon">timeline</span></button>
      <button type="button" id="dash-refresh-btn" class="icon-btn" data-i18n-title="files.refresh" title="${tr("files.refresh")}"><span id="dash-refresh-icon" class="icon">refresh</span></button>
      <button type="button" id="dash-close-btn" class="icon-btn" data-i18n-title="files.close" title="${tr("files.close")}"><span class="icon">close</span></button></div>
    <div id="dashboard-grid" class="dash-grid"></div>`);
  const act = document.createElement("div");
  act.id = "activity-view";
  act.className = "fullview activity-view hidden";
  setHtml(act, html`<div class="fv-head"><div class="fv-title"><span class="icon">timeline</span><span id="activity-title">${tr("activity.title")}</span><span id="activity-sub" class="fv-sub"></span></div>
      <button type="button" id="activity-close-btn" class="icon-btn" data-i18n-title="files.close" title="${tr("files.close")}"><span class="icon">close</span></button></div>
    <div id="activity-feed" class="activity-feed"></div>`);
  document.body.append(dash, act);
  byId("dash-close-btn").addEventListener("click", closeDashboard);
  byId("dash-refresh-btn").addEventListener("click", refreshDashboard);
  byId("dash-activity-btn").addEventListener("click", () => openActivity(null));
  byId("activity-close-btn").addEventListener("click", closeActivity);
  byId("dashboard-grid").addEventListener("click", onGridClick);
  byId("activity-feed").addEventListener("click", (e) => {
    const head = e.target.closest("[data-open-agent]");
    if (!head) return;
    closeActivity();
    closeDashboard();
    openAgent(head.dataset.openAgent);
  });
}

// ---- dashboard ----

function cardHtml(agent) {
  const st = state.statuses[agent.id];
  const known = st && typeof st === "object" && st.status;
  const sv = statusView(known ? st : null, agent);
  const text = known ? st.detail || tr(sv.key) : tr("rstatus.checking");
  const icon = known ? sv.icon : "•";
  return html`<div class="dash-card" data-agent="${agent.id}">
      <div class="dash-card-top"><span class="avatar-wrap${typingOn(agent, st) ? " typing-on" : ""}">${avatarHtml(agent)}<span class="dot dot-${sv.dot}"></span></span>
        <div class="dash-card-names"><div class="dash-name">${agent.name || agent.id}</div><div class="muted">${agent.role || ""}</div></div>
        <span class="dash-model">${modelDisplay(agent.model)}</span></div>
      <div class="dash-status"><span>${icon}</span> <span>${text}</span></div>
      ${known && st.lastActivity ? html`<div class="dash-last muted">${tr("dash.last", { when: shortDateTime(st.lastActivity, currentLang()) })}</div>` : ""}
      <div class="dash-actions"><button type="button" class="btn btn-ghost" data-dash="open"><span class="icon">chat</span><span>${tr("dash.open")}</span></button>
        <button type="button" class="icon-btn" data-dash="restart" title="${tr("ctl.restart")}"><span class="icon">restart_alt</span></button>
        <button type="button" class="icon-btn" data-dash="logs" title="${tr("ctl.logs")}"><span class="icon">terminal</span></button></div></div>`;
}

export function drawDashboard() {
  if (!isOpen("dashboard-view")) return;
  const agents = dashboardAgents(state.agents);
  byId("dash-summary").textContent = tr("dash.summary", { total: agents.length, online: onlineCount(agents, state.statuses) });
  const grid = byId("dashboard-grid");
  if (!agents.length) return setHtml(grid, html`<div class="fv-empty"><span class="icon">smart_toy</span><div>${tr("sidebar.empty")}</div></div>`);
  setHtml(grid, html`${agents.map(cardHtml)}`);
}

async function refreshDashboard() {
  const icon = byId("dash-refresh-icon");
  icon?.classList.add("spinning");
  try {
    await refreshStatuses(true);
  } finally {
    icon?.classList.remove("spinning");
  }
  drawDashboard();
}

export function openDashboard() {
  build();
  show(byId("dashboard-view"), true);
  drawDashboard();
  refreshDashboard();
}

export function closeDashboard() {
  hide(byId("dashboard-view"));
}

function onGridClick(e) {
  const b = e.target.closest("[data-dash]");
  const card = e.target.closest("[data-agent]");
  if (!b || !card) return;
  const id = card.dataset.agent;
  if (!agentById(id)) return;
  if (b.dataset.dash === "open") {
    closeDashboard();
    openAgent(id);
  } else if (b.dataset.dash === "restart") {
    // The chat opens behind the dashboard, which stays, and asks first.
    openAgent(id);
    runAgentControl(id, "restart");
  } else if (b.dataset.dash === "logs") {
    closeDashboard();
    openAgent(id);
    runAgentControl(id, "logs");
  }
}

// ---- activity feed ----

let feedGen = 0;

// What the feed shows: its agent (null: all), and once loaded the blocks,
// the events and the number of agents asked; drawn again after a switch of
// the language.
let shownFeed = { one: null, loaded: null };

// `agentId`: one agent, or null for every agent not of kind "mock".
export async function openActivity(agentId) {
  build();
  const gen = ++feedGen;
  const one = agentId ? agentById(agentId) : null;
  shownFeed = { one, loaded: null };
  drawActivity();
  show(byId("activity-view"), true);
  const asked = one ? [one] : state.agents.filter((a) => kindOf(a) !== "mock");
  const blocks = [];
  let events = 0;
  for (const agent of asked) {
    let history = [];
    try {
      history = await invoke("get_history", { agentId: agent.id });
    } catch {}
    if (gen !== feedGen) return;
    const b = activityBlock(history);
    events += b.count;
    if (b.count) blocks.push({ agent, ...b });
  }
  shownFeed.loaded = { blocks, events, asked: asked.length };
  drawActivity();
}

function drawActivity() {
  const { one, loaded } = shownFeed;
  const feed = byId("activity-feed");
  if (!feed) return;
  byId("activity-title").textContent = one ? one.name || one.id : tr("activity.title");
  if (!loaded) {
    byId("activity-sub").textContent = "";
    setHtml(feed, html`<div class="fv-empty"><span class="spinner on"></span><div>${tr("activity.loading")}</div></div>`);
    return;
  }
  const { blocks, events, asked } = loaded;
  byId("activity-sub").textContent = tr("activity.sub", { events, agents: asked });
  if (!blocks.length) return setHtml(feed, html`<div class="fv-empty"><span class="icon">inbox</span><div>${tr("activity.empty")}</div></div>`);
  setHtml(feed, html`${blocks.map((b) => html`<div class="act-block"><button type="button" class="act-head" data-open-agent="${b.agent.id}">${avatarHtml(b.agent)}<span class="act-name">${b.agent.name || b.agent.id}</span><span class="muted">${tr("activity.msgs", { n: b.count })}</span></button>
      ${b.recent.map((m) => html`<div class="act-line"><span class="icon">${m.role === "user" ? "person" : "smart_toy"}</span><span class="act-who">${m.role === "user" ? tr("chat.you") : b.agent.name || b.agent.id}</span><span class="act-text">${activityText(m)}</span><span class="act-ts muted">${shortDateTime(m.ts ?? "", currentLang())}</span></div>`)}</div>`)}`);
}

export function closeActivity() {
  feedGen++;
  hide(byId("activity-view"));
}

export function wireDashboard() {
  build();
  provide("openActivity", openActivity);
  provide("statusesChanged", drawDashboard);
  byId("dashboard-btn")?.addEventListener("click", openDashboard);
  registerLayer("dashboard", elementLayer("dashboard-view", closeDashboard));
  registerLayer("activity", elementLayer("activity-view", closeActivity));
  onLanguageChange(() => {
    drawDashboard();
    drawActivity();
  });
}
