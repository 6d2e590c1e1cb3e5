import { app, clipboard, currentWindow, invoke, listen, transportKind } from "./shared/ipc.js";

const byId = (id) => document.getElementById(id);

function logEvent(name, payload) {
  const box = byId("events");
  const line = `${new Date().toLocaleTimeString()}  ${name}  ${JSON.stringify(payload)}`;
  box.textContent = (line + "\n" + box.textContent).slice(0, 8000);
}

for (const name of ["pill-toggle", "pill-turn", "yandex-oauth-return", "chat-done", "selftest-ack"])
  listen(name, (e) => logEvent(name, e.payload));

currentWindow.onDragDropEvent((d) => {
  if (d.type === "drop") logEvent("drop", d.paths);
});

byId("transport").textContent = transportKind === "desktop" ? "окно приложения" : "тестовый сервер";

app.version().then((v) => (byId("version").textContent = v)).catch((e) => (byId("version").textContent = String(e)));
let cspEnforced = false;
try {
  (0, eval)("1");
} catch {
  cspEnforced = true;
}
byId("csp").textContent = cspEnforced ? "действует" : "НЕ действует";

invoke("pill_hotkey_status")
  .then((s) => {
    byId("hotkey").textContent = s.registered ? s.hotkey : `${s.hotkey || "—"}: ${s.error || "не зарегистрирована"}`;
  })
  .catch((e) => (byId("hotkey").textContent = String(e)));

byId("notify").addEventListener("click", () =>
  invoke("notify_native", { title: "NOVRA Raveve", body: "Проверка уведомлений" }).catch((e) => logEvent("error", e)));
byId("ping").addEventListener("click", () =>
  invoke("plugin:event|emit_to", { target: "main", event: "selftest", payload: { ping: Date.now() } }).catch((e) =>
    logEvent("error", e)));
byId("copy").addEventListener("click", () =>
  clipboard.writeText(byId("version").textContent).catch((e) => logEvent("error", e)));
