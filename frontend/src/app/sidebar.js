// The agent sidebar: which agents the window knows, their statuses, unread
// counts, folders, pins, and opening an agent with its chat header.
import { invoke } from "../shared/ipc.js";
import { byId, hide, html, raw, setHtml, show } from "../ui/dom.js";
import { errorText, isMissingCommand, userErrorText } from "../ui/errors.js";
import { contextMenu, promptDialog, showToast } from "../ui/feedback.js";
import { currentLang, onLanguageChange, tr } from "../ui/i18n.js";
import { uiLog } from "../ui/native.js";
import { readThisComputer, writeThisComputer } from "../ui/prefs.js";
import { accountStoreKey, storage } from "../ui/storage.js";
import { initialColour } from "../ui/theme.js";
import {
  agentsForCache, avatarMime, cleanPrefs, groupAgents, hideAgent, modelDisplay, moveToFolder, newFolderId,
  PIN_ID, PIN_LIMIT, previewShown, previewText, previewTime, recordRecent, statusView, unreadBadge,
} from "./agent-view.js";
import { account, agentById, hooks, isZura, kindOf, signedIn, splitAddress, state, tenantId } from "./state.js";

// ---------- loading the agent list ----------

const hasHttpAgent = () => state.agents.some((a) => kindOf(a) === "http");
const hasAccount = () => signedIn() || hasHttpAgent();

// Loads the signed-in account's agents. Resolves {ok, stale, error}.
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
  storage.setJson(accountStoreKey("novra.account.agents", account()), agentsForCache(state.agents));
  return { ok: true };
}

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
  const v = storage.getJson(accountStoreKey("novra.account.agents", account()), []);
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

export function openFirstAgent(welcomeFallback = true) {
  const first = state.agents.find((a) => kindOf(a) !== "mock") ?? state.agents[0];
  if (first) openAgent(first.id);
  else if (welcomeFallback) showWelcomeState();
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

// ---------- sidebar preferences ----------

let prefsGen = 0;

export async function loadSidebarPrefs() {
  const gen = ++prefsGen;
  const accountGen = state.accountGen;
  let p = null;
  if (hasAccount()) {
    try {
      p = await invoke("bridge_get_prefs");
    } catch {
      if (!state.login) p = await readThisComputer().catch(() => null);
    }
  } else {
    p = await readThisComputer().catch(() => null);
  }
  if (gen !== prefsGen || accountGen !== state.accountGen) return;
  state.prefs = cleanPrefs(p ?? {});
}

let prefsWrite = Promise.resolve();

function savePrefs() {
  const prefs = { folders: state.prefs.folders, hidden: state.prefs.hidden };
  renderSidebar();
  prefsWrite = prefsWrite.then(async () => {
    if (hasAccount()) {
      try {
        await invoke("bridge_put_prefs", { prefs });
        return;
      } catch (e) {
        if (state.login) {
          showToast(tr("prefs.save.failed"));
          return;
        }
      }
    }
    try {
      await writeThisComputer(prefs);
    } catch (e) {
      uiLog("window", `prefs.json: ${errorText(e)}`);
      showToast(tr("prefs.save.failed"));
    }
  });
  return prefsWrite;
}

// ---------- view state kept in local storage ----------

const view = {
  collapsed: () => storage.getJson("sidebar.collapsedFolders", []),
  hiddenExpanded: () => storage.get("sidebar.hiddenExpanded") === "1",
  expandedSubs: () => storage.getJson("sidebar.expandedSubagents", []),
};

function toggleListValue(key, id) {
  const cur = storage.getJson(key, []);
  const list = Array.isArray(cur) ? cur : [];
  storage.setJson(key, list.includes(id) ? list.filter((x) => x !== id) : [...list, id]);
}

// ---------- pins ----------

const pins = { list: [], mode: "unknown" };
const pinsKey = () => accountStoreKey("novra.pinned", account());

export function loadPinsCache() {
  const v = storage.getJson(pinsKey(), { agents: [], local: false });
  // Pins kept here take any agent id (agents added on this computer are
  // named after their Cyrillic names); the office's pins keep its pattern.
  const fits = (x) => typeof x === "string" && x !== "" && (v?.local || PIN_ID.test(x));
  pins.list = Array.isArray(v?.agents) ? v.agents.filter(fits).slice(0, PIN_LIMIT) : [];
  pins.mode = v?.local ? "local" : "unknown";
}

function savePinsCache() {
  storage.setJson(pinsKey(), { agents: pins.list, local: pins.mode === "local" });
}

// No office to keep pins in: not in its allowed list, nobody signed in, or
// this computer's own office not (yet) running; they stay here and go up
// once the office answers with none of its own.
const localPinsSignal = (e) => /белом списке|белого списка|Сессия не найдена|ещё запускается/.test(errorText(e)) ||
  isMissingCommand(e, "office_call");

export async function refreshPins() {
  const gen = state.accountGen;
  try {
    const r = await invoke("office_call", { method: "GET", path: "/api/me/pinned", body: null });
    if (gen !== state.accountGen) return;
    if (r?.status === 404) {
      pins.mode = "local";
    } else if (r?.status >= 200 && r.status < 300) {
      const list = Array.isArray(r.body?.agents) ? r.body.agents : [];
      if (!list.length && pins.list.length && pins.mode === "local") {
        const up = await invoke("office_call", { method: "PUT", path: "/api/me/pinned", body: { agents: pins.list.filter((x) => PIN_ID.test(x)) } }).catch(() => null);
        if (up?.status >= 200 && up.status < 300) pins.mode = "bridge";
      } else {
        pins.list = list.filter((x) => PIN_ID.test(String(x)));
        pins.mode = "bridge";
      }
    }
  } catch (e) {
    if (gen !== state.accountGen) return;
    if (localPinsSignal(e)) pins.mode = "local";
  }
  savePinsCache();
  renderSidebar();
}

export function setPinsFromFrame(agents) {
  if (!Array.isArray(agents)) return;
  pins.list = agents.filter((x) => PIN_ID.test(String(x)));
  savePinsCache();
  renderSidebar();
}

async function togglePin(agentId) {
  const pinned = pins.list.includes(agentId);
  if (!pinned && pins.list.length >= PIN_LIMIT) {
    showToast(tr("pin.limit", { n: PIN_LIMIT }));
    return;
  }
  const applyLocal = () => {
    pins.mode = "local";
    pins.list = pinned ? pins.list.filter((x) => x !== agentId) : [...pins.list, agentId];
  };
  if (pins.mode === "local") {
    applyLocal();
  } else {
    const path = `/api/me/pinned/${encodeURIComponent(agentId)}`;
    try {
      const r = await invoke("office_call", { method: pinned ? "DELETE" : "POST", path, body: null });
      if (r?.status >= 200 && r.status < 300 && Array.isArray(r.body?.agents)) {
        pins.list = r.body.agents;
        pins.mode = "bridge";
      } else if (r?.status === 404 && pinned) {
        applyLocal();
      } else if (r?.status === 404) {
        const again = await invoke("office_call", { method: "GET", path: "/api/me/pinned", body: null }).catch(() => null);
        if (again?.status === 404) applyLocal();
        else return showToast(tr("pin.failed"));
      } else {
        return showToast(String(r?.body?.error || tr("pin.failed")));
      }
    } catch (e) {
      if (localPinsSignal(e)) applyLocal();
      else return showToast(tr("pin.failed"));
    }
  }
  savePinsCache();
  renderSidebar();
}

// ---------- drawing ----------

const pictures = new Map(); // avatarPath -> data URL (or "" while loading / failed)
const recentMarks = () => {
  const v = storage.getJson("novra.recent", {});
  return v && typeof v === "object" ? v : {};
};

// An agent's last message as its history was loaded ({ts in seconds, text}):
// kept unless the one held is newer, and the row redrawn when it changed.
export function noteRecent(agentId, { ts, text }) {
  const before = recentMarks();
  const after = recordRecent(before, agentId, ts, text);
  if (after === before || JSON.stringify(after[agentId]) === JSON.stringify(before[agentId])) return;
  storage.setJson("novra.recent", after);
  renderSidebar();
}

// The agent's main conversation is empty (cleared, or never written): its
// row shows no last message, also after a restart.
export function forgetRecent(agentId) {
  const marks = recentMarks();
  if (!(agentId in marks)) return;
  delete marks[agentId];
  storage.setJson("novra.recent", marks);
  renderSidebar();
}
let drewOnce = false;

// A picture that changed is read again the next time it is shown.
export function forgetPicture(path) {
  if (path) pictures.delete(path);
}

// How an agent looks wherever it is shown: its picture (a data URL; "" while
// it loads or when it has none), else its initial on its colour.
export function agentLook(agent) {
  const path = agent?.avatarPath;
  let url = "";
  if (path) {
    url = pictures.get(path) ?? "";
    if (!pictures.has(path)) {
      pictures.set(path, "");
      invoke("read_file_base64", { path })
        .then((b64) => {
          pictures.set(path, `data:${avatarMime(path)};base64,${b64}`);
          renderSidebar();
          hooks.agentPictureLoaded();
        })
        .catch(() => {});
    }
  }
  const letter = String(agent?.avatarInitial || agent?.name || agent?.id || "?").trim().charAt(0).toUpperCase();
  const bg = /^#[0-9a-fA-F]{6}$/.test(agent?.color ?? "") ? agent.color : "#5b6478";
  return { url, letter, bg, fg: initialColour(bg) };
}

export function avatarHtml(agent, cls = "avatar") {
  const { url, letter, bg, fg } = agentLook(agent);
  if (url) return html`<span class="${cls}"><img src="${url}" alt=""></span>`;
  return html`<span class="${cls}" style="background:${bg};color:${fg}">${letter}</span>`;
}

function agentRow(agent, { pinned = false, dimmed = false } = {}) {
  const st = state.statuses[agent.id];
  const sv = statusView(st, agent);
  const u = state.unread[agent.id];
  const badge = unreadBadge(u ? (u.total ?? u.own) : 0);
  const recent = recentMarks()[agent.id];
  const preview = previewShown(recent?.text ?? "", currentLang());
  const second = preview
    ? html`<span class="row-preview">${preview}</span><span class="row-time"> · ${previewTime(recent.ts, new Date(), currentLang())}</span>`
    : html`<span class="row-preview">${agent.role || ""}</span>`;
  const subs = (agent.subagents ?? agent.subAgents ?? []).filter((s) => s && s.id);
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

// ---------- statuses ----------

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

// ---------- unread counts ----------

const pendingReads = new Set(); // "agentId|topicId"
const readDebts = new Set();
let me = "";

export async function refreshUnread() {
  if (!hasHttpAgent()) return;
  const gen = state.accountGen;
  let snap;
  try {
    snap = await invoke("bridge_unread");
  } catch {
    return;
  }
  if (gen !== state.accountGen || !snap || typeof snap !== "object") return;
  me = String(snap.me ?? "");
  for (const a of Array.isArray(snap.agents) ? snap.agents : []) {
    const id = a.agentId ?? a.id;
    if (!id) continue;
    const cur = state.unread[id] ?? { own: 0, total: 0, topics: {} };
    const topics = {};
    for (const t of Array.isArray(a.topics) ? a.topics : []) {
      const tid = t.topicId ?? t.id;
      topics[tid] = pendingReads.has(`${id}|${tid}`) ? cur.topics[tid] ?? 0 : Number(t.unread) || 0;
    }
    const ownPending = pendingReads.has(`${id}|`);
    state.unread[id] = {
      own: ownPending ? cur.own : Number(a.unread) || 0,
      total: [...pendingReads].some((k) => k.startsWith(`${id}|`)) ? cur.total : Number(a.unreadTotal ?? a.unread) || 0,
      topics,
    };
  }
  for (const debt of [...readDebts]) {
    readDebts.delete(debt);
    const [agentId, topicId] = debt.split("|");
    markChatRead(agentId, topicId || null, true);
  }
  renderSidebar();
}

async function markAllReadOnce() {
  if (!hasHttpAgent() || !me) return;
  const key = `novra.unread.readall.v1:${me}`;
  if (storage.get(key) === "1") return;
  try {
    await invoke("bridge_read_all");
    storage.set(key, "1");
    refreshUnread();
  } catch {}
}

export async function markChatRead(agentId, topicId = null, force = false) {
  const agent = agentById(agentId);
  if (kindOf(agent) !== "http") return;
  const key = `${agentId}|${topicId ?? ""}`;
  const visible = document.visibilityState === "visible" && document.hasFocus();
  if (!force && (!visible || pendingReads.has(key))) return;
  const cur = state.unread[agentId] ?? { own: 0, total: 0, topics: {} };
  const old = topicId ? cur.topics[topicId] ?? 0 : cur.own;
  const before = { ...cur, topics: { ...cur.topics } };
  const next = { ...cur, topics: { ...cur.topics }, total: Math.max(0, (cur.total ?? 0) - old) };
  if (topicId) next.topics[topicId] = 0;
  else next.own = 0;
  state.unread[agentId] = next;
  pendingReads.add(key);
  renderSidebar();
  try {
    const r = await invoke("bridge_mark_read", { agentId, topicId });
    pendingReads.delete(key);
    if (r && typeof r.unread === "number") {
      const u = state.unread[agentId];
      if (topicId) u.topics[topicId] = r.unread;
      else u.own = r.unread;
    }
  } catch {
    pendingReads.delete(key);
    state.unread[agentId] = before;
    readDebts.add(key);
  }
  renderSidebar();
}

export function applyReadFrame(frame) {
  if (!frame || String(frame.by ?? "") !== me || !me) return;
  const id = frame.agentId;
  const cur = state.unread[id];
  if (!cur) return;
  const n = Number(frame.unread) || 0;
  if (frame.topicId) {
    cur.total = Math.max(0, (cur.total ?? 0) - (cur.topics[frame.topicId] ?? 0) + n);
    cur.topics[frame.topicId] = n;
  } else {
    cur.total = Math.max(0, (cur.total ?? 0) - cur.own + n);
    cur.own = n;
  }
  renderSidebar();
}

// ---------- opening an agent and the chat header ----------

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
  const input = byId("composer");
  if (input) input.placeholder = tr("composer.write.to", { name: nameOf(address) });
  hooks.restoreDraft(address, null);
  hooks.closeReplyBar();
  hooks.subscribeLive(address, null);
  hooks.loadChat(address, null);
}

function nameOf(address) {
  const { agentId, subId } = splitAddress(address);
  const agent = agentById(agentId);
  if (subId) {
    const s = (agent?.subagents ?? agent?.subAgents ?? []).find((x) => x.id === subId);
    return s?.name || subId;
  }
  return agent?.name || agentId;
}

const capital = (s) => (s ? s[0].toUpperCase() + s.slice(1) : s);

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

// ---------- context menus ----------

function agentMenu(agentId, x, y) {
  const agent = agentById(agentId);
  if (!agent || isZura(agent)) return;
  const items = [];
  if (kindOf(agent) === "http" && tenantId() !== "demo") {
    items.push({ icon: "edit", label: tr("ctx.rename"), action: () => renameAgent(agent) }, { separator: true });
  }
  if (state.prefs.hidden.includes(agentId)) {
    items.push({ icon: "visibility", label: tr("ctx.unhide"), action: () => {
      state.prefs = { ...state.prefs, hidden: state.prefs.hidden.filter((x) => x !== agentId) };
      savePrefs();
    } });
    return contextMenu(x, y, items);
  }
  const pinnable = pins.mode === "local" || PIN_ID.test(agentId) || pins.list.includes(agentId);
  if ((!signedIn() || pins.mode === "local" || kindOf(agent) === "http") && pinnable) {
    const pinned = pins.list.includes(agentId);
    items.push({ icon: pinned ? "keep_off" : "keep", label: tr(pinned ? "ctx.unpin" : "ctx.pin"), action: () => togglePin(agentId) });
  }
  items.push({ icon: "drive_file_move", label: tr("ctx.tofolder"), action: () => folderMenu(agentId, x, y) });
  if (state.prefs.folders.some((f) => f.agentIds.includes(agentId)))
    items.push({ icon: "folder_off", label: tr("ctx.removefolder"), action: () => {
      state.prefs = { ...state.prefs, folders: state.prefs.folders.map((f) => ({ ...f, agentIds: f.agentIds.filter((x) => x !== agentId) })) };
      savePrefs();
    } });
  items.push({ separator: true }, { icon: "visibility_off", label: tr("ctx.hide"), danger: true, action: () => {
    state.prefs = hideAgent(state.prefs, agentId);
    savePrefs();
  } });
  contextMenu(x, y, items);
}

function folderMenu(agentId, x, y) {
  const items = state.prefs.folders.map((f) => ({
    icon: "folder", label: f.name, checked: f.agentIds.includes(agentId),
    action: () => {
      state.prefs = moveToFolder(state.prefs, agentId, f.id);
      savePrefs();
    },
  }));
  if (items.length) items.push({ separator: true });
  items.push({ icon: "create_new_folder", label: tr("ctx.newfolder"), action: async () => {
    const name = (await promptDialog(tr("prompt.newfolder.title"), tr("prompt.newfolder.ph"), ""))?.trim();
    if (!name) return;
    const folder = { id: newFolderId(), name, agentIds: [] };
    state.prefs = moveToFolder({ ...state.prefs, folders: [...state.prefs.folders, folder] }, agentId, folder.id);
    savePrefs();
  } });
  contextMenu(x, y, items);
}

function folderHeadMenu(folderId, x, y) {
  const folder = state.prefs.folders.find((f) => f.id === folderId);
  if (!folder) return;
  contextMenu(x, y, [
    { icon: "edit", label: tr("ctx.rename"), action: async () => {
      const name = (await promptDialog(tr("prompt.rename.title"), tr("prompt.newfolder.ph"), folder.name))?.trim();
      if (!name || name === folder.name) return;
      state.prefs = { ...state.prefs, folders: state.prefs.folders.map((f) => (f.id === folderId ? { ...f, name } : f)) };
      savePrefs();
    } },
    { icon: "delete", label: tr("ctx.delete"), danger: true, action: () => {
      state.prefs = { ...state.prefs, folders: state.prefs.folders.filter((f) => f.id !== folderId) };
      savePrefs();
    } },
  ]);
}

async function renameAgent(agent) {
  const name = (await promptDialog(tr("prompt.rename.title"), tr("prompt.agent.rename.ph"), agent.name ?? ""))?.trim();
  if (!name || name === agent.name) return;
  try {
    const list = await invoke("bridge_rename_agent", { agentId: agent.id, name });
    if (Array.isArray(list)) state.agents = list;
    renderSidebar();
    if (splitAddress(state.openId).agentId === agent.id) drawHeader();
  } catch (e) {
    showToast(tr("agent.rename.failed", { err: userErrorText(e) }));
  }
}

// ---------- narrow layout ----------

export function closeNarrowSidebar() {
  byId("app-root")?.classList.remove("sidebar-open");
}

// ---------- wiring ----------

export function wireSidebar() {
  const list = byId("agent-list");
  list?.addEventListener("click", (e) => {
    const sub = e.target.closest("[data-subtoggle]");
    if (sub) {
      e.stopPropagation();
      toggleListValue("sidebar.expandedSubagents", sub.dataset.subtoggle);
      return renderSidebar();
    }
    const folder = e.target.closest("[data-folder]");
    if (folder) {
      toggleListValue("sidebar.collapsedFolders", folder.dataset.folder);
      return renderSidebar();
    }
    if (e.target.closest("[data-hidden-head]")) {
      storage.set("sidebar.hiddenExpanded", view.hiddenExpanded() ? "0" : "1");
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
      const input = byId("composer");
      if (input) input.placeholder = tr("composer.write.to", { name: nameOf(state.openId) });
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

export function resetSidebarState() {
  state.statuses = {};
  state.unread = {};
  state.prefs = { folders: [], hidden: [] };
  pendingReads.clear();
  readDebts.clear();
  me = "";
  loadPinsCache();
}

export const sidebarTest = { pins, savePrefs };
