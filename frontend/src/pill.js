import { currentWindow, invoke, listen } from "./shared/ipc.js";

const status = document.getElementById("status");
let presses = 0;

listen("pill-toggle", () => {
  presses += 1;
  status.textContent = presses % 2 ? "Слушаю… (нажмите ещё раз, чтобы закончить)" : "Готово";
});

document.getElementById("hide").addEventListener("click", () => invoke("pill_hide").catch(() => {}));
document.getElementById("pill").addEventListener("mousedown", (e) => {
  if (e.button === 0 && e.target.id !== "hide") currentWindow.startDragging().catch(() => {});
});

