// A page's check of its own wiring, run only when the page was opened with
// "?novra-selftest" (the shell's tests do that): the policy is enforced
// (eval is refused), the hashed inline script ran, a command answered, and
// the event channel delivers. The report goes to the page itself as the
// event "selftest"; its acknowledgement "selftest-ack" goes back out so the
// tests see the round trip. The main window also raises one notification.
import { app, emit, emitTo, invoke, listen, transportKind, windowLabel } from "./ipc.js";

export async function runSelfTest(show = () => {}) {
  let cspEnforced = false;
  try {
    (0, eval)("1");
  } catch {
    cspEnforced = true;
  }
  const report = {
    window: windowLabel,
    transport: transportKind,
    cspEnforced,
    // Pages with an inline script mark the root element from it.
    inlineScriptRan: document.querySelector("script:not([src])") ? Boolean(document.documentElement.dataset.theme) : null,
    version: null,
    // What this window found in local storage, then its own mark: the
    // windows share one storage that survives restarts.
    storageBefore: null,
  };
  try {
    report.storageBefore = localStorage.getItem("novra.selftest");
    localStorage.setItem("novra.selftest", `${windowLabel}:${Date.now()}`);
  } catch (e) {
    report.storageError = String(e);
  }
  listen("selftest", (e) => {
    show(e.payload);
    emit("selftest-ack", e.payload).catch(() => {});
  });
  try {
    report.version = await app.version();
  } catch (e) {
    report.versionError = String(e);
  }
  show(report);
  await emitTo(windowLabel, "selftest", report).catch(() => {});
  if (windowLabel === "main") {
    await invoke("pill_hotkey_status").catch(() => {});
    // Raw bytes with their header travel as such (large uploads).
    await invoke("save_file_raw", {}, new TextEncoder().encode("selftest"), { "x-file-name": "selftest.txt" }).catch(() => {});
    await invoke("notify_native", { title: "NOVRA Raveve", body: "Проверка уведомлений" }).catch(() => {});
  }
  return report;
}
