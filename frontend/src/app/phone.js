// Phones and the owner's other computers: the pairing dialog, which picks
// the card that fits the window's sign-in, and the settings dialog's areas
// for the phone API switch, host mode's card and key, the local accounts and
// the paired devices.
import "../styles/phone.css";
import { clipboard, invoke } from "../shared/ipc.js";
import { byId, hide, html, setHtml, show } from "../ui/dom.js";
import { errorText, userErrorText } from "../ui/errors.js";
import { closeOnBackdrop, showToast } from "../ui/feedback.js";
import { currentLang, onLanguageChange, tr } from "../ui/i18n.js";
import { elementLayer, registerLayer } from "../ui/layers.js";
import { configLoaded, loadConfigForm, onConfig, writeConfig, writesConfig } from "./config-form.js";
import { onSettingsOpen } from "./settings-frame.js";
import { hostProblemLines, pairingCountdown, pairingStep } from "./phone-rules.js";

// ---- the pairing dialog ----

// One countdown per window: any new card stops the one before. `card`
// counts the cards drawn, so an answer for a card already replaced (or a
// dialog already closed) draws nothing.
const pairing = { timer: null, card: 0 };

function stopCountdown() {
  if (pairing.timer !== null) clearInterval(pairing.timer);
  pairing.timer = null;
}

const area = () => byId("pairing-qr-area");
const isOpen = () => !byId("pairing-modal")?.classList.contains("hidden");

function pairingError(text) {
  const line = byId("pairing-error");
  if (!line) return;
  if (!text) return hide(line);
  line.textContent = text;
  show(line);
}

// A fresh card: the error hidden, the countdown stopped, a waiting line.
function beginCard(markup) {
  stopCountdown();
  pairingError("");
  setHtml(area(), markup);
  return ++pairing.card;
}

const qrImage = (base64, size, cls = "") =>
  html`<img class="phone-qr ${cls}" width="${size}" height="${size}" alt="QR" src="data:image/png;base64,${base64}">`;

async function copyWithShell(text) {
  await clipboard.writeText(text);
}

async function hostCard() {
  const card = beginCard(html`<div class="pairing-wait">${tr("pairing.loading")}</div>`);
  let qr;
  try {
    qr = await invoke("host_pairing_qr");
  } catch (e) {
    if (card !== pairing.card) return;
    setHtml(area(), html``);
    pairingError(userErrorText(e));
    return;
  }
  if (card !== pairing.card) return;
  setHtml(area(), html`<div class="pairing-card" data-card="host">
    ${qrImage(qr?.qrPngBase64 ?? "", 224)}
    <p class="settings-note" data-i18n="host.qr.hint">${tr("host.qr.hint")}</p>
    <button type="button" class="btn btn-ghost btn-small" data-act="copy-local"><span class="icon">content_copy</span><span data-i18n="pairing.local.copy">${tr("pairing.local.copy")}</span></button>
    <p class="settings-note" data-i18n="pairing.local.link.hint">${tr("pairing.local.link.hint")}</p>
  </div>`);
  area().querySelector('[data-act="copy-local"]')?.addEventListener("click", async () => {
    try {
      await invoke("copy_text_cmd", { text: String(qr?.payload ?? "") });
      showToast(tr("pairing.link.copied"));
    } catch {
      showToast(tr("pairing.copy.failed"));
    }
  });
}

function drawCountdown(expiresAt) {
  const line = area().querySelector(".pairing-countdown");
  const again = area().querySelector('[data-act="new-code"]');
  const left = pairingCountdown(expiresAt, Date.now());
  if (!line) return;
  if (left) {
    line.textContent = tr("phone.qr.expires", left);
    return;
  }
  line.textContent = tr("phone.qr.expired");
  show(again);
  stopCountdown();
}

async function pairingCodeCard() {
  const card = beginCard(html`<div class="pairing-wait"><span class="icon pulse">qr_code_2</span>${tr("pairing.loading")}</div>`);
  let qr;
  try {
    qr = await invoke("bridge_pairing_qr");
  } catch (e) {
    if (card !== pairing.card) return;
    // A window signed in with a connection link cannot make pairing codes:
    // the bridge's connection code serves instead.
    showToast(userErrorText(e));
    connectCard();
    return;
  }
  if (card !== pairing.card) return;
  setHtml(area(), html`<div class="pairing-card" data-card="code">
    <p class="settings-note" data-i18n="phone.qr.hint">${tr("phone.qr.hint")}</p>
    ${qrImage(qr?.qrPngBase64 ?? "", 224)}
    <div class="pairing-code-label" data-i18n="phone.qr.code.label">${tr("phone.qr.code.label")}</div>
    <div class="pairing-code-row"><span class="pairing-code mono">${qr?.code ?? ""}</span>
      <button type="button" class="icon-btn" data-act="copy-code" data-i18n-title="phone.qr.copy" title="${tr("phone.qr.copy")}"><span class="icon">content_copy</span></button></div>
    <div class="pairing-countdown muted"></div>
    <button type="button" class="btn btn-ghost btn-small hidden" data-act="new-code"><span class="icon">refresh</span><span data-i18n="phone.qr.refresh">${tr("phone.qr.refresh")}</span></button>
    <p class="settings-note" data-i18n="phone.qr.fallback">${tr("phone.qr.fallback")}</p>
  </div>`);
  area().querySelector('[data-act="copy-code"]')?.addEventListener("click", async () => {
    try {
      await copyWithShell(String(qr?.code ?? ""));
      showToast(tr("mob.user.copied"));
    } catch (e) {
      showToast(userErrorText(e));
    }
  });
  area().querySelector('[data-act="new-code"]')?.addEventListener("click", pairingCodeCard);
  drawCountdown(qr?.expiresAt);
  if (pairingCountdown(qr?.expiresAt, Date.now())) pairing.timer = setInterval(() => drawCountdown(qr?.expiresAt), 1000);
}

const localTime = (text) => {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? String(text) : d.toLocaleString(currentLang() === "en" ? "en-US" : "ru-RU");
};

async function connectCard() {
  const card = beginCard(html`<div class="pairing-wait"><span class="spinner"></span>${tr("pairing.creating")}</div>`);
  let qr;
  try {
    qr = await invoke("create_bridge_connect_qr");
  } catch (e) {
    if (card !== pairing.card) return;
    setHtml(area(), html``);
    pairingError(tr("pairing.create.failed", { err: userErrorText(e) }));
    return;
  }
  if (card !== pairing.card) return;
  const link = String(qr?.link ?? "");
  setHtml(area(), html`<div class="pairing-card" data-card="connect">
    ${qrImage(qr?.qrPngBase64 ?? "", 192)}
    <p class="settings-note" data-i18n="pairing.scan.hint">${tr("pairing.scan.hint")}</p>
    <div class="pairing-link mono">${link}</div>
    ${qr?.code ? html`<div class="pairing-meta"><span data-i18n="pairing.code">${tr("pairing.code")}</span> <b class="mono">${qr.code}</b></div>` : ""}
    ${qr?.expiresAt ? html`<div class="pairing-meta"><span data-i18n="pairing.valid.until">${tr("pairing.valid.until")}</span> <span class="pairing-until" data-at="${qr.expiresAt}">${localTime(qr.expiresAt)}</span></div>` : ""}
    <div class="phone-actions">
      <button type="button" class="btn btn-ghost btn-small" data-act="refresh"><span class="icon">refresh</span><span data-i18n="pairing.refresh">${tr("pairing.refresh")}</span></button>
      <button type="button" class="btn btn-ghost btn-small" data-act="copy-link"><span class="icon">content_copy</span><span data-i18n="pairing.copy.link">${tr("pairing.copy.link")}</span></button>
    </div>
  </div>`);
  area().querySelector('[data-act="refresh"]')?.addEventListener("click", connectCard);
  area().querySelector('[data-act="copy-link"]')?.addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText(link);
      showToast(tr("pairing.link.copied"));
    } catch {
      showToast(tr("pairing.copy.failed"));
    }
  });
}

function stepsCard() {
  beginCard(html`<div class="pairing-card" data-card="steps">
    <span class="icon pairing-phone">smartphone</span>
    <p data-i18n="phone.intro">${tr("phone.intro")}</p>
    <ol class="pairing-steps">
      <li data-i18n="phone.step.install">${tr("phone.step.install")}</li><li data-i18n="phone.step.login">${tr("phone.step.login")}</li><li data-i18n="phone.step.done">${tr("phone.step.done")}</li>
    </ol>
  </div>`);
}

export async function openPairing() {
  show(byId("pairing-modal"), true);
  const card = beginCard(html`<div class="pairing-wait">${tr("pairing.loading")}</div>`);
  const session = await invoke("bridge_session_status").catch(() => ({ loggedIn: false }));
  if (card !== pairing.card || !isOpen()) return;
  const step = pairingStep(session);
  if (step === "host") return hostCard();
  if (step === "code") return pairingCodeCard();
  stepsCard();
}

export function closePairing() {
  stopCountdown();
  pairing.card++;
  hide(byId("pairing-modal"));
}

// ---- the settings dialog's areas ----

// The status line's text is kept as a function of the texts, so a switch of
// the language says it again.
let mobSaid = null;

function mobStatus(text, tone) {
  const el = byId("mob-status");
  if (!el) return;
  mobSaid = typeof text === "function" ? text : null;
  if (!text) return hide(el);
  el.textContent = typeof text === "function" ? text(tr) : text;
  el.classList.remove("ok", "bad", "muted");
  el.classList.add(tone);
  show(el);
}

async function changeMobileAccess() {
  const box = byId("mob-enabled");
  if (!box) return;
  const wanted = box.checked;
  try {
    if (!configLoaded()) await loadConfigForm();
    await writeConfig((held) => ({ ...held, apiEnabled: wanted }));
  } catch (e) {
    box.checked = !wanted;
    const err = errorText(e);
    mobStatus((t) => t("mob.error", { err }), "bad");
    return;
  }
  const form = byId("cfg-apiEnabled");
  if (form) form.checked = wanted;
  mobStatus((t) => t(wanted ? "mob.enabled.on" : "mob.enabled.off"), "ok");
}

// The last answer of host_status, drawn again after a switch of the language.
let hostSeen = null;

function drawHostState() {
  const box = byId("host-state");
  const s = hostSeen;
  if (!box || !s) return;
  const dot = (on) => (on ? "🟢" : "🔴");
  box.textContent = [
    `${dot(s.bridgeRunning === true)} ${tr("host.state.bridge", { port: s.bridgePort ?? "", n: s.agents ?? 0 })}`,
    `${dot(s.published === true)} ${tr("host.state.publisher", { addr: s.rendezvous?.addr ?? "", transport: s.rendezvous?.transport ?? "" })}`,
    tr("host.state.id", { id: s.svcId ?? "" }),
    ...hostProblemLines(s),
  ].join("\n");
}

// With this computer's bridge down a phone has nothing to reach: instead of
// a QR that cannot work, the section says so.
function showBridgeDown(down) {
  byId("host-qr-btn")?.classList.toggle("hidden", down);
  byId("host-down")?.classList.toggle("hidden", !down);
}

// Resolves the answer drawn, or null when host_status failed.
export async function refreshHostState() {
  const box = byId("host-state");
  if (!box) return null;
  try {
    const s = await invoke("host_status");
    showBridgeDown(s?.bridgeRunning !== true);
    hostSeen = s && typeof s === "object" ? s : {};
    drawHostState();
    return hostSeen;
  } catch (e) {
    hostSeen = null;
    box.textContent = errorText(e);
    return null;
  }
}

// A new key restarts the bridge and the publisher: the state is followed
// while they come back, so the section does not stay on the moment they were
// down. It stops once both run, the settings close, another rotation begins,
// or after a minute.
const FOLLOW_EVERY_MS = 1000;
const FOLLOW_TIMES = 60;
async function followHostState(gen) {
  for (let i = 0; i < FOLLOW_TIMES; i++) {
    if (gen !== hostGen || byId("settings-modal")?.classList.contains("hidden")) return;
    const s = await refreshHostState();
    if (s?.bridgeRunning === true && s?.published === true) return;
    await new Promise((ok) => setTimeout(ok, FOLLOW_EVERY_MS));
  }
}

let hostGen = 0;
async function hostQr(rotate) {
  if (rotate && !window.confirm(tr("host.rotate.confirm"))) return;
  const box = byId("host-qr-area");
  const gen = ++hostGen;
  setHtml(box, html`<div class="muted">${tr("pairing.loading")}</div>`);
  show(box);
  let qr;
  try {
    qr = await invoke(rotate ? "host_rotate_qr" : "host_pairing_qr");
  } catch (e) {
    if (gen !== hostGen) return;
    setHtml(box, html`<div class="settings-status bad">${errorText(e)}</div>`);
    return;
  }
  if (gen !== hostGen) return;
  setHtml(box, html`${qrImage(qr?.qrPngBase64 ?? "", 240)}
    <p class="settings-note" data-i18n="host.qr.hint">${tr("host.qr.hint")}</p>
    <div class="mono host-name">${qr?.name ?? ""} · ${qr?.svcId ?? ""}</div>
    <button type="button" class="btn btn-ghost btn-small" data-act="copy-full"><span class="icon">content_copy</span><span data-i18n="host.qr.copy">${tr("host.qr.copy")}</span></button>`);
  box.querySelector('[data-act="copy-full"]')?.addEventListener("click", () =>
    invoke("copy_text_cmd", { text: String(qr?.payloadFull ?? "") }).catch(() => {}));
  if (rotate) followHostState(gen);
  else refreshHostState();
}

async function loadUsers() {
  const list = byId("mob-users-list");
  if (!list) return;
  let users;
  try {
    users = await invoke("local_users_list");
  } catch (e) {
    setHtml(list, html`<div class="settings-status bad">${errorText(e)}</div>`);
    return;
  }
  users = Array.isArray(users) ? users : [];
  if (!users.length) return setHtml(list, html`<div class="muted" data-i18n="mob.users.empty">${tr("mob.users.empty")}</div>`);
  setHtml(list, html`${users.map((u) => html`<div class="phone-row" data-login="${u.login}">
    <span class="mono">${u.login}</span>
    <button type="button" class="icon-btn" data-act="remove-user" data-i18n-title="mob.user.remove" title="${tr("mob.user.remove")}"><span class="icon">delete</span></button>
  </div>`)}`);
}

// The created account's card holds the one copy of the password the page
// ever has: hiding it empties it, so nothing is left behind in the page.
function forgetCreated() {
  const card = byId("mob-user-created");
  setHtml(card, html``);
  hide(card);
}

async function addUser() {
  const loginField = byId("mob-user-login");
  const passField = byId("mob-user-pass");
  const login = (loginField?.value ?? "").trim();
  if (!login) return mobStatus((t) => t("mob.user.login.required"), "bad");
  const typed = (passField?.value ?? "").trim();
  let made;
  try {
    made = await invoke("local_users_add", { login, password: typed || null });
  } catch (e) {
    mobStatus(errorText(e), "bad");
    return;
  }
  if (loginField) loginField.value = "";
  if (passField) passField.value = "";
  mobStatus("");
  const card = byId("mob-user-created");
  const pair = `${made?.login ?? login} / ${made?.password ?? ""}`;
  setHtml(card, html`<div class="settings-status ok" data-i18n="mob.user.created">${tr("mob.user.created")}</div>
    <div class="phone-row"><span class="mono phone-secret">${pair}</span>
      <button type="button" class="btn btn-ghost btn-small" data-act="copy-pair" data-i18n="mob.user.copy">${tr("mob.user.copy")}</button></div>
    <div class="settings-note" data-i18n="mob.user.created.note">${tr("mob.user.created.note")}</div>`);
  card.querySelector('[data-act="copy-pair"]')?.addEventListener("click", async () => {
    try {
      await copyWithShell(pair);
      showToast(tr("mob.user.copied"));
    } catch (e) {
      showToast(userErrorText(e));
    }
  });
  show(card);
  loadUsers();
}

const deviceTime = (text) => {
  if (!text) return "—";
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return "—";
  return d.toLocaleString(currentLang() === "en" ? "en-US" : "ru-RU",
    { day: "2-digit", month: "2-digit", hour: "2-digit", minute: "2-digit" });
};

// The paired devices last listed, drawn again after a switch of the language.
let devicesSeen = null;

async function loadDevices() {
  const list = byId("mob-devices-list");
  if (!list) return;
  let devices;
  try {
    devices = await invoke("list_paired_devices");
  } catch (e) {
    devicesSeen = null;
    setHtml(list, html`<div class="settings-status bad">${errorText(e)}</div>`);
    return;
  }
  devicesSeen = (Array.isArray(devices) ? devices : []).filter((d) => d && !d.revoked);
  drawDevices();
}

function drawDevices() {
  const list = byId("mob-devices-list");
  const devices = devicesSeen;
  if (!list || !devices) return;
  if (!devices.length) return setHtml(list, html`<div class="muted">${tr("mob.devices.empty")}</div>`);
  setHtml(list, html`${devices.map((d) => html`<div class="phone-row" data-device="${d.deviceId}">
    <span class="phone-device"><b>${d.name}</b> <span class="muted">${tr("mob.device.lastseen", { ts: deviceTime(d.lastSeen) })}</span></span>
    <button type="button" class="btn btn-ghost btn-small" data-act="revoke">${tr("mob.device.revoke")}</button>
  </div>`)}`);
}

function openSections() {
  forgetCreated();
  mobStatus("");
  loadUsers();
  loadDevices();
  // The bridge may have come up (or gone) since the window started.
  refreshHostState();
}

export function wirePhone() {
  byId("pairing-btn")?.addEventListener("click", openPairing);
  byId("vk-phone-qr-link")?.addEventListener("click", openPairing);
  byId("pairing-close")?.addEventListener("click", closePairing);
  closeOnBackdrop(byId("pairing-modal"), closePairing);
  registerLayer("pairing", elementLayer("pairing-modal", closePairing));

  onSettingsOpen(openSections);
  // The settings dialog's closing also forgets a shown password.
  new MutationObserver(() => {
    if (byId("settings-modal")?.classList.contains("hidden")) forgetCreated();
  }).observe(byId("settings-modal") ?? document.createElement("div"), { attributes: true, attributeFilter: ["class"] });
  onConfig((held) => {
    const box = byId("mob-enabled");
    if (box && held) box.checked = Boolean(held.apiEnabled);
  });
  writesConfig("mob-enabled");
  byId("mob-enabled")?.addEventListener("change", changeMobileAccess);
  byId("host-qr-btn")?.addEventListener("click", () => hostQr(false));
  byId("host-rotate-btn")?.addEventListener("click", () => hostQr(true));
  byId("mob-user-add")?.addEventListener("click", addUser);
  for (const id of ["mob-user-login", "mob-user-pass"]) {
    byId(id)?.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        addUser();
      }
    });
  }
  byId("mob-users-list")?.addEventListener("click", async (e) => {
    const b = e.target.closest('[data-act="remove-user"]');
    const login = b?.closest("[data-login]")?.dataset.login;
    if (!login) return;
    try {
      await invoke("local_users_remove", { login });
    } catch (err) {
      mobStatus(errorText(err), "bad");
    }
    loadUsers();
  });
  byId("mob-devices-list")?.addEventListener("click", async (e) => {
    const b = e.target.closest('[data-act="revoke"]');
    const deviceId = b?.closest("[data-device]")?.dataset.device;
    if (!deviceId) return;
    try {
      await invoke("revoke_device", { deviceId });
    } catch (err) {
      mobStatus(errorText(err), "bad");
      return;
    }
    showToast(tr("mob.device.revoked"));
    loadDevices();
  });
  refreshHostState();
  onLanguageChange(() => {
    const line = byId("mob-status");
    if (mobSaid && line) line.textContent = mobSaid(tr);
    drawHostState();
    drawDevices();
    for (const el of document.querySelectorAll(".pairing-until[data-at]")) el.textContent = localTime(el.dataset.at);
  });
}
