// What surrounds the office panel in the main window: its host column and
// three modes, when the panel is made and torn down (sign-in, sign-out,
// this computer's own office), the refresh pulses, Escape, the services the
// panel is given, the full-window office view and the important-mail
// notifier.
import { invoke, listen } from "../../shared/ipc.js";
import { byId, hide, html, setHtml, show } from "../../ui/dom.js";
import { confirmDialog } from "../../ui/feedback.js";
import { onLanguageChange, pick as tr, retell, tr as trKey } from "../../ui/i18n.js";
import { elementLayer, registerLayer } from "../../ui/layers.js";
import { openExternalUrl, revealFile, uiLog } from "../../ui/native.js";
import { MAIN_BRIDGE, RESERVE_BRIDGE, storage } from "../../ui/storage.js";
import { openAgent } from "../sidebar/index.js";
import { hooks, isZura, kindOf, slots, state, tenantId } from "../state.js";
import { newToken } from "./letter.js";
import { ImportantMailNotifier, memoryKey } from "./notifier.js";
import { OfficePanel } from "./panel.js";
import "../../styles/office.css";

const MODE_KEY = "novra.office.mode";
const MODES = ["narrow", "full", "collapsed"];
const storedMode = () => {
  const v = storage.get(MODE_KEY);
  return v === "full" || v === "collapsed" ? v : "narrow";
};

const office = { panel: null, frame: null, view: null, gen: 0, local: false, absent: false, canDecide: true, lastPressInside: false, beforeFull: "narrow" };

export const officeCall = (method, path, body) => invoke("office_call", body === undefined ? { method, path } : { method, path, body });

function recentKey() {
  const login = String(state.login ?? "").trim();
  if (login) return `novra.office.recentAddresses:account:${login}`;
  return office.local ? "novra.office.recentAddresses:local:computer" : null;
}

function agentsForOffice() {
  return state.agents.filter((a) => kindOf(a) !== "mock" && !isZura(a)).map((a) => ({ id: a.id, name: a.name || a.id }));
}

export async function decideApproval(id, allow) {
  let r;
  try {
    r = await invoke("bridge_confirm_decide", { id, allow });
  } catch {
    return "failed";
  }
  const status = Number(r?.status);
  if (status >= 200 && status < 300) {
    const s = r?.body?.state;
    return s === "allowed" || s === "denied" ? s : allow ? "allowed" : "denied";
  }
  if (status === 409) return "decided";
  if (status === 410) return "expired";
  return "failed";
}

export async function connectYandexMailbox(agentId, connectionId) {
  const gen = office.gen;
  const noLink = { ok: false, message: tr("Нет связи с мостом. Попробуйте ещё раз", "No connection to the bridge. Try again") };
  const moved = { ok: false, message: tr("Аккаунт сменился, вход через Яндекс отменён", "The account changed, Yandex sign-in was cancelled") };
  let start;
  try {
    start = await officeCall("POST", "/api/connections/oauth/yandex/start", connectionId ? { connectionId } : { agentId });
  } catch {
    return noLink;
  }
  if (gen !== office.gen) return moved;
  if (start?.status !== 200 || typeof start?.body?.url !== "string") {
    return { ok: false, message: (typeof start?.body?.error === "string" && start.body.error) || tr("Не удалось начать вход через Яндекс", "Could not start Yandex sign-in") };
  }
  const nonce = newToken(12);
  let stopListening = () => {};
  const back = new Promise((ok) => {
    stopListening = listen("yandex-oauth-return", (e) => {
      if (e.payload?.nonce === nonce) ok(e.payload);
    });
  });
  let payload;
  try {
    await invoke("yandex_oauth_open", { url: start.body.url, nonce });
    payload = await back;
  } catch {
    payload = { status: "error", message: tr("Не удалось открыть окно входа", "Could not open the sign-in window"), ticket: "" };
  }
  stopListening();
  if (gen !== office.gen) return moved;
  if (payload?.status !== "pending" || !payload?.ticket) {
    return { ok: false, message: (typeof payload?.message === "string" && payload.message) || tr("Вход через Яндекс не завершён", "Yandex sign-in was not completed") };
  }
  let fin;
  try {
    fin = await officeCall("POST", "/api/connections/oauth/yandex/finish", { ticket: payload.ticket });
  } catch {
    return noLink;
  }
  if (gen !== office.gen) return moved;
  if (fin?.status >= 200 && fin?.status < 300) return { ok: true, message: tr("Ящик Яндекса подключён. Первые письма уже загружаются", "Yandex mailbox connected. The first messages are loading") };
  return { ok: false, message: (typeof fin?.body?.error === "string" && fin.body.error) || tr("Не удалось подключить ящик", "Could not connect the mailbox") };
}

function services() {
  return {
    call: officeCall,
    downloadFile: (a) => invoke("office_file_save", { fileId: a.fileId, name: a.name }),
    revealFile: async (path) => {
      const r = await revealFile(path);
      if (r === "refused" || r === "failed") throw new Error(r);
    },
    // A refusal of the opener is final: the letter's link is not opened any
    // other way.
    openLink: (url) => {
      openExternalUrl(url).catch(() => {});
    },
    recentAddresses: {
      load() {
        const key = recentKey();
        if (!key) return [];
        try {
          const v = JSON.parse(storage.get(key) ?? "[]");
          return Array.isArray(v) ? v.filter((x) => typeof x === "string") : [];
        } catch {
          return [];
        }
      },
      save(list) {
        const key = recentKey();
        if (key) storage.set(key, JSON.stringify(list));
      },
    },
    prefs: { load: (k) => storage.get(k), save: (k, v) => storage.set(k, v) },
    agents: agentsForOffice,
    tr,
    retell,
    confirm: confirmDialog,
    decide: decideApproval,
    canDecide: () => office.canDecide,
    connectYandex: connectYandexMailbox,
    canUseYandex: () => Boolean(state.login),
    openChat: (agentId) => {
      requestOfficeMode("narrow");
      openAgent(agentId);
    },
    onMode: (mode) => applyOfficeMode(mode),
    requestMode: (mode) => requestOfficeMode(mode),
    onHelp: () => byId("support-btn")?.click(),
    onSignIn: () => {
      closeOfficeView();
      hooks.openLogin();
    },
  };
}

// ---------- the host and its modes ----------

function host() {
  return byId("office-panel-host");
}

export function applyOfficeMode(mode, store = true) {
  const m = MODES.includes(mode) ? mode : "narrow";
  const h = host();
  if (!h) return;
  if (m === "full" && !h.classList.contains("op-mode-full")) office.beforeFull = MODES.find((x) => h.classList.contains(`op-mode-${x}`)) ?? "narrow";
  h.classList.add("op-host");
  for (const x of MODES) h.classList.toggle(`op-mode-${x}`, x === m);
  byId("app-root")?.classList.toggle("op-full", m === "full");
  drawGrip(m);
  if (store) storage.set(MODE_KEY, m);
}

export function requestOfficeMode(mode) {
  const run = () => {
    applyOfficeMode(mode);
    office.panel?.setMode(mode);
  };
  if (!document.startViewTransition) return run();
  // A mode asked for while the last change still animates (or a window that
  // is hidden) skips the animation, and `ready` rejects with the engine's
  // reason; the change itself is made. A fault of `run` stays an error.
  document.startViewTransition(run).ready.catch((e) => {
    if (!(e instanceof DOMException)) throw e;
  });
}

function drawGrip(mode) {
  const grip = office.frame?.querySelector(".op-grip");
  if (!grip) return;
  const full = mode === "full";
  const label = full ? tr("Вернуть офис к обычной ширине", "Return the office to normal width") : tr("Раскрыть офис на всё окно", "Expand the office to the whole window");
  grip.setAttribute("aria-label", label);
  grip.title = label;
  grip.setAttribute("aria-expanded", String(full));
  grip.hidden = mode === "collapsed";
}

function applyWidth() {
  const h = host();
  const w = Number(storage.get("novra.office.width"));
  if (h && Number.isFinite(w) && w > 0) {
    const max = Math.max(300, Math.round(window.innerWidth * 0.7));
    h.style.setProperty("--op-width", `${Math.min(max, Math.max(300, Math.round(w)))}px`);
  }
}

// Whether a panel was open, for the next start's first paint (index.html
// keeps its place from then until the panel is drawn or known not to come).
const SHOWN_KEY = "novra.office.shown";
// The longest the kept place waits for its panel: an office that is slow to
// answer (or never does) must not leave an empty column beside the chat.
const PLACE_BOUND_MS = 5000;

function releasePlace() {
  delete document.documentElement.dataset.officeSpace;
}

function keepPlace(shown) {
  releasePlace();
  if (shown) storage.set(SHOWN_KEY, "1");
  else storage.remove(SHOWN_KEY);
}

export function openOfficePanel() {
  const h = host();
  if (!h) return;
  keepPlace(true);
  const mode = storedMode();
  if (!office.panel) {
    setHtml(h, html`<div class="op-frame"><button type="button" class="op-grip"><span class="icon">drag_indicator</span></button><div class="op-content"></div></div>`);
    office.frame = h.querySelector(".op-frame");
    office.frame.querySelector(".op-grip").addEventListener("click", () => {
      const full = host().classList.contains("op-mode-full");
      requestOfficeMode(full ? office.beforeFull : "full");
    });
    office.panel = new OfficePanel(office.frame.querySelector(".op-content"), services());
    applyWidth();
    applyOfficeMode(mode, false);
    office.panel.mode = mode;
    office.panel.open();
    askDecideRight();
    return;
  }
  office.panel.open();
  office.panel.setMode(mode);
  applyOfficeMode(mode, false);
}

export function closeOfficePanel() {
  office.gen += 1;
  office.local = false;
  office.panel?.reset();
  office.panel = null;
  office.frame = null;
  const h = host();
  if (h) h.replaceChildren();
  applyOfficeMode("narrow", false);
  keepPlace(false);
}

async function askDecideRight() {
  office.canDecide = true;
  if (!state.login) return;
  const gen = office.gen;
  const r = await invoke("bridge_auth_me").catch(() => null);
  if (gen === office.gen && typeof r?.body?.canConfirm === "boolean") {
    office.canDecide = r.body.canConfirm;
    office.panel?.render();
  }
}

// ---------- the office view ----------

function viewOpen() {
  return !byId("office-view")?.classList.contains("hidden");
}

export function openOfficeView() {
  const el = byId("office-view");
  if (!el) return;
  for (const id of ["cabinet-view", "files-view", "dashboard-view", "employees-view", "activity-view"]) hide(byId(id));
  show(el, true);
  if (!office.view) {
    office.view = new OfficePanel(byId("office-body"), { ...services(), decide: async () => "failed", canDecide: () => false, canUseYandex: () => false },
      { view: true, nav: byId("office-nav") });
  }
  office.view.wipePasswords();
  office.view.mode = "full";
  office.view.section = "overview";
  office.view.absence = viewAbsence();
  // Nothing to refresh while there is no office.
  byId("office-refresh-btn")?.classList.toggle("hidden", Boolean(office.view.absence));
  office.view.open();
}

// Why the view has no office to show: none while signed in or while this
// computer's office serves.
function viewAbsence() {
  if (state.login || office.local) return null;
  return office.absent ? "absent" : "starting";
}

export function closeOfficeView() {
  hide(byId("office-view"));
  office.view?.close();
}

function resetOfficeView() {
  closeOfficeView();
  office.view?.reset();
}

// ---------- accounts ----------

const notifier = new ImportantMailNotifier({
  call: officeCall,
  notify: (title, body) => invoke("notify_native", { title, body, lockedTitle: trKey("push.locked.title"), lockedBody: trKey("push.locked.body") }),
  pushOn: () => storage.get("novra.push") !== "off",
  store: storage,
  key: () => memoryKey({ base: state.bridge, tenant: tenantId(), login: state.login }, MAIN_BRIDGE, RESERVE_BRIDGE),
  log: (text) => uiLog("office", text),
  now: () => Date.now(),
  setTimer: (fn, ms) => setInterval(fn, ms),
  clearTimer: (t) => clearInterval(t),
});

// A user signed in (or was found signed in): a fresh panel for the account.
export function officeSignedIn() {
  notifier.stop();
  resetOfficeView();
  closeOfficePanel();
  openOfficePanel();
  notifier.start();
}

export function officeSignedOut() {
  notifier.stop();
  resetOfficeView();
  closeOfficePanel();
}

// This computer's own office while nobody is signed in.
export function officeLocalReady(ready, problem, absent = false, local = true) {
  if (state.login) return;
  office.absent = absent;
  if (office.view?.active) {
    office.view.setAbsence(ready ? null : viewAbsence());
    byId("office-refresh-btn")?.classList.toggle("hidden", Boolean(office.view.absence));
  }
  if (ready) {
    if (!office.panel) openOfficePanel();
    office.local = true;
    office.panel.setHostProblem("");
    notifier.stop();
    notifier.start();
  } else if (problem) {
    if (!office.panel) openOfficePanel();
    office.panel.setHostProblem(problem);
  }
  // An answer after which no panel is open gives back the place kept for
  // one and forgets it for the next start, unless the office is still
  // starting: its panel is on the way, so the place waits for it, though
  // never longer than PLACE_BOUND_MS from the start.
  if (!office.panel && !(local && !absent && !ready && !problem)) keepPlace(false);
}

// A check of the session came back. Nobody signed in while this computer's
// own office served: ask again whether it still does. The same user still
// signed in: take over the bridge address (an entrance may have changed) and
// restart the notifier, whose memory follows that address.
export async function officeSessionChecked(s) {
  if (!s) return;
  if (!s.loggedIn) {
    if (state.login || !office.local) return;
    let h;
    try {
      h = await invoke("host_status");
    } catch {
      return;
    }
    if (state.login || !office.local) return;
    if (h?.localOffice !== true || h?.hostResources === false) office.local = false;
    else if (h.office === true) {
      notifier.stop();
      notifier.start();
    }
    return;
  }
  if (!state.login || String(s.login ?? "") !== state.login) return;
  if (s.bridge) state.bridge = s.bridge;
  notifier.stop();
  notifier.start();
}

export const officeNotifierStop = () => notifier.stop();

// A switch of the language redraws the panel and the open view at once, in
// the mode they are in, with what they said before said again.
function relabelOffice() {
  const h = host();
  // The host's own label is said again by its data-i18n-aria.
  if (office.panel && h) drawGrip(MODES.find((x) => h.classList.contains(`op-mode-${x}`)) ?? "narrow");
  office.panel?.relabel();
  if (viewOpen()) office.view?.relabel();
}

function pulse(force) {
  office.panel?.pulse(force);
  if (viewOpen()) office.view?.pulse(force);
}

export function wireOffice() {
  // Kept for the next start too: nothing is known yet about this one.
  setTimeout(releasePlace, PLACE_BOUND_MS);
  const h = host();
  if (h) {
    for (const x of MODES) h.classList.remove(`op-mode-${x}`);
    h.classList.add("op-host", "op-mode-narrow");
  }
  setInterval(() => {
    if (document.visibilityState === "visible") pulse(false);
  }, 30000);
  window.addEventListener("online", () => pulse(true));
  window.addEventListener("focus", () => pulse(false));
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") pulse(false);
  });
  document.addEventListener("pointerdown", (e) => {
    office.lastPressInside = Boolean(host()?.contains(e.target));
  }, true);
  slots.workspaceFrame.add((payload) => {
    if (payload?.kind === "frame" && /(^|\n)event:\s*office\.changed\s*(\n|$)/.test(String(payload.block ?? ""))) {
      pulse(true);
      notifier.refresh();
    }
  });
  slots.accountReset.add(() => {
    if (state.login) officeSignedIn();
    else officeSignedOut();
  });
  onLanguageChange(relabelOffice);
  registerLayer("office-view", elementLayer("office-view", closeOfficeView));
  registerLayer("office-panel", {
    isOpen: (event) => {
      if (!office.panel?.wantsEscape()) return false;
      const inside = event?.target && host()?.contains(event.target);
      const noFocus = !document.activeElement || document.activeElement === document.body;
      return Boolean(inside || (office.lastPressInside && noFocus));
    },
    close: () => office.panel?.handleEscape(),
  });
  byId("office-open-btn")?.addEventListener("click", openOfficeView);
  byId("office-close-btn")?.addEventListener("click", closeOfficeView);
  byId("office-refresh-btn")?.addEventListener("click", () => office.view?.reload());
  byId("vk-tasks-link")?.addEventListener("click", () => {
    if (office.panel) {
      requestOfficeMode("full");
      office.panel.select("assignments");
    } else openOfficeView();
  });
  show(byId("vk-tasks-link"));
}

// For tests of the page: the state of the office parts.
export const officeState = office;
