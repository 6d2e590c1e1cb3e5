// Crash reports: uncaught errors are queued in local storage and sent to
// the bridge at most once a day (and at once when one happens).
import { invoke } from "../shared/ipc.js";
import { storage } from "./storage.js";

const QUEUE = "novra.reports.queue";
const MAX = 100;
const DAY_MS = 24 * 3600 * 1000;

export const reportsEnabled = (store = storage) => store.get("novra.reports.enabled") !== "0";

export function platformOf(ua) {
  const u = String(ua ?? "");
  if (/Android/i.test(u)) return "Android";
  if (/iPhone|iPad|iPod/i.test(u)) return "iOS";
  if (/Windows/i.test(u)) return "Windows";
  if (/Mac OS X|Macintosh/i.test(u)) return "macOS";
  return "unknown";
}

// Long runs of Cyrillic prose may be what the user wrote; they stay on the device.
const PROSE = /[А-Яа-яЁё][А-Яа-яЁё\s,.!?—-]{40,}/;
export function scrub(text, limit) {
  const cut = String(text ?? "").slice(0, limit);
  return PROSE.test(cut) ? "[вырезано на устройстве]" : cut;
}

export function deviceId(store = storage) {
  let id = store.get("novra.reports.deviceId");
  if (!id) {
    id = Math.random().toString(36).slice(2, 12) + Date.now().toString(36);
    store.set("novra.reports.deviceId", id);
  }
  return id;
}

export function makeReport({ error, kind = "crash", type, file, line, appVersion, ua, now = new Date(), store = storage }) {
  return {
    platform: platformOf(ua),
    appVersion: appVersion ?? "unknown",
    osVersion: String(ua ?? "").slice(0, 120),
    kind,
    errorType: String(type || error?.name || "Error").slice(0, 120),
    where: `${String(file ?? "").split(/[\\/]/).pop().split("?")[0]}:${line ?? 0}`,
    message: scrub(error?.message ?? error ?? "", 300),
    stack: scrub(error?.stack ?? "", 1200),
    occurredAt: now.toISOString(),
    deviceId: deviceId(store),
  };
}

export function queueReport(report, store = storage) {
  const q = store.getJson(QUEUE, []);
  const list = Array.isArray(q) ? q : [];
  list.push(report);
  const kept = list.slice(-MAX);
  store.setJson(QUEUE, kept);
  return kept;
}

let info = { version: "unknown", platform: "unknown" };
let installed = false;
let sending = null;

export function sendReports(call = invoke, store = storage) {
  if (sending) return sending;
  const q = store.getJson(QUEUE, []);
  if (!Array.isArray(q) || !q.length) return Promise.resolve(false);
  sending = call("bridge_send_error_reports", { reports: q })
    .then(() => {
      // Reports queued while this send was in flight stay for the next one.
      const now = store.getJson(QUEUE, []);
      store.setJson(QUEUE, Array.isArray(now) ? now.slice(q.length) : []);
      store.set("novra.reports.lastSent", String(Date.now()));
      return true;
    }, () => false)
    .finally(() => {
      sending = null;
    });
  return sending;
}

export function errorReport(kind, type, details = {}) {
  if (!reportsEnabled()) return;
  queueReport(makeReport({ ...details, kind, type, appVersion: info.version, ua: navigator.userAgent }));
  sendReports();
}

export function startErrorReports(version, platform) {
  info = { version: version || "unknown", platform };
  if (!reportsEnabled()) return;
  if (!installed) {
    installed = true;
    window.addEventListener("error", (e) => {
      if (!reportsEnabled()) return;
      errorReport("crash", e.error?.name || "Error", { error: e.error ?? e.message, file: e.filename, line: e.lineno });
    });
    window.addEventListener("unhandledrejection", (e) => {
      if (!reportsEnabled()) return;
      const r = e.reason;
      errorReport("crash", r?.name || "UnhandledRejection", { error: r, file: "", line: 0 });
    });
  }
  const last = Number(storage.get("novra.reports.lastSent") || 0);
  if (Date.now() - last > DAY_MS) sendReports();
}

export function setReportsEnabled(on) {
  storage.set("novra.reports.enabled", on ? "1" : "0");
  if (!on) storage.remove(QUEUE);
}
