// The agent-settings panel: the open agent's picture, status and facts, its
// control buttons, memory, switches, voice and removal. It lies over the
// window with a scrim and is opened from the chat header.
import { invoke } from "../shared/ipc.js";
import { byId, hide, html, raw, setHtml, show } from "../ui/dom.js";
import { userErrorText } from "../ui/errors.js";
import { confirmDialog, showToast } from "../ui/feedback.js";
import { onLanguageChange, tr } from "../ui/i18n.js";
import { onEscape } from "../ui/layers.js";
import { modelDisplay, statusView } from "./agent-view.js";
import { apiFact, connectorFact, deviceFact, voiceLabel } from "./agent-rules.js";
import { askRemoveAgent, runAgentControl } from "./agent-control.js";
import { avatarHtml, forgetPicture, renderSidebar } from "./sidebar/index.js";
import { agentById, hooks, isZura, kindOf, provide, splitAddress, state } from "./state.js";

const SWITCHES = [
  { key: "voice_replies", label: "toggle.voice", sub: "toggle.voice.sub", on: false },
  { key: "notifications", label: "toggle.notify", sub: "toggle.notify.sub", on: true },
  { key: "auto_restart", label: "toggle.autorestart", sub: "toggle.autorestart.sub", on: false },
];
const CONTROLS = [
  ["start", "play_arrow", "detail.btn.start"],
  ["stop", "stop", "detail.btn.stop"],
  ["restart", "restart_alt", "detail.btn.restart"],
  ["logs", "terminal", "detail.btn.logs"],
  ["open-folder", "folder_open", "detail.btn.folder"],
];

const panel = { memGen: 0, voiceGen: 0, drawnFor: null };

const openAgentRecord = () => agentById(splitAddress(state.openId).agentId);
export const panelOpen = () => !byId("detail-panel")?.classList.contains("hidden");

// Whether a dialog, a menu, a viewer or a full-window view is shown.
function overlaysOpen() {
  const shown = (sel) => [...document.querySelectorAll(sel)].some((el) => !el.classList.contains("hidden") && el.getClientRects().length);
  return Boolean(document.getElementById("ctx-menu") || document.getElementById("prompt-modal")) ||
    shown(".overlay, .fullview, .docviewer, .lightbox, .menu, #chat-search");
}

export function openPanel() {
  show(byId("detail-panel"));
  show(byId("detail-scrim"));
  byId("hdr-info")?.classList.add("active");
  drawAgentPanel();
}

export function closePanel() {
  hide(byId("detail-panel"));
  hide(byId("detail-scrim"));
  byId("hdr-info")?.classList.remove("active");
}

function settingOn(agent, sw) {
  const v = agent?.settings?.[sw.key];
  return typeof v === "boolean" ? v : sw.on;
}

function factsHtml(agent) {
  const conn = connectorFact(agent);
  const dev = deviceFact(agent);
  const device = dev.host ?? (dev.remote ? tr("detail.remote") : tr("detail.thisMac"));
  const api = apiFact(agent);
  let apiRow = "";
  if (api?.problem) apiRow = html`<div class="dp-fact"><span class="dp-fact-k">${tr("detail.api")}</span><span class="dp-fact-v dp-bad">${tr("detail.api.broken")}: ${api.problem}</span></div>`;
  else if (api) apiRow = html`<div class="dp-fact"><span class="dp-fact-k">${tr("detail.api")}</span><span class="dp-fact-v">${api.host} · ${tr("detail.api.key")}: ${api.keyFile}</span></div>`;
  return html`<div class="dp-facts">
      <div class="dp-fact"><span class="dp-fact-k">${tr("detail.connector")}</span><span class="dp-fact-v">${conn ?? tr("connector.mock")}</span></div>
      <div class="dp-fact"><span class="dp-fact-k">${tr("detail.device")}</span><span class="dp-fact-v">${device}</span></div>
      <div class="dp-fact"><span class="dp-fact-k">${tr("detail.model")}</span><span class="dp-fact-v">${modelDisplay(agent.model)}</span></div>
      ${apiRow}</div>`;
}

function controlsHtml(agent) {
  if (kindOf(agent) === "http") return html`<div class="dp-note">${tr("detail.http.note")}</div>`;
  const ssh = kindOf(agent) === "ssh";
  return html`<div class="dp-controls">${CONTROLS.map(([action, icon, key]) => {
    const off = action === "open-folder" && ssh;
    return html`<button type="button" class="btn btn-ghost dp-ctl" data-ctl="${action}"${off ? raw(" disabled") : ""} title="${off ? tr("detail.folder.disabled") : tr(key)}"><span class="spinner"></span><span class="icon">${icon}</span><span>${tr(key)}</span></button>`;
  })}</div>`;
}

// `drawAgentPanel`: the panel's body for the open agent.
export function drawAgentPanel() {
  const body = byId("detail-body");
  if (!body) return;
  const agent = openAgentRecord();
  if (!agent) {
    panel.drawnFor = null;
    setHtml(body, html`<div class="dp-empty muted">${tr("welcome.detail")}</div>`);
    return;
  }
  if (!panelOpen()) return;
  const st = state.statuses[agent.id];
  const sv = statusView(st, agent);
  const detail = st && typeof st === "object" ? st.detail || tr(sv.key) : tr("detail.status.checking");
  const zura = isZura(agent);
  const same = panel.drawnFor === agent.id;
  // A redraw for the same agent keeps the voice row as it was filled.
  const voiceKept = same ? byId("dp-voice-row") : null;
  const memKept = same ? byId("dp-mem")?.textContent : null;
  setHtml(body, html`<div class="dp-top">
      <div class="dp-avatar">${avatarHtml(agent, "avatar dp-pic")}
        ${zura ? "" : html`<button type="button" class="dp-pic-btn" data-dp="avatar-change" title="${tr("avatar.change")}"><span class="icon">photo_camera</span></button>`}
        ${agent.avatarPath && !zura ? html`<button type="button" class="dp-pic-btn dp-pic-remove" data-dp="avatar-remove" title="${tr("avatar.remove")}"><span class="icon">close</span></button>` : ""}
        <span class="dot dot-${sv.dot} dp-badge"></span></div>
      <div class="dp-name">${agent.name || agent.id}</div>
      <div class="dp-role muted">${agent.role || ""}</div>
    </div>
    <div id="detail-status" class="dp-status"><span class="dp-status-icon">${sv.icon}</span><span class="dp-status-label">${tr(sv.key)}</span><div class="dp-status-detail muted">${detail}</div></div>
    ${factsHtml(agent)}
    ${controlsHtml(agent)}
    <div class="dp-section">
      <div class="dp-section-title">${tr("detail.memory")}</div>
      <div id="dp-mem" class="dp-line muted">${memKept ?? tr("detail.mem.loading")}</div>
      <div class="dp-row-btns"><button type="button" class="btn btn-ghost" data-dp="activity"><span class="icon">timeline</span><span>${tr("detail.activity")}</span></button>
        <button type="button" class="btn btn-ghost" data-dp="forget"><span class="icon">mop</span><span>${tr("detail.forget")}</span></button></div>
    </div>
    <div class="dp-section">${SWITCHES.map((sw) => html`<label class="dp-switch"><span class="dp-switch-text"><span>${tr(sw.label)}</span><span class="muted">${tr(sw.sub)}</span></span><input type="checkbox" data-setting="${sw.key}"${settingOn(agent, sw) ? raw(" checked") : ""}><span class="dp-knob"></span></label>`)}
      <div id="dp-voice-row" class="dp-switch dp-voice hidden"><span class="dp-switch-text"><span>${tr("voice.pick")}</span><span class="muted">${tr("voice.pick.sub")}</span></span><select id="dp-voice" class="field"></select></div>
    </div>
    ${zura ? "" : html`<div class="dp-section dp-danger"><button type="button" class="btn btn-ghost danger" data-dp="delete"><span class="icon">delete</span><span>${tr("detail.delete")}</span></button><div class="field-hint">${tr("detail.delete.note")}</div></div>`}`);
  if (voiceKept) byId("dp-voice-row")?.replaceWith(voiceKept);
  if (!same) {
    panel.drawnFor = agent.id;
    loadMemory(agent.id);
    loadVoices(agent.id);
  }
}

async function loadMemory(agentId) {
  const gen = ++panel.memGen;
  let n = 0;
  try {
    const list = await invoke("get_history", { agentId });
    n = Array.isArray(list) ? list.length : 0;
  } catch {}
  if (gen !== panel.memGen || panel.drawnFor !== agentId) return;
  const line = byId("dp-mem");
  if (line) line.textContent = tr("detail.mem.count", { n });
}

async function loadVoices(agentId) {
  const gen = ++panel.voiceGen;
  let voices;
  let mine;
  try {
    [voices, mine] = await Promise.all([invoke("tts_voices"), invoke("get_agent_voice", { agentId })]);
  } catch {
    voices = null;
  }
  if (gen !== panel.voiceGen || panel.drawnFor !== agentId) return;
  const row = byId("dp-voice-row");
  const sel = byId("dp-voice");
  if (!row || !sel) return;
  if (!Array.isArray(voices) || !voices.length) return hide(row);
  const auto = mine?.resolved ? `${tr("voice.auto")} — ${voiceLabel(mine.resolved, tr("voice.female"), tr("voice.male"))}` : tr("voice.auto");
  setHtml(sel, html`<option value="">${auto}</option>${voices.map((v) => html`<option value="${v}">${voiceLabel(v, tr("voice.female"), tr("voice.male"))}</option>`)}`);
  sel.value = mine?.override && voices.includes(mine.override) ? mine.override : "";
  show(row);
}

async function saveSetting(input) {
  const agent = openAgentRecord();
  if (!agent) return;
  const key = input.dataset.setting;
  const value = input.checked;
  try {
    await invoke("set_agent_setting", { agentId: agent.id, key, value });
    agent.settings = { ...(agent.settings ?? {}), [key]: value };
  } catch (e) {
    input.checked = !value;
    showToast(tr("settings.setting.failed", { err: userErrorText(e) }));
  }
}

async function saveVoice(sel) {
  const agent = openAgentRecord();
  if (!agent) return;
  try {
    await invoke("set_agent_voice", { agentId: agent.id, voice: sel.value });
  } catch (e) {
    showToast(tr("settings.setting.failed", { err: userErrorText(e) }));
  }
}

// The returned list replaces the list; when the account changed meanwhile
// only its own part does, keeping the ZURA agents.
function takeList(list, gen) {
  if (!Array.isArray(list)) return;
  if (gen === state.accountGen) state.agents = list;
  else state.agents = [...list.filter((a) => !isZura(a)), ...state.agents.filter(isZura)];
}

function chooseAvatar() {
  const agent = openAgentRecord();
  if (!agent) return;
  const input = document.createElement("input");
  input.type = "file";
  input.accept = "image/png,image/jpeg,image/webp,image/gif,image/*";
  input.addEventListener("change", () => {
    const file = input.files?.[0];
    if (!file) return;
    const reader = new FileReader();
    reader.onload = async () => {
      const gen = state.accountGen;
      const old = agent.avatarPath;
      try {
        const list = await invoke("set_agent_avatar", { agentId: agent.id, filename: file.name, dataBase64: String(reader.result) });
        takeList(list, gen);
        forgetPicture(old);
        forgetPicture(agentById(agent.id)?.avatarPath);
        afterListChange();
      } catch (e) {
        showToast(tr("avatar.set.failed", { err: userErrorText(e) }));
      }
    };
    reader.onerror = () => showToast(tr("avatar.set.failed", { err: String(reader.error?.message ?? "") }));
    reader.readAsDataURL(file);
  });
  input.click();
}

async function removeAvatar() {
  const agent = openAgentRecord();
  if (!agent) return;
  const gen = state.accountGen;
  const old = agent.avatarPath;
  try {
    const list = await invoke("remove_agent_avatar", { agentId: agent.id });
    takeList(list, gen);
    forgetPicture(old);
    afterListChange();
  } catch (e) {
    showToast(tr("avatar.remove.failed", { err: userErrorText(e) }));
  }
}

function afterListChange() {
  panel.drawnFor = null;
  renderSidebar();
  drawAgentPanel();
  hooks.agentPictureLoaded();
}

function forget() {
  const agent = openAgentRecord();
  if (!agent) return;
  confirmDialog(tr("forget.q", { name: agent.name || agent.id }), tr("forget.sub"), async () => {
    try {
      await invoke("clear_history", { agentId: agent.id });
    } catch (e) {
      showToast(tr("forget.failed", { err: userErrorText(e) }));
      return;
    }
    hooks.chatForgotten(agent.id, null);
    if (panel.drawnFor === agent.id) {
      const line = byId("dp-mem");
      if (line) line.textContent = tr("detail.mem.count", { n: 0 });
    }
    showToast(tr("forget.done"));
  });
}

function onPanelClick(e) {
  const agent = openAgentRecord();
  if (!agent) return;
  const ctl = e.target.closest("[data-ctl]");
  if (ctl && !ctl.disabled) return runAgentControl(agent.id, ctl.dataset.ctl, ctl);
  const act = e.target.closest("[data-dp]")?.dataset.dp;
  if (act === "avatar-change") chooseAvatar();
  else if (act === "avatar-remove") removeAvatar();
  else if (act === "activity") hooks.openActivity(agent.id);
  else if (act === "forget") forget();
  else if (act === "delete") askRemoveAgent(agent.id);
}

export function wirePanel() {
  provide("drawAgentPanel", drawAgentPanel);
  byId("hdr-info")?.addEventListener("click", () => {
    if (panelOpen()) closePanel();
    else openPanel();
  });
  byId("detail-close")?.addEventListener("click", closePanel);
  byId("detail-scrim")?.addEventListener("click", closePanel);
  const body = byId("detail-body");
  body?.addEventListener("click", onPanelClick);
  body?.addEventListener("change", (e) => {
    if (e.target.matches("[data-setting]")) saveSetting(e.target);
    else if (e.target.id === "dp-voice") saveVoice(e.target);
  });
  // Escape closes the panel only when nothing lies over it: a dialog or
  // viewer opened from the panel closes first.
  let othersOpen = false;
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape") othersOpen = overlaysOpen();
  }, true);
  onEscape(() => {
    if (!panelOpen() || othersOpen) return false;
    closePanel();
    return true;
  });
  onLanguageChange(() => {
    panel.drawnFor = null;
    drawAgentPanel();
  });
}
