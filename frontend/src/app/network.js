// The network banner, the bridge health check and the recovery when the
// network or the bridge comes back.
import { invoke } from "../shared/ipc.js";
import { byId, hide, show } from "../ui/dom.js";
import { showToast } from "../ui/feedback.js";
import { onLanguageChange, tr } from "../ui/i18n.js";
import { loadAccountAgents, refreshStatuses, renderSidebar } from "./sidebar/index.js";
import { hooks, state } from "./state.js";

const online = () => navigator.onLine !== false;
let retryTimer = null;

export function drawBanner() {
  const banner = byId("offline-banner");
  const text = byId("offline-banner-text");
  if (!banner) return;
  if (!online() || state.bridgeDown) {
    if (text) text.textContent = tr(online() ? "net.bridge.banner" : "net.offline.banner");
    show(banner);
  } else {
    hide(banner);
  }
}

export function markBridgeDown() {
  state.bridgeDown = true;
  drawBanner();
  if (retryTimer === null) retryTimer = setInterval(retryTick, 4000);
}

async function retryTick() {
  if (!online()) return;
  try {
    await invoke("bridge_ping");
  } catch {
    return;
  }
  recover();
}

// The bridge answers again: reload what the outage may have left stale.
export async function recover() {
  const wasDown = state.bridgeDown;
  clearInterval(retryTimer);
  retryTimer = null;
  invoke("bridge_entrance_recheck").catch(() => {});
  const s = await invoke("bridge_session_status").catch(() => null);
  hooks.officeSession(s);
  if (s?.loggedIn && state.login) {
    const res = await loadAccountAgents();
    if (res.ok) renderSidebar();
  }
  state.bridgeDown = false;
  drawBanner();
  refreshStatuses(false);
  hooks.flushOutbox();
  hooks.redrawChatStatuses();
  if (wasDown) hooks.resubscribeLive?.();
}

async function healthCheck() {
  if (!online() || state.bridgeDown) return;
  const s = await invoke("bridge_session_status").catch(() => null);
  if (!s?.loggedIn) return;
  try {
    await invoke("bridge_ping");
  } catch {
    markBridgeDown();
  }
}

export function startNetworkWatch() {
  window.addEventListener("online", () => {
    drawBanner();
    showToast(tr("net.back"));
    recover();
    hooks.flushOutbox();
    hooks.reconcileTurns();
  });
  window.addEventListener("offline", drawBanner);
  onLanguageChange(drawBanner);
  setInterval(healthCheck, 10000);
  drawBanner();
}
