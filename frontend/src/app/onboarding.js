// The welcome state of a window with no agent open: the header, panel and
// composer say so, and the message area shows the onboarding, which scans
// this computer at once and offers each agent found there in one click.
import { invoke } from "../shared/ipc.js";
import { byId, html, setHtml } from "../ui/dom.js";
import { userErrorText } from "../ui/errors.js";
import { showToast } from "../ui/feedback.js";
import { onLanguageChange, tr } from "../ui/i18n.js";
import { alreadyAdded, foundToAgent } from "./agent-rules.js";
import { addFoundAgents, refreshOneStatus } from "./agent-control.js";
import { shownBrand } from "./brand.js";
import { openAgent, refreshStatuses, renderSidebar } from "./sidebar/index.js";
import { hooks, kindOf, provide, state } from "./state.js";

// The last scan's answer (all found agents) and what the cards show.
const onb = { found: null, error: "", scanning: false, gen: 0 };

const fresh = () => (onb.found ?? []).filter((f) => !alreadyAdded(f, state.agents));

function drawHeader() {
  const box = byId("onb-header");
  if (!box) return;
  const brand = shownBrand();
  if (brand.name || brand.logo) {
    setHtml(box, html`<div class="onb-brand">${brand.logo ? html`<img src="${brand.logo}" alt="">` : ""}${brand.name ? html`<div class="onb-brand-name">${brand.name}</div>` : ""}<div class="muted">${tr("brand.poweredby")}</div></div>`);
  } else if (state.tenant) {
    const n = state.agents.filter((a) => kindOf(a) !== "mock").length;
    setHtml(box, html`<div class="onb-tenant"><div class="onb-brand-name">${state.tenant.name ?? ""}</div><div class="muted">${state.bridge ?? ""}</div><div class="muted">${tr("account.agents.count", { n })}</div></div>`);
  } else {
    setHtml(box, html`<div class="welcome-mark"><span class="logo-mark big"></span></div>`);
  }
}

function drawFound() {
  const box = byId("onb-found");
  if (!box) return;
  if (onb.scanning) return setHtml(box, html`<div class="onb-line"><span class="spinner on"></span><span>${tr("onb.scanning")}</span></div>`);
  if (onb.error) return setHtml(box, html`<div class="onb-line error">${tr("onb.scan.failed", { err: onb.error })}</div>`);
  if (!onb.found) return setHtml(box, html``);
  const list = fresh();
  if (!list.length) return setHtml(box, html`<div class="onb-line muted">${tr(onb.found.length ? "onb.all.connected" : "onb.none.local")}</div>`);
  setHtml(box, html`<div class="onb-line">${tr("onb.found.count", { n: list.length })}</div>
    <div class="onb-cards">${list.map((f, i) => html`<div class="onb-card"><span class="avatar" style="background:#5b6478">${[...String(f.name ?? "?")][0]?.toUpperCase() ?? "?"}</span>
      <div class="onb-card-main"><div class="onb-card-name">${f.name}</div><div class="onb-card-sub"><span class="dot dot-${f.running ? "online" : "offline"}"></span>${tr(f.running ? "disc.running" : "disc.stopped")}</div><div class="onb-card-dir">${f.configDir ?? ""}</div></div>
      <button type="button" class="btn btn-primary" data-onb-add="${i}">${tr("onb.add")}</button></div>`)}</div>
    ${list.length > 1 ? html`<button type="button" id="onb-add-all" class="btn btn-primary">${tr("onb.add.all", { n: list.length })}</button>` : ""}`);
}

// One scan at a time; `byButton` ends with a toast of what was found.
async function scan(byButton = false) {
  if (onb.scanning) return;
  onb.scanning = true;
  onb.error = "";
  const gen = ++onb.gen;
  drawFound();
  try {
    const list = await invoke("discover_agents", { target: null });
    if (gen !== onb.gen) return;
    onb.found = Array.isArray(list) ? list : [];
  } catch (e) {
    if (gen !== onb.gen) return;
    onb.error = userErrorText(e);
  } finally {
    if (gen === onb.gen) onb.scanning = false;
  }
  drawFound();
  if (byButton && !onb.error) showToast(tr("onb.found.toast", { n: onb.found.length }));
}

async function addFound(indexes) {
  const list = fresh();
  const picked = indexes.map((i) => list[i]).filter(Boolean);
  const { added, last } = await addFoundAgents(picked, (f) => foundToAgent(f, state.agents.length, { roleFallback: tr("role.claude") }));
  if (!last) return;
  const count = byId("settings-agent-count");
  if (count) count.textContent = String(state.agents.length);
  renderSidebar();
  if (picked.length === 1) {
    showToast(tr("onb.agent.connected", { name: last.name }));
    openAgent(last.id);
    refreshOneStatus(last.id);
  } else {
    showToast(tr("onb.connected.count", { n: added }));
    openAgent(last.id);
    refreshStatuses(true);
  }
}

function drawWelcomeTitle() {
  const title = byId("chat-title");
  const sub = byId("chat-subtitle");
  if (title) setHtml(title, html`<b>${tr("welcome.title")}</b>`);
  if (sub) setHtml(sub, html`<span class="dot dot-offline"></span><span>${tr("welcome.no.agent")}</span>`);
  const model = byId("hdr-model");
  if (model) model.textContent = tr("hdr.model");
}

// `showWelcome`: the window without an agent.
function showWelcome() {
  state.topicId = null;
  hooks.subscribeLive(null, null);
  hooks.loadTopics(null);
  hooks.closeHeaderMenu();
  drawWelcomeTitle();
  hooks.drawAgentPanel();
  drawHeader();
  scan(false);
}

export function wireOnboarding() {
  provide("showWelcome", showWelcome);
  byId("onb-rescan")?.addEventListener("click", () => scan(true));
  byId("onb-found")?.addEventListener("click", (e) => {
    const one = e.target.closest("[data-onb-add]");
    if (one) return addFound([Number(one.dataset.onbAdd)]);
    if (e.target.closest("#onb-add-all")) addFound(fresh().map((_, i) => i));
  });
  onLanguageChange(() => {
    if (state.openId) return;
    drawFound();
    drawHeader();
    drawWelcomeTitle();
  });
}
