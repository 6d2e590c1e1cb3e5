// The sign-in screen and the account session of the window: beginning an
// account, signing out, and waiting for this computer's own office while
// signed out.
import { invoke } from "../shared/ipc.js";
import { byId, hide, show } from "../ui/dom.js";
import { errorText, userErrorText } from "../ui/errors.js";
import { confirmDialog, showToast } from "../ui/feedback.js";
import { tr } from "../ui/i18n.js";
import { migrateAccountStores } from "../ui/storage.js";
import { bridgeAddressProblem, formatWait, linkError, officeAskDelay, officeNote, ownOffice, rateLimitSeconds } from "./login-rules.js";
import {
  drawAccountRow, loadAccountAgents, loadLocalAgents, loadPinsCache, renderSidebar, resetSidebarState,
  showMainLayout, showWelcomeState,
} from "./sidebar/index.js";
import { account, hooks, slots, state } from "./state.js";

let wired = false;
let linkMode = false;
let countdown = null;

const el = (id) => byId(id);

function setBusy(which, busy) {
  const btn = el(which === "link" ? "login-link-submit" : "login-submit");
  if (btn) {
    btn.disabled = busy || (which !== "link" && countdown !== null);
    btn.classList.toggle("busy", busy);
  }
  if (which === "link") {
    const label = el("login-link-submit-label");
    if (label) label.textContent = tr(busy ? "login.link.connecting" : "login.link.submit");
  } else {
    const label = el("login-submit-label");
    if (label) label.textContent = tr(busy ? "login.entering" : "login.enter");
    el("login-submit-icon")?.classList.toggle("hidden", !busy);
  }
}

function showError(text, which = "password") {
  const box = el(which === "link" ? "login-link-error" : "login-error");
  const line = el(which === "link" ? "login-link-error-text" : "login-error-text");
  if (line) line.textContent = text;
  show(box);
}

function hideError(which = "password") {
  hide(el(which === "link" ? "login-link-error" : "login-error"));
}

function stopCountdown() {
  if (countdown !== null) clearInterval(countdown);
  countdown = null;
  const btn = el("login-submit");
  if (btn && !btn.classList.contains("busy")) btn.disabled = false;
}

function startCountdown(seconds) {
  stopCountdown();
  let left = seconds;
  const btn = el("login-submit");
  const tick = () => {
    if (left <= 0) {
      stopCountdown();
      showError(tr("login.ratelimited.ready"));
      return;
    }
    showError(tr("login.ratelimited", { time: formatWait(left) }));
    left -= 1;
  };
  countdown = setInterval(tick, 1000);
  if (btn) btn.disabled = true;
  tick();
}

function setMode(link) {
  linkMode = link;
  el("login-form")?.classList.toggle("hidden", link);
  el("login-link-form")?.classList.toggle("hidden", !link);
  const toggle = el("login-link-toggle");
  if (toggle) {
    toggle.setAttribute("aria-expanded", link ? "true" : "false");
    const icon = toggle.querySelector(".icon");
    const label = toggle.querySelector("[data-role=label]");
    if (icon) icon.textContent = link ? "password" : "link";
    if (label) {
      label.dataset.i18n = link ? "login.link.back" : "login.link.toggle";
      label.textContent = tr(label.dataset.i18n);
    }
  }
  const sub = el("login-sub");
  if (sub) {
    sub.dataset.i18n = link ? "login.link.sub" : "login.sub";
    sub.textContent = tr(sub.dataset.i18n);
  }
  hideError("link");
  (link ? el("login-link-input") : el("login-login"))?.focus();
}

export function openLogin({ back = false } = {}) {
  wireLogin();
  el("login-back")?.classList.toggle("hidden", !back);
  el("login-offline")?.classList.toggle("hidden", back);
  if (!back) setOfficeNote({ answered: false });
  hideError();
  stopCountdown();
  const pw = el("login-password");
  if (pw) pw.value = "";
  const link = el("login-link-input");
  if (link) link.value = "";
  setMode(false);
  show(el("login-screen"), true);
  el("login-login")?.focus();
}

export function closeLogin() {
  hide(el("login-screen"));
}

export const loginOpen = () => !el("login-screen")?.classList.contains("hidden");

async function adoptChangedSession() {
  let s;
  try {
    s = await invoke("bridge_session_status");
  } catch {
    return false;
  }
  if (!s?.loggedIn || !s.login || s.login === state.login) return false;
  beginAccount(s.login, s.tenant, s.bridge);
  state.agents = [];
  state.statuses = {};
  state.unread = {};
  return true;
}

async function finishSignIn(which, warning, welcomeKey) {
  const res = await loadAccountAgents();
  if (res.stale) return;
  setBusy(which, false);
  if (!res.ok) {
    state.agents = [];
    renderSidebar();
    showError(tr("login.ok.no.agents", { err: userErrorText(res.error) }), which);
    return;
  }
  closeLogin();
  showMainLayout();
  hooks.askApprovalRight?.();
  showToast(warning ? tr("login.ok.warning", { err: userErrorText(warning) }) : tr(welcomeKey));
}

async function submitPassword(e) {
  e.preventDefault();
  const login = (el("login-login")?.value ?? "").trim();
  const password = el("login-password")?.value ?? "";
  const url = (el("login-bridge-url")?.value ?? "").trim();
  if (!login || !password) return showError(tr("login.need.creds"));
  if (bridgeAddressProblem(url)) {
    el("login-advanced")?.setAttribute("open", "");
    return showError(tr("login.bridge.insecure"));
  }
  hideError();
  setBusy("password", true);
  let warning = null;
  try {
    const r = await invoke("bridge_login", { login, password, url: url || null });
    beginAccount(login, r?.tenant, r?.bridge);
  } catch (err) {
    if (await adoptChangedSession()) {
      warning = err;
    } else {
      setBusy("password", false);
      const wait = rateLimitSeconds(err);
      if (wait !== null) return startCountdown(wait);
      return showError(errorText(err).trim() ? userErrorText(err) : tr("login.bad.creds"));
    }
  }
  await finishSignIn("password", warning, "login.welcome");
}

async function submitLink(e) {
  e.preventDefault();
  const input = el("login-link-input");
  const link = (input?.value ?? "").trim();
  if (!link) return showError(tr("login.link.err.need"), "link");
  hideError("link");
  setBusy("link", true);
  let warning = null;
  try {
    const r = await invoke("bridge_link_login", { link });
    if (input) input.value = "";
    beginAccount(r?.login || "owner", r?.tenant, r?.bridge);
  } catch (err) {
    if (await adoptChangedSession()) {
      warning = err;
    } else {
      setBusy("link", false);
      const le = linkError(err);
      if (le) return showError(tr(le.key, le.params), "link");
      return showError(errorText(err).trim() ? userErrorText(err) : tr("login.link.err.broken"), "link");
    }
  }
  await finishSignIn("link", warning, "login.link.welcome");
}

function wireLogin() {
  if (wired) return;
  wired = true;
  el("login-form")?.addEventListener("submit", submitPassword);
  el("login-link-form")?.addEventListener("submit", submitLink);
  el("login-link-toggle")?.addEventListener("click", () => setMode(!linkMode));
  el("login-back")?.addEventListener("click", () => {
    closeLogin();
    if (!state.openId) showWelcomeState();
  });
  el("login-continue")?.addEventListener("click", () => {
    if (state.login || !state.readyWithoutAccount) return;
    showWelcomeState();
    closeLogin();
    loadLocalAgents({ welcomeFallback: false });
  });
}

// ---------- the account session ----------

export function beginAccount(login, tenant, bridge) {
  const previous = state.login;
  if (previous && previous !== login) {
    invoke("zura_logout").catch(() => {});
  }
  state.accountGen += 1;
  officeWaitGen += 1;
  state.login = login;
  state.tenant = tenant && typeof tenant === "object" ? tenant : tenant ? { id: String(tenant) } : null;
  state.bridge = bridge ?? null;
  migrateAccountStores(account());
  resetSidebarState();
  slots.accountReset.run();
  drawAccountRow();
  slots.brandRedraw.run();
  slots.brandFetch.run();
  invoke("bridge_workspace_subscribe").catch(() => {});
  hooks.loadAccountStores();
}

export async function signOut(reason = "user") {
  if (reason === "expired") {
    let closed;
    try {
      closed = await invoke("bridge_logout_refused");
    } catch (e) {
      return showToast(tr("logout.failed", { err: userErrorText(e) }));
    }
    if (closed !== true) return;
  } else {
    hooks.officeNotifierStop();
    try {
      await invoke("bridge_logout");
    } catch (e) {
      // Still signed in as before: the notifier goes on.
      hooks.officeSession(await invoke("bridge_session_status").catch(() => null));
      return showToast(tr("logout.failed", { err: userErrorText(e) }));
    }
  }
  await invoke("zura_logout").catch(() => {});
  state.accountGen += 1;
  state.agents = [];
  state.agentsError = "";
  state.openId = null;
  state.topicId = null;
  state.login = null;
  state.tenant = null;
  state.bridge = null;
  resetSidebarState();
  slots.accountReset.run();
  hooks.closeReplyBar();
  const search = el("agent-search");
  if (search) search.value = "";
  invoke("bridge_live_unsubscribe").catch(() => {});
  hooks.loadAccountStores();
  invoke("bridge_workspace_unsubscribe").catch(() => {}).finally(() => invoke("bridge_workspace_subscribe").catch(() => {}));
  const count = el("settings-agent-count");
  if (count) count.textContent = "0";
  hide(el("settings-modal"));
  slots.brandRedraw.run();
  drawAccountRow();
  renderSidebar();
  openLogin({ back: false });
  waitForOwnOffice();
  showToast(tr(reason === "expired" ? "logout.expired" : "logout.done"));
}

// The settings dialog's account entry.
export function accountEntry() {
  if (state.login) {
    confirmDialog(tr("logout.title"), tr("logout.text"), () => signOut("user"));
  } else {
    hide(el("settings-modal"));
    openLogin({ back: true });
  }
}

// ---------- this computer's office without an account ----------

let officeWaitGen = 0;
let officeTimer = null;

function setOfficeNote(s) {
  const note = officeNote(s);
  const line = el("login-offline-note");
  if (line) line.textContent = tr(note.key, note.params);
  el("login-continue")?.classList.toggle("hidden", !s.ready);
}

export function waitForOwnOffice() {
  const gen = ++officeWaitGen;
  clearTimeout(officeTimer);
  state.readyWithoutAccount = false;
  let asks = 0;
  const ask = async () => {
    if (gen !== officeWaitGen || state.login) return;
    let office = ownOffice(null);
    try {
      office = ownOffice(await invoke("host_status"));
    } catch {}
    if (gen !== officeWaitGen || state.login) return;
    asks += 1;
    const { local, ready, problem, absent } = office;
    setOfficeNote({ answered: true, local, ready, problem, absent });
    hooks.officeLocal(ready, problem, absent, local);
    if (ready) {
      state.readyWithoutAccount = true;
      return;
    }
    if (absent || (!local && asks >= 12)) return;
    officeTimer = setTimeout(ask, officeAskDelay(asks));
  };
  ask();
}
