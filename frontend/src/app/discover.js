// Finding agents instead of typing them in: the discover dialog (this
// computer or a server over SSH, then the ticked agents added), and the scan
// of this computer from the settings dialog, which adds every new agent.
import { invoke } from "../shared/ipc.js";
import { byId, hide, html, raw, setHtml, show } from "../ui/dom.js";
import { errorLine, userErrorText } from "../ui/errors.js";
import { showToast } from "../ui/feedback.js";
import { currentLang, onLanguageChange, tr } from "../ui/i18n.js";
import { elementLayer, registerLayer } from "../ui/layers.js";
import { alreadyAdded, foundToAgent, shortDateTime, unsafeSshWord } from "./agent-rules.js";
import { addFoundAgents } from "./agent-control.js";
import { openAgent, refreshStatuses, renderSidebar } from "./sidebar/index.js";
import { state } from "./state.js";

const disc = { target: "local", found: [], gen: 0 };
const val = (id) => String(byId(id)?.value ?? "").trim();

function build() {
  if (byId("discover-modal")) return;
  const box = document.createElement("div");
  box.id = "discover-modal";
  box.className = "overlay discover-overlay hidden";
  setHtml(box, html`<div class="dialog dialog-md discover-dialog" role="dialog" aria-modal="true" aria-labelledby="discover-title">
      <div class="dialog-head"><div id="discover-title" class="dialog-title" data-i18n="discover.title">${tr("discover.title")}</div>
        <button type="button" id="discover-close" class="icon-btn" data-i18n-title="btn.close" title="${tr("btn.close")}"><span class="icon">close</span></button></div>
      <div id="discover-segments" class="seg"><button type="button" data-disc="local" data-i18n="connect.kind.local">${tr("connect.kind.local")}</button><button type="button" data-disc="ssh" data-i18n="connect.kind.ssh">${tr("connect.kind.ssh")}</button></div>
      <div id="discover-ssh-fields" class="hidden">
        <label><span class="field-label" data-i18n="discover.host.ph.label">${tr("discover.host.ph.label")}</span><input id="disc-host" class="field" placeholder="203.0.113.10" autocomplete="off" spellcheck="false"></label>
        <div class="connect-grid">
          <label><span class="field-label">Port</span><input id="disc-port" class="field" type="number" placeholder="22"></label>
          <label><span class="field-label">User</span><input id="disc-user" class="field" placeholder="root" autocomplete="off" spellcheck="false"></label>
        </div>
        <label><span class="field-label">Key Path</span><input id="disc-keyPath" class="field" placeholder="~/.ssh/id_ed25519" autocomplete="off" spellcheck="false"></label>
      </div>
      <div class="dialog-actions"><button type="button" id="discover-scan" class="btn btn-primary"><span class="icon">radar</span><span data-i18n="discover.scan">${tr("discover.scan")}</span></button></div>
      <div id="discover-result" class="discover-result"></div>
      <div id="discover-actions" class="discover-actions hidden"><hr><div class="dialog-actions"><button type="button" id="discover-add" class="btn btn-primary"><span class="spinner"></span><span data-i18n="discover.add.selected">${tr("discover.add.selected")}</span></button></div></div>
    </div>`);
  document.body.appendChild(box);
  byId("discover-close").addEventListener("click", closeDiscover);
  byId("discover-segments").addEventListener("click", (e) => {
    const b = e.target.closest("[data-disc]");
    if (b) selectTarget(b.dataset.disc);
  });
  byId("discover-scan").addEventListener("click", scanDialog);
  byId("discover-add").addEventListener("click", addTicked);
  // The found agents' lines follow a switch of the language; the ticks stay.
  onLanguageChange(() => {
    const list = byId("discover-result");
    if (!disc.found.length || !list?.querySelector("[data-disc-i]")) return;
    const ticked = new Set([...list.querySelectorAll("[data-disc-i]:checked")].map((c) => c.dataset.discI));
    result(html`${disc.found.map(rowHtml)}`);
    for (const c of list.querySelectorAll("[data-disc-i]")) if (ticked.has(c.dataset.discI)) c.checked = true;
  });
}

function selectTarget(target) {
  disc.target = target;
  for (const b of byId("discover-segments").querySelectorAll("[data-disc]")) b.classList.toggle("active", b.dataset.disc === target);
  byId("discover-ssh-fields").classList.toggle("hidden", target !== "ssh");
}

function result(markup) {
  setHtml(byId("discover-result"), markup);
}

export function openDiscover() {
  build();
  show(byId("discover-modal"), true);
  selectTarget("local");
  disc.found = [];
  disc.gen++;
  result(html`<div class="disc-hint"><span class="icon">radar</span><span data-i18n="disc.hint">${tr("disc.hint")}</span></div>`);
  hide(byId("discover-actions"));
}

export function closeDiscover() {
  disc.gen++;
  hide(byId("discover-modal"));
}

// The SSH target as the command takes it, or a refusal shown in the result.
function sshTarget() {
  const host = val("disc-host");
  const user = val("disc-user");
  if (!host || unsafeSshWord(host) || unsafeSshWord(user)) return null;
  const target = { host };
  const port = val("disc-port");
  if (port) target.port = Number(port);
  if (user) target.user = user;
  const keyPath = val("disc-keyPath");
  if (keyPath) target.keyPath = keyPath;
  return target;
}

function rowHtml(f, i) {
  const added = alreadyAdded(f, state.agents);
  const when = f.lastActivity ? ` · ${shortDateTime(f.lastActivity, currentLang())}` : "";
  const machine = `${f.machine ?? ""}${f.role ? ` · ${f.role}` : ""}`;
  return html`<label class="disc-row${added ? " added" : ""}"><input type="checkbox" data-disc-i="${i}"${added ? raw(" disabled") : ""}>
    <span class="disc-main"><span class="disc-name">${f.name}${added ? html` <span class="disc-tag">${tr("disc.added.already")}</span>` : ""}</span>
      <span class="disc-status"><span class="dot dot-${f.running ? "online" : "offline"}"></span>${tr(f.running ? "disc.running" : "disc.stopped")}${when}</span>
      <span class="disc-dir">${f.configDir ?? ""}</span><span class="disc-machine muted">${machine}</span></span></label>`;
}

async function scanDialog() {
  hide(byId("discover-actions"));
  result(html`<div class="disc-hint"><span class="spinner on"></span><span data-i18n="disc.scanning">${tr("disc.scanning")}</span></div>`);
  let target = null;
  if (disc.target === "ssh") {
    target = sshTarget();
    if (!target) return result(html`<div class="disc-error" data-i18n="disc.need.host">${tr("disc.need.host")}</div>`);
  }
  const gen = ++disc.gen;
  let found;
  try {
    found = await invoke("discover_agents", { target });
  } catch (e) {
    // The native text as it is: it names what failed (a closed SSH port, a
    // refused key), which a general sentence about the network would hide.
    if (gen === disc.gen) result(html`<div class="disc-error">${errorLine(e)}</div>`);
    return;
  }
  if (gen !== disc.gen) return;
  disc.found = Array.isArray(found) ? found : [];
  if (!disc.found.length) return result(html`<div class="disc-hint" data-i18n="disc.none">${tr("disc.none")}</div>`);
  result(html`${disc.found.map(rowHtml)}`);
  show(byId("discover-actions"));
}

async function addTicked() {
  const ticked = [...byId("discover-result").querySelectorAll("[data-disc-i]:checked")].map((c) => Number(c.dataset.discI));
  if (!ticked.length) return showToast(tr("disc.select.one"));
  const btn = byId("discover-add");
  btn.disabled = true;
  btn.classList.add("busy");
  const picked = ticked.sort((a, b) => a - b).map((i) => disc.found[i]).filter(Boolean);
  const { added, last } = await addFoundAgents(picked, (f) => foundToAgent(f, state.agents.length, { roleFallback: tr("role.agent") }));
  btn.disabled = false;
  btn.classList.remove("busy");
  renderSidebar();
  if (!added) return;
  showToast(tr("disc.added.count", { n: added }));
  closeDiscover();
  openAgent(last.id);
  refreshStatuses(true);
}

// ---- the settings dialog's scan of this computer ----

let scanning = false;

function settingsScanStatus(text, tone) {
  const line = byId("settings-scan-status");
  if (!line) return;
  line.textContent = text;
  line.className = `settings-status ${tone}`;
  line.classList.toggle("hidden", !text);
}

export async function scanThisComputer() {
  if (scanning) return;
  scanning = true;
  const btn = byId("settings-scan-local");
  const icon = byId("settings-scan-icon");
  const label = byId("settings-scan-label");
  if (btn) btn.disabled = true;
  if (icon) {
    icon.textContent = "progress_activity";
    icon.classList.add("spinning");
  }
  if (label) label.textContent = tr("scan.scanning");
  settingsScanStatus("", "neutral");
  try {
    const found = await invoke("discover_agents", { target: null });
    const list = Array.isArray(found) ? found : [];
    const fresh = list.filter((f) => !alreadyAdded(f, state.agents));
    const { added, last } = await addFoundAgents(fresh, (f) =>
      foundToAgent(f, state.agents.length, { roleFallback: tr("role.claude"), onlineAlways: true }));
    renderSidebar();
    const count = byId("settings-agent-count");
    if (count) count.textContent = String(state.agents.length);
    if (added > 0) {
      settingsScanStatus(tr("scan.found.connected", { n: added }), "success");
      showToast(tr("scan.found.connected.toast", { n: added }));
      openAgent(last.id);
      refreshStatuses(true);
    } else {
      settingsScanStatus(tr(list.length ? "scan.none.new" : "scan.none"), "neutral");
    }
  } catch (e) {
    settingsScanStatus(tr("scan.error", { err: userErrorText(e) }), "error");
  } finally {
    scanning = false;
    if (btn) btn.disabled = false;
    if (icon) {
      icon.textContent = "search";
      icon.classList.remove("spinning");
    }
    if (label) label.textContent = tr("scan.this.computer");
  }
}

export function wireDiscover() {
  build();
  registerLayer("discover", elementLayer("discover-modal", closeDiscover));
  byId("discover-btn")?.addEventListener("click", openDiscover);
  // The settings dialog's button may be drawn later than this runs.
  document.addEventListener("click", (e) => {
    if (e.target.closest?.("#settings-scan-local")) scanThisComputer();
  });
}
