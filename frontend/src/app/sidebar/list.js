// The agent list: its groups (pinned, mine, ZURA, folders, hidden), each
// row with its picture, status dot, unread badge, last message and helpers,
// and the empty and nothing-found states.
import { byId, html, setHtml } from "../../ui/dom.js";
import { currentLang, tr } from "../../ui/i18n.js";
import { previewShown, previewTime, statusView, unreadBadge } from "../agent-view.js";
import { splitAddress, state } from "../state.js";
import { groupAgents, subagentsOf } from "./rules.js";
import { screen, view } from "./state.js";
import { avatarHtml } from "./look.js";
import { recentMarks } from "./recent.js";
import { pins } from "./pins.js";

function agentRow(agent, { pinned = false, dimmed = false } = {}) {
  const st = state.statuses[agent.id];
  const sv = statusView(st, agent);
  const u = state.unread[agent.id];
  const badge = unreadBadge(u ? (u.total ?? u.own) : 0);
  const recent = recentMarks()[agent.id];
  const preview = previewShown(recent, currentLang());
  const second = preview
    ? html`<span class="row-preview">${preview}</span><span class="row-time"> · ${previewTime(recent.ts, new Date(), currentLang())}</span>`
    : html`<span class="row-preview">${agent.role || ""}</span>`;
  const subs = subagentsOf(agent).filter((s) => s && s.id);
  const expanded = view.expandedSubs().includes(agent.id);
  const open = splitAddress(state.openId).agentId === agent.id && !splitAddress(state.openId).subId;
  const cls = ["agent-row", open ? "selected" : "", sv.dim || dimmed ? "dimmed" : ""].filter(Boolean).join(" ");
  return html`<div class="${cls}" data-agent="${agent.id}" role="button" tabindex="0">
      <span class="avatar-wrap">${avatarHtml(agent)}<span class="dot dot-${sv.dot}" title="${tr(sv.key)}"></span></span>
      <span class="row-main">
        <span class="row-top"><span class="row-name">${agent.name || agent.id}</span>${pinned ? html`<span class="icon pin-mark" title="${tr("sidebar.pinned.mark")}">keep</span>` : ""}${badge ? html`<span class="badge">${badge}</span>` : ""}</span>
        <span class="row-sub">${second}</span>
      </span>
      ${subs.length ? html`<button type="button" class="sub-toggle${expanded ? " open" : ""}" data-subtoggle="${agent.id}" title="${tr("subagents.toggle", { n: subs.length })}"><span class="icon">expand_more</span><span>${subs.length}</span></button>` : ""}
    </div>${subs.length && expanded ? subs.map((s) => html`<div class="sub-row${state.openId === `${agent.id}/${s.id}` ? " selected" : ""}" data-agent="${agent.id}/${s.id}" role="button" tabindex="0"><span class="icon">subdirectory_arrow_right</span><span class="row-main"><span class="row-name">${s.name || s.id}</span><span class="row-preview">${s.description || ""}</span></span></div>`) : ""}`;
}

function groupHtml(g) {
  if (g.kind === "pinned") return html`<div class="group"><div class="group-title">${tr("sidebar.pinned")}</div>${g.rows.map((a) => agentRow(a, { pinned: true }))}</div>`;
  if (g.kind === "mine") return html`<div class="group"><div class="group-title">${tr("vk.my.agents")}</div>${g.rows.map((a) => agentRow(a))}</div>`;
  if (g.kind === "zura") return html`<div class="group"><div class="group-title">${tr("vk.zura.agents")}</div>${g.rows.map((a) => agentRow(a))}</div>`;
  if (g.kind === "folder")
    return html`<div class="group folder"><button type="button" class="group-head" data-folder="${g.folder.id}"><span class="icon arrow${g.collapsed ? "" : " open"}">chevron_right</span><span class="icon">folder</span><span class="group-name">${g.folder.name}</span><span class="group-count">${g.count}</span></button>${g.collapsed ? "" : g.rows.map((a) => agentRow(a))}</div>`;
  return html`<div class="group hidden-group"><button type="button" class="group-head" data-hidden-head="1"><span class="icon arrow${g.collapsed ? "" : " open"}">chevron_right</span><span class="icon">visibility_off</span><span class="group-name">${tr("sidebar.hidden")}</span><span class="group-count">${g.rows.length}</span></button>${g.collapsed ? "" : g.rows.map((a) => agentRow(a, { dimmed: true }))}</div>`;
}

let drewOnce = false;

export function renderSidebar(search = byId("agent-search")?.value ?? "") {
  const list = byId("agent-list");
  if (!list) return;
  if (!state.agents.length) {
    setHtml(list, html`<div class="sidebar-empty"><span class="icon">smart_toy</span><div class="empty-title">${tr("sidebar.empty")}</div><div class="empty-hint">${tr("sidebar.empty.hint")}</div></div>`);
    return;
  }
  const groups = groupAgents({
    agents: state.agents, search, prefs: state.prefs, pins: pins.list, recent: recentMarks(),
    nowSeconds: Date.now() / 1000, collapsed: view.collapsed(), hiddenExpanded: view.hiddenExpanded(),
  });
  if (!groups.length) {
    setHtml(list, html`<div class="sidebar-empty"><span class="icon">search_off</span><div class="empty-title">${tr("sidebar.notfound")}</div></div>`);
    return;
  }
  setHtml(list, html`${groups.map(groupHtml)}`);
  if (!drewOnce && !search) {
    drewOnce = true;
    list.classList.add("entering");
    setTimeout(() => list.classList.remove("entering"), 1400);
  }
}

// The modules under the list redraw it with the search typed; filled as
// this module loads, so no wiring order decides whether it works.
screen.redraw = () => renderSidebar();
