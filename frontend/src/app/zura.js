// The ZURA account: the settings dialog's section (sign-in, sign-out, the
// service's pages) and the account deletion dialog. The native side keeps
// the sign-in and mirrors the hired agents; the window keeps a copy of the
// sign-in state and drops the hired agents whenever that sign-in ends.
import "../styles/zura.css";
import { invoke, opener } from "../shared/ipc.js";
import { byId, hide, show } from "../ui/dom.js";
import { errorText } from "../ui/errors.js";
import { closeOnBackdrop, showToast } from "../ui/feedback.js";
import { onLanguageChange, tr } from "../ui/i18n.js";
import { elementLayer, registerLayer } from "../ui/layers.js";
import { uiLog } from "../ui/native.js";
import { onSettingsOpen, openSettings } from "./settings-frame.js";
import { loadAccountAgents, renderSidebar, showWelcomeState } from "./sidebar/index.js";
import { isZura, splitAddress, state } from "./state.js";
import { canDelete, compareZura, confirmWord, deletionOutcome, normalizeZura } from "./zura-rules.js";

// The service's web site, whose pages the section opens.
export const ZURA_SITE = "https://zura.novra.app";

const zura = {
  state: { loggedIn: false },
  gen: 0,          // advances when the hired agents leave the list and on every "bump"
  busy: false,     // a sign-in runs
};

// What the hire view (a later screen) is told; it fills these in.
export const zuraHooks = {
  signedOut: () => {},
  isOpen: () => false,
  redraw: () => {},
  reload: () => {},
};

export const zuraState = () => ({ ...zura.state });

function settingsOpen() {
  return !byId("settings-modal")?.classList.contains("hidden");
}

function notice(text, kind) {
  const el = byId("zura-account-notice");
  if (!el) return;
  if (!text) {
    el.textContent = "";
    return hide(el);
  }
  el.textContent = text;
  el.dataset.kind = kind;
  show(el);
}

function loginError(text) {
  const el = byId("zura-login-error");
  if (!el) return;
  if (!text) return hide(el);
  el.textContent = text;
  show(el);
}

export function drawZuraSection() {
  const s = zura.state;
  const out = byId("zura-logged-out");
  const inside = byId("zura-logged-in");
  if (s.loggedIn) {
    hide(out);
    show(inside);
  } else {
    show(out);
    hide(inside);
  }
  const login = String(s.login ?? "");
  const name = byId("zura-account-name");
  if (name) name.textContent = login || "—";
  const avatar = byId("zura-avatar");
  if (avatar) avatar.textContent = login.trim() ? login.trim().charAt(0).toUpperCase() : "Z";
  const line = byId("zura-session-label");
  if (line) line.textContent = s.tenantName ? tr("zura.account.tenant", { tenant: s.tenantName }) : tr("zura.account.plain");
  const submit = byId("zura-login-submit");
  if (submit) submit.disabled = zura.busy;
}

function updateCounter() {
  const count = byId("settings-agent-count");
  if (count) count.textContent = String(state.agents.length);
}

export function dropZuraAgents() {
  zura.gen += 1;
  for (const id of Object.keys(state.statuses)) if (isZura({ id })) delete state.statuses[id];
  state.agents = state.agents.filter((a) => !isZura(a));
  updateCounter();
  if (state.openId && isZura({ id: splitAddress(state.openId).agentId })) {
    state.openId = null;
    state.topicId = null;
    renderSidebar();
    showWelcomeState();
  } else {
    renderSidebar();
  }
}

export function applyZuraState(next) {
  const change = compareZura(zura.state, next);
  zura.state = next;
  if (change !== "none" && next.loggedIn) notice("");
  if (change === "drop") dropZuraAgents();
  else if (change === "bump") zura.gen += 1;
  drawZuraSection();
}

export async function readZuraStatus() {
  const gen = zura.gen;
  let answer;
  try {
    answer = await invoke("zura_status");
  } catch {
    return undefined;
  }
  if (gen !== zura.gen) return undefined;
  applyZuraState(normalizeZura(answer));
  return zura.state;
}

export function zuraClosed() {
  zura.state = { loggedIn: false };
  zuraHooks.signedOut();
  drawZuraSection();
  const open = state.openId && isZura({ id: splitAddress(state.openId).agentId });
  if (open || state.agents.some(isZura)) dropZuraAgents();
  if (zuraHooks.isOpen()) zuraHooks.redraw();
}

export async function closeZuraIfGone() {
  const now = await readZuraStatus();
  if (!now || now.loggedIn) return false;
  zuraClosed();
  return true;
}

export async function refreshZuraAgents() {
  if (await closeZuraIfGone()) return;
  const gen = zura.gen;
  let list;
  try {
    list = await invoke("zura_fetch_agents");
  } catch (e) {
    uiLog("zura", `fetch_agents: ${errorText(e)}`);
    closeZuraIfGone();
    return;
  }
  if (gen !== zura.gen) return;
  const hired = (Array.isArray(list) ? list : []).filter((a) => String(a?.id ?? "").startsWith("zura~"));
  state.agents = [...state.agents.filter((a) => !isZura(a)), ...hired];
  updateCounter();
  renderSidebar();
}

// The hire view's sign-in action: the section, scrolled into view, with the
// login field focused.
export function openZuraSignIn() {
  openSettings();
  byId("zura-account-section")?.scrollIntoView({ block: "start" });
  byId("zura-login")?.focus();
}

async function signIn(e) {
  e?.preventDefault();
  if (zura.busy) return;
  const loginField = byId("zura-login");
  const passField = byId("zura-password");
  const login = (loginField?.value ?? "").trim();
  const password = passField?.value ?? "";
  if (!login || !password) {
    loginError(tr("zura.login.need.creds"));
    return;
  }
  const accountGen = state.accountGen;
  zura.busy = true;
  drawZuraSection();
  loginError("");
  let signedIn = false;
  try {
    const answer = await invoke("zura_login", { login, password });
    if (accountGen !== state.accountGen) {
      // The NOVRA account changed meanwhile: this sign-in is not its own.
      await invoke("zura_logout").catch(() => {});
    } else {
      const next = normalizeZura({ ...(answer && typeof answer === "object" ? answer : {}), loggedIn: true });
      if (next.loggedIn) {
        const change = compareZura(zura.state, next);
        zura.state = next;
        if (change === "drop") dropZuraAgents();
        else zura.gen += 1;
        notice("");
        signedIn = true;
      }
    }
  } catch (err) {
    loginError(errorText(err));
  }
  if (passField) passField.value = "";
  zura.busy = false;
  drawZuraSection();
  if (!signedIn) return;
  const res = await loadAccountAgents();
  if (res.ok) {
    updateCounter();
    renderSidebar();
  }
  if (zuraHooks.isOpen()) {
    byId("settings-close")?.click();
    zuraHooks.reload();
  }
}

async function signOut() {
  notice("");
  try {
    await invoke("zura_logout");
  } catch (e) {
    let answer = null;
    try {
      answer = normalizeZura(await invoke("zura_status"));
    } catch {}
    notice(errorText(e), "warn");
    if (!answer || answer.loggedIn) return;
  }
  zura.state = { loggedIn: false };
  zuraHooks.signedOut();
  drawZuraSection();
  dropZuraAgents();
  if (zuraHooks.isOpen()) zuraHooks.redraw();
}

// The service's pages open in the browser; a failure to open one is not
// the user's business here.
async function openSite(path) {
  const url = ZURA_SITE + path;
  try {
    await invoke("open_url_cmd", { url });
  } catch {
    await opener.openUrl(url).catch(() => {});
  }
}

// ---- the deletion dialog ----

const del = { busy: false, op: 0, back: null };
const modal = () => byId("zura-delete-modal");

function updateDeleteButtons() {
  const password = byId("zura-delete-password");
  const confirm = byId("zura-delete-confirm");
  const submit = byId("zura-delete-submit");
  if (submit) {
    submit.disabled = !canDelete({ busy: del.busy, password: password?.value, confirm: confirm?.value });
    submit.textContent = tr(del.busy ? "zura.delete.busy" : "zura.delete.submit");
  }
  if (password) password.disabled = del.busy;
  if (confirm) confirm.disabled = del.busy;
}

function deleteError(text) {
  const el = byId("zura-delete-error");
  if (!el) return;
  if (!text) return hide(el);
  el.textContent = text;
  show(el);
}

function setInert(on) {
  for (const el of document.body.children) {
    if (el === modal() || el.tagName === "SCRIPT") continue;
    if (on) {
      if (!el.inert) {
        el.inert = true;
        el.dataset.zuraInert = "1";
      }
    } else if (el.dataset.zuraInert) {
      el.inert = false;
      delete el.dataset.zuraInert;
    }
  }
}

function openDelete() {
  del.back = document.activeElement;
  byId("zura-delete-password").value = "";
  byId("zura-delete-confirm").value = "";
  deleteError("");
  show(modal(), true);
  setInert(true);
  updateDeleteButtons();
  (del.busy ? byId("zura-delete-cancel") : byId("zura-delete-password"))?.focus();
}

function closeDelete({ giveBack = true } = {}) {
  if (!modal() || modal().classList.contains("hidden")) return;
  del.op += 1;
  setInert(false);
  hide(modal());
  byId("zura-delete-password").value = "";
  byId("zura-delete-confirm").value = "";
  deleteError("");
  if (giveBack && del.back && document.contains(del.back)) del.back.focus();
  del.back = null;
}

function focusables() {
  return [...modal().querySelectorAll("button, input, a[href], [tabindex]:not([tabindex='-1'])")]
    .filter((el) => !el.disabled && el.offsetParent !== null);
}

function trapTab(e) {
  if (e.key !== "Tab" || modal().classList.contains("hidden")) return;
  const list = focusables();
  if (!list.length) return;
  const at = list.indexOf(document.activeElement);
  e.preventDefault();
  const next = at < 0 ? (e.shiftKey ? list.length - 1 : 0) : (at + (e.shiftKey ? -1 : 1) + list.length) % list.length;
  list[next].focus();
}

async function finishDeletion(outcome, account) {
  let now;
  try {
    now = normalizeZura(await invoke("zura_status"));
  } catch {
    now = undefined;
  }
  const same = now?.loggedIn === true && (!account || now.account === account);
  if (now) applyZuraState(now);
  if (outcome.kind === "deleted" && (same || now === undefined)) {
    if (now === undefined && outcome.localLogout) {
      zura.state = { loggedIn: false };
      drawZuraSection();
    }
    dropZuraAgents();
  }
  if (!zura.state.loggedIn || (outcome.kind === "deleted" && same)) {
    zuraHooks.signedOut();
    if (zuraHooks.isOpen()) zuraHooks.redraw();
  }
  if (outcome.kind === "expired" && zura.state.loggedIn) return;
  loginError("");
  notice(outcome.message, outcome.kind === "expired" || outcome.localLogout === false ? "warn" : "ok");
  if (!settingsOpen()) showToast(outcome.message);
  (zura.state.loggedIn ? byId("zura-logout") : byId("zura-login"))?.focus();
}

async function submitDelete(e) {
  e?.preventDefault();
  const password = byId("zura-delete-password")?.value ?? "";
  const confirm = byId("zura-delete-confirm")?.value ?? "";
  if (!canDelete({ busy: del.busy, password, confirm })) return updateDeleteButtons();
  const gen = zura.gen;
  const account = zura.state.loggedIn ? zura.state.account ?? "" : "";
  deleteError("");
  del.busy = true;
  const op = ++del.op;
  updateDeleteButtons();
  let outcome;
  try {
    outcome = deletionOutcome(await invoke("zura_delete_account", { password, confirm: confirmWord(confirm) }));
  } catch (err) {
    outcome = deletionOutcome(undefined, errorText(err));
  }
  del.busy = false;
  updateDeleteButtons();
  if (outcome.kind !== "error") {
    closeDelete({ giveBack: false });
    return finishDeletion(outcome, account);
  }
  if (gen !== zura.gen) {
    if (op === del.op) closeDelete({ giveBack: false });
    return;
  }
  if (op === del.op) deleteError(outcome.message);
}

export function wireZura() {
  onSettingsOpen(() => {
    loginError("");
    closeZuraIfGone();
  });
  byId("zura-login-form")?.addEventListener("submit", signIn);
  for (const id of ["zura-login", "zura-password"]) {
    byId(id)?.addEventListener("input", () => {
      loginError("");
      notice("");
    });
  }
  byId("zura-register")?.addEventListener("click", () => openSite("/start"));
  byId("zura-billing")?.addEventListener("click", () => openSite("/cabinet/billing"));
  byId("zura-doc-offer")?.addEventListener("click", () => openSite("/legal/offer"));
  byId("zura-doc-privacy")?.addEventListener("click", () => openSite("/legal/privacy"));
  byId("zura-doc-consent")?.addEventListener("click", () => openSite("/legal/consent"));
  byId("zura-logout")?.addEventListener("click", signOut);
  onLanguageChange(drawZuraSection);

  byId("zura-delete-open")?.addEventListener("click", openDelete);
  byId("zura-delete-close")?.addEventListener("click", () => closeDelete());
  byId("zura-delete-cancel")?.addEventListener("click", () => closeDelete());
  closeOnBackdrop(modal(), () => closeDelete());
  byId("zura-delete-form")?.addEventListener("submit", submitDelete);
  for (const id of ["zura-delete-password", "zura-delete-confirm"]) {
    byId(id)?.addEventListener("input", () => {
      deleteError("");
      updateDeleteButtons();
    });
  }
  modal()?.addEventListener("keydown", trapTab);
  document.addEventListener("focusin", (e) => {
    if (!modal() || modal().classList.contains("hidden") || modal().contains(e.target)) return;
    (focusables()[0] ?? modal()).focus();
  });
  registerLayer("zura-delete", elementLayer("zura-delete-modal", () => closeDelete()));
  // The settings dialog's closing takes the deletion dialog with it.
  const settings = byId("settings-modal");
  if (settings) {
    new MutationObserver(() => {
      if (settings.classList.contains("hidden")) closeDelete({ giveBack: false });
    }).observe(settings, { attributes: true, attributeFilter: ["class"] });
  }
  drawZuraSection();
}
