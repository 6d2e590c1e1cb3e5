// The main window's program: start-up order and the wiring of the screens.
import "./styles/main.css";
import { takeEarly } from "./shared/early.js";
import { app, currentWindow, invoke, listen } from "./shared/ipc.js";
import { byId } from "./ui/dom.js";
import { userErrorText } from "./ui/errors.js";
import { closeConfirm, showToast, wireConfirm, wireContextMenuDismiss } from "./ui/feedback.js";
import { applyLanguage, storedLang, tr, wireLanguageSwitches } from "./ui/i18n.js";
import { elementLayer, registerLayer, wireKeyboard, onEscape } from "./ui/layers.js";
import { wireExternalLinks } from "./ui/native.js";
import { setNotifyContext, wireProgressFinish } from "./ui/notify.js";
import { loadSpill } from "./ui/prefs.js";
import { startErrorReports } from "./ui/reports.js";
import { migrateAccountStores, storage } from "./ui/storage.js";
import { applyAccent, readAccent } from "./ui/theme.js";
import { wireTooltips } from "./ui/tooltip.js";
import { openLogin, signOut, waitForOwnOffice } from "./app/login.js";
import { wireSettingsFrame } from "./app/settings-frame.js";
import { wireUpdate } from "./app/update.js";
import { wireBrand } from "./app/brand.js";
import { wireChat } from "./app/chat/view.js";
import { wireConnect } from "./app/connect.js";
import { wirePanel } from "./app/agent-panel.js";
import { wireLogs } from "./app/logs.js";
import { wireOnboarding } from "./app/onboarding.js";
import { wireDiscover } from "./app/discover.js";
import { wireDashboard } from "./app/dashboard.js";
import { wireFilesView } from "./app/files-view.js";
import "./styles/screens.css";
import { startNetworkWatch, markBridgeDown } from "./app/network.js";
import {
  cachedAccountAgents, closeNarrowSidebar, drawAccountRow, loadAccountAgents, loadLocalAgents, loadPinsCache,
  refreshPins, refreshStatuses, refreshUnread, renderSidebar, showMainLayout, wireSidebar,
} from "./app/sidebar/index.js";
import { account, agentById, hooks, provide, slots, state } from "./app/state.js";
import { wireSettings } from "./app/settings.js";
import { wireConfigForm } from "./app/config-form.js";
import { earlyLock, startLock, wireLockSettings } from "./app/lock.js";
import { wireSupport } from "./app/support.js";
import { wireHelp } from "./app/help.js";
import { wireIntro } from "./app/intro.js";
import { wirePhone } from "./app/phone.js";
import { wireZura } from "./app/zura.js";
import { wireConsent } from "./app/consent.js";
import { wireEmployees } from "./app/employees.js";
import { wireBranding } from "./app/branding.js";
import { wireCabinet } from "./app/cabinet.js";
import { wireShowcase } from "./app/showcase.js";
import { officeLocalReady, officeNotifierStop, officeSessionChecked, officeSignedIn, wireOffice } from "./app/office/host.js";

// A window last known to be locked shows its lock screen before anything
// else is drawn or asked.
earlyLock();

export function platformWord(ua = navigator.userAgent, platform = navigator.platform ?? "") {
  if (/Windows/i.test(ua)) return /ARM/i.test(ua) || /ARM/i.test(platform) ? "Windows ARM" : "Windows x64";
  if (/Mac OS X|Macintosh/i.test(ua)) return /Intel/i.test(platform) && !/arm/i.test(ua) ? "Intel" : "Apple Silicon";
  return "Linux";
}

function wireWindowButtons() {
  for (const prefix of ["mac", "login-mac"]) {
    byId(`${prefix}-close`)?.addEventListener("click", () => currentWindow.close().catch(() => {}));
    byId(`${prefix}-min`)?.addEventListener("click", () => currentWindow.minimize().catch(() => {}));
    byId(`${prefix}-zoom`)?.addEventListener("click", () => currentWindow.toggleMaximize().catch(() => {}));
  }
}

async function start() {
  // 1. Accent first, so nothing paints in the wrong colour.
  applyAccent(readAccent());
  storage.remove("novra.brand");

  // 2-3. Handlers of every element, and outside links.
  wireConfirm();
  wireContextMenuDismiss();
  wireKeyboard();
  wireLanguageSwitches();
  wireWindowButtons();
  wireTooltips();
  wireSidebar();
  wireChat();
  wireOffice();
  provide("officeLocal", officeLocalReady);
  provide("officeSession", officeSessionChecked);
  provide("officeNotifierStop", officeNotifierStop);
  wireConnect();
  wirePanel();
  wireLogs();
  wireOnboarding();
  wireDiscover();
  wireDashboard();
  wireFilesView();
  wireExternalLinks();
  wireProgressFinish();
  registerLayer("confirm", elementLayer("confirm-modal", closeConfirm));
  registerLayer("model-menu", elementLayer("model-menu"));
  onEscape(() => {
    if (!byId("app-root")?.classList.contains("sidebar-open")) return false;
    closeNarrowSidebar();
    return true;
  });
  wireSettingsFrame();
  wireSettings();
  wireConfigForm();
  wireLockSettings();
  wireSupport();
  wireHelp();
  wirePhone();
  wireZura();
  wireIntro();
  wireConsent();
  wireBrand();
  wireEmployees();
  wireBranding();
  wireCabinet();
  wireShowcase();
  byId("onb-login")?.addEventListener("click", () => openLogin({ back: true }));
  provide("openLogin", () => openLogin({ back: true }));
  setNotifyContext({ agentById, openId: () => state.openId });

  // 4. Language, the lock screen, the version line.
  applyLanguage(storedLang());
  startLock();
  let version = null;
  try {
    version = await (takeEarly("version") ?? app.version());
  } catch {}
  const platform = platformWord();
  const versionLine = byId("settings-version");
  if (versionLine) versionLine.textContent = version ? `${version} · ${platform}` : platform;

  // 5. Error reports.
  startErrorReports(version ?? "unknown", platform);

  // 6. The update check, a little after start.
  wireUpdate();

  // 7. Timers and listeners for the life of the window.
  listen("bridge-live", (e) => hooks.liveFrame(e.payload));
  listen("bridge-workspace", (e) => slots.workspaceFrame.run(e.payload));
  listen("pill-turn", (e) => hooks.pillTurn(e.payload));
  setInterval(() => refreshStatuses(false), 15000);
  setInterval(refreshUnread, 15000);
  window.addEventListener("focus", refreshUnread);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") refreshUnread();
  });
  startNetworkWatch();
  invoke("bridge_workspace_subscribe").catch(() => {});

  // 8-9. The window's own bridge session, then the stored session.
  await invoke("bridge_local_login_if_due").catch(() => {});
  const session = await invoke("bridge_session_status").catch(() => ({ loggedIn: false }));
  await loadSpill();

  // 10. Who is signed in.
  if (session?.loggedIn) {
    state.login = session.login || null;
    state.tenant = session.tenant && typeof session.tenant === "object" ? session.tenant : null;
    state.bridge = session.bridge ?? null;
  } else {
    waitForOwnOffice();
  }
  migrateAccountStores(account());
  loadPinsCache();
  drawAccountRow();

  // 11. Brand and the current account's stores.
  slots.brandRedraw.run();
  if (state.login) slots.brandFetch.run();
  hooks.loadAccountStores();

  // 12-13. The agent list (the office of a signed-in account opens with it).
  if (state.login) {
    const gen = state.accountGen;
    const res = await loadAccountAgents();
    if (res.stale || gen !== state.accountGen) return;
    if (!res.ok) {
      if (session.stale) return signOut("expired");
      const cached = cachedAccountAgents();
      if (cached.length) {
        state.agents = cached;
        markBridgeDown();
      } else {
        state.agents = [];
        showToast(tr("account.load.failed", { err: userErrorText(res.error) }));
      }
    }
    showMainLayout();
    refreshPins();
    officeSignedIn();
  } else {
    const done = await loadLocalAgents();
    if (done) {
      refreshPins();
      hooks.afterMainLayout();
    }
  }
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
else start();

