// The self-update flow of the main window: the quiet check a little after
// start, the check from the settings, the banner at the bottom with its
// states (offer, downloading, installing, error), the installation and the
// restart. The updater and the restart are loaded on first use.
import "../styles/update.css";
import { byId, hide, show } from "../ui/dom.js";
import { errorText } from "../ui/errors.js";
import { onLanguageChange, tr } from "../ui/i18n.js";
import { storage } from "../ui/storage.js";
import { bannerStates, progressTracker, quietOfferWanted } from "./update-rules.js";

const SKIPPED = "novra.update.skipped";
const QUIET_CHECK_DELAY_MS = 8000;

let kept = null; // the offer shown last
let installing = false;
// What the banner and the settings' status line say, drawn again in the
// other language after a switch: the banner's state as a function of the
// texts, and the status line's key.
let bannerNow = null;
let statusKey = "";

function showState(state) {
  bannerNow = state;
  showUpdateBanner(state(tr));
}

// Nothing, or the offer of a newer version whose install(onPercent) runs
// the download and installation and reports percentages (null: unknown).
export async function findUpdate() {
  const { check } = await import("../shared/updater.js");
  const found = await check();
  if (!found) return null;
  return {
    version: String(found.version),
    notes: found.body ?? "",
    install(onPercent) {
      const track = progressTracker();
      return found.downloadAndInstall((ev) => {
        const percent = track(ev);
        if (percent !== undefined) onPercent(percent);
      });
    },
  };
}

export function showUpdateBanner({ text, hint, percent, action, closable = false, multiline = false }) {
  const banner = byId("update-pill");
  if (!banner) return;
  const line = byId("update-pill-text");
  line.textContent = text;
  line.title = hint || text;
  line.classList.toggle("multiline", Boolean(multiline));
  const progress = byId("update-pill-progress");
  if (percent === undefined) {
    hide(progress);
  } else {
    show(progress);
    const known = typeof percent === "number";
    byId("update-pill-bar").style.width = known ? `${percent}%` : "100%";
    byId("update-pill-bar").classList.toggle("unknown", !known);
    byId("update-pill-percent").textContent = known ? `${percent} %` : "";
  }
  const button = byId("update-pill-action");
  if (action) {
    button.textContent = action;
    show(button);
  } else {
    hide(button);
  }
  const close = byId("update-pill-close");
  close.title = tr("update.later");
  close.setAttribute("aria-label", tr("update.later"));
  if (closable) show(close);
  else hide(close);
  show(banner, true);
}

export function offerUpdate(offer) {
  if (installing) return;
  kept = offer;
  showState((t) => bannerStates.offer(t, offer));
}

export async function installUpdate() {
  if (!kept || installing) return;
  installing = true;
  try {
    showState((t) => bannerStates.downloading(t, 0));
    await kept.install((percent) => showState((t) => bannerStates.downloading(t, percent)));
    showState((t) => bannerStates.installing(t));
    const { relaunch } = await import("../shared/restart.js");
    await relaunch();
  } catch (e) {
    const err = errorText(e);
    showState((t) => bannerStates.error(t, err));
  } finally {
    installing = false;
  }
}

export async function checkUpdatesQuietly() {
  try {
    const found = await findUpdate();
    if (quietOfferWanted(found, storage.get(SKIPPED))) offerUpdate(found);
  } catch {
    // No network, no manifest, no updater: nothing to say at start.
  }
}

export async function checkUpdatesFromSettings() {
  const status = byId("settings-update-status");
  const say = (key) => {
    if (!status) return;
    statusKey = key;
    status.textContent = tr(key);
    show(status);
  };
  say("update.checking");
  let found;
  try {
    found = await findUpdate();
  } catch {
    say("update.failed");
    return;
  }
  if (!found) {
    say("update.none");
    return;
  }
  hide(status);
  offerUpdate(found);
}

function dismiss() {
  if (kept) storage.set(SKIPPED, kept.version);
  hide(byId("update-pill"));
}

export function wireUpdate({ quietDelayMs = QUIET_CHECK_DELAY_MS } = {}) {
  byId("update-pill-action")?.addEventListener("click", installUpdate);
  byId("update-pill-close")?.addEventListener("click", dismiss);
  byId("settings-check-update")?.addEventListener("click", checkUpdatesFromSettings);
  onLanguageChange(() => {
    const status = byId("settings-update-status");
    if (status && statusKey) status.textContent = tr(statusKey);
    const banner = byId("update-pill");
    if (bannerNow && banner && !banner.classList.contains("hidden")) showUpdateBanner(bannerNow(tr));
  });
  setTimeout(checkUpdatesQuietly, quietDelayMs);
}
