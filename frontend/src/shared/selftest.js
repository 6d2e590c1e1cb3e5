// A page's check of its own wiring, sent to itself as the event "selftest":
// the policy is enforced (eval is refused), the hashed inline script ran,
// a command answered, and the event channel delivers. The acknowledgement
// "selftest-ack" goes back out so the shell's tests can see the round trip.
import { app, emit, emitTo, listen, transportKind, windowLabel } from "./ipc.js";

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
    inlineScriptRan: Boolean(document.documentElement.dataset.theme) || windowLabel === "pill",
    version: null,
  };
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
  return report;
}
