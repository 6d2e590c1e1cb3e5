// The agent screens against the real core in a private HOME: the empty
// window's onboarding finds the agents of this computer and adds them; the
// agent-settings panel shows an agent's facts, runs its controls, opens its
// logs, keeps its switches (and flips one back when saving fails), forgets
// its history and removes it; the discover dialog scans this computer and a
// server (refusing what is not a host, naming a closed port), marks agents
// already added and adds the ticked ones; the settings scan adds every new
// agent of this computer.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Rig, scaled } from "./rig.mjs";

const rig = new Rig("agent-screens");
let page;
const eva = join(rig.home, ".claude-eva");
const work = join(rig.home, ".claude-work");

const toast = () => page.locator("#toast-inner").innerText();
async function toastSays(text) {
  try {
    await page.waitForFunction((t) => document.querySelector("#toast-inner")?.textContent === t, text, { timeout: scaled(15000) });
  } catch (e) {
    // Say what the window told instead, so that a failure names its cause.
    e.message += `\nthe toast says: «${await page.locator("#toast-inner").textContent().catch(() => "?")}»`;
    e.message += `\nthe log ends:\n${rig.logText().split("\n").slice(-40).join("\n")}`;
    throw e;
  }
}
const confirmOk = () => page.locator("#confirm-ok").click();
const agents = () => rig.readJson("agents.json") ?? [];

before(async () => {
  for (const dir of [eva, work]) mkdirSync(dir, { recursive: true });
  writeFileSync(join(eva, "CLAUDE.md"), "# Личный помощник Евы\n");
  writeFileSync(join(work, "settings.json"), "{}");
  await rig.start();
  page = await rig.page();
  await rig.open(page);
});

after(() => rig.stop());

test("the empty window scans this computer and adds a found agent in one click", async () => {
  await page.waitForSelector("#welcome:not(.hidden)");
  assert.equal(await page.locator("#chat-title").innerText(), "Добро пожаловать");
  assert.equal(await page.locator("#chat-subtitle").innerText(), "Агент не выбран");
  await page.waitForSelector("#onb-found .onb-card");
  assert.equal(await page.locator("#onb-found .onb-line").first().innerText(), "Найдено агентов: 2. Добавьте в один клик:");
  assert.deepEqual(await page.locator("#onb-found .onb-card-name").allInnerTexts(), ["eva", "work"]);
  assert.equal(await page.locator("#onb-add-all").innerText(), "Добавить всех (2)");
  await rig.shot(page, "onboarding");
  // Scanning again by the button ends with what was found.
  await page.locator("#onb-rescan").click();
  await toastSays("Найдено агентов: 2");

  await page.locator('#onb-found [data-onb-add="0"]').click();
  await toastSays("Агент «eva» подключён");
  await page.waitForSelector('.agent-row.selected[data-agent="eva"]');
  const [stored] = agents();
  assert.equal(stored.id, "eva");
  assert.equal(stored.role, "Личный помощник Евы");
  assert.equal(stored.model, "sonnet");
  assert.equal(stored.color, "#6d5ef8");
  assert.equal(stored.status, "offline");
  assert.deepEqual(stored.connector, { kind: "local", configDir: eva });
  assert.deepEqual(page.errors, []);
});

test("the settings panel shows the agent, runs its controls and keeps its switches", async () => {
  mkdirSync(join(rig.dataDir, "history"), { recursive: true });
  rig.writeData("history/eva.json", [
    { role: "user", text: "Привет", ts: "2025-01-02 10:00", attachments: [] },
    { role: "agent", text: "Здравствуйте", ts: "2025-01-02 10:01", attachments: [] },
    { role: "user", text: "Как дела?", ts: "2025-01-02 10:02", attachments: [] },
  ]);
  await page.locator("#hdr-info").click();
  await page.waitForSelector("#detail-panel:not(.hidden) .dp-name");
  assert.equal(await page.locator("#detail-panel .dp-name").innerText(), "eva");
  const facts = await page.locator("#detail-panel .dp-fact").evaluateAll((rows) => rows.map((r) => [...r.children].map((c) => c.textContent.trim()).join(" ")));
  assert.deepEqual(facts, [`Коннектор Local · ${eva}`, "Устройство Это устройство", "Модель Sonnet"]);
  assert.deepEqual(await page.locator("#detail-panel [data-ctl] span:last-child").allInnerTexts(), ["Запустить", "Остановить", "Перезапустить", "Логи", "Открыть папку"]);
  await page.waitForFunction(() => document.querySelector("#dp-mem")?.textContent === "Агент помнит 3 сообщения этого диалога");
  await rig.shot(page, "panel");

  // Start runs the agent's start script; without one the answer says where
  // it was looked for.
  await page.locator('#detail-panel [data-ctl="start"]').click();
  await toastSays(`Стартовый скрипт не найден на этом компьютере. Искал: ~/start-eva.sh, ~/start-eva.sh, ~/start-eva-pty.sh, ${eva}/start.sh, <parent>/start.sh`);
  // Stop asks first; cancelling runs nothing.
  await page.locator('#detail-panel [data-ctl="stop"]').click();
  assert.equal(await page.locator("#confirm-title").innerText(), "Остановить агента?");
  assert.equal(await page.locator("#confirm-text").innerText(), "Сессия «eva» будет завершена. Продолжить?");
  await page.locator("#confirm-cancel").click();
  // The folder goes to the desktop's opener as a file address.
  await page.locator('#detail-panel [data-ctl="open-folder"]').click();
  assert.equal(await rig.waitAsked("opened", (u) => u.startsWith("file://")), `file://${eva}`);

  // Logs: the dialog names the agent and shows the newest log.
  mkdirSync(join(eva, "logs"), { recursive: true });
  writeFileSync(join(eva, "logs", "agent.log"), "строка 1\n<b>строка 2</b>\n");
  await page.locator('#detail-panel [data-ctl="logs"]').click();
  await page.waitForSelector("#logs-modal:not(.hidden) .logs-text");
  assert.equal(await page.locator("#logs-title").innerText(), "Логи — eva");
  assert.equal(await page.locator("#logs-body .logs-text").innerText(), `Лог ${join(eva, "logs", "agent.log")}:\nстрока 1\n<b>строка 2</b>`);
  await rig.shot(page, "logs");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#logs-modal.hidden", { state: "attached" });

  // A switch is stored with the agent.
  const voice = page.locator('#detail-panel [data-setting="voice_replies"]');
  assert.equal(await voice.isChecked(), false);
  assert.equal(await page.locator('#detail-panel [data-setting="notifications"]').isChecked(), true);
  const answered = page.waitForResponse((r) => r.url().endsWith("/__ipc/set_agent_setting"));
  await voice.evaluate((el) => el.click());
  await answered;
  assert.equal(agents().find((a) => a.id === "eva").settings.voice_replies, true);
  // When saving fails (the agent went from the list behind the window's
  // back) the switch returns to where it was.
  const saved = agents();
  rig.writeData("agents.json", []);
  const restart = page.locator('#detail-panel [data-setting="auto_restart"]');
  // The refusal is awaited as an answer first: on a busy machine the call
  // may wait its turn among the page's connections longer than a toast's
  // wait would allow.
  const refused = page.waitForResponse((r) => r.url().endsWith("/__ipc/set_agent_setting"));
  await restart.evaluate((el) => el.click());
  await refused;
  await toastSays("Не удалось сохранить настройку: Агент 'eva' не найден");
  assert.equal(await restart.isChecked(), false);
  rig.writeData("agents.json", saved);
  assert.deepEqual(page.errors, []);
});

test("forgetting empties the history and the chat; removing opens the next agent, then the welcome state", async () => {
  await page.locator('#detail-panel [data-dp="forget"]').click();
  assert.equal(await page.locator("#confirm-title").innerText(), "Забыть переписку с «eva»?");
  await confirmOk();
  await toastSays("Память очищена");
  assert.equal(rig.readData("history/eva.json"), null);
  assert.equal(await page.locator("#dp-mem").innerText(), "Агент помнит 0 сообщений этого диалога");
  await page.waitForSelector("#messages .chat-empty");

  // Add the second agent through the onboarding's list of the discover dialog later;
  // here through the command, as another window would.
  await rig.invoke("add_agent", { agent: { id: "work", name: "work", role: "Claude-агент", model: "sonnet", status: "offline",
    avatarInitial: "W", color: "#10b981", connector: { kind: "local", configDir: work }, unread: 0 } });
  await page.reload();
  await page.waitForSelector('.agent-row[data-agent="work"]');
  await page.locator('.agent-row[data-agent="eva"]').click();
  await page.locator("#hdr-info").click();
  await page.locator('#detail-panel [data-dp="delete"]').click();
  assert.equal(await page.locator("#confirm-title").innerText(), "Удалить агента?");
  assert.equal(await page.locator("#confirm-text").innerText(), "«eva» будет убран из списка приложения. Данные и сессия агента на его машине не тронутся.");
  await confirmOk();
  await toastSays("Агент удалён из списка");
  await page.waitForSelector('.agent-row.selected[data-agent="work"]');
  assert.deepEqual(agents().map((a) => a.id), ["work"]);

  await page.locator('#detail-panel [data-dp="delete"]').click();
  await confirmOk();
  await page.waitForSelector("#welcome:not(.hidden)");
  assert.deepEqual(agents(), []);
  assert.equal(await page.locator("#detail-body .dp-empty").innerText(), "Подключите агента, чтобы здесь появились его статус и управление.");
  await page.locator("#detail-close").click();
  assert.deepEqual(page.errors, []);
});

async function closedPort() {
  const server = createServer();
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const port = server.address().port;
  await new Promise((ok) => server.close(ok));
  return port;
}

test("the discover dialog scans this computer and a server, and adds the ticked agents", async () => {
  await page.locator("#sb-discover").click();
  await page.waitForSelector("#discover-modal:not(.hidden)");
  assert.equal(await page.locator("#discover-segments .active").innerText(), "Это устройство");
  assert.equal(await page.locator("#discover-result .disc-hint span:last-child").innerText(), "Нажмите «Сканировать» — найдём Claude-агентов и подключим их в один клик.");
  await page.locator("#discover-scan").click();
  await page.waitForSelector("#discover-result .disc-row");
  assert.deepEqual(await page.locator("#discover-result .disc-name").allInnerTexts(), ["eva", "work"]);
  assert.ok(await page.locator("#discover-actions").isVisible());
  await page.locator("#discover-add").click();
  await toastSays("Отметьте хотя бы одного агента");
  await page.locator('#discover-result [data-disc-i="1"]').check();
  await page.locator("#discover-add").click();
  await toastSays("Добавлено агентов: 1");
  await page.waitForSelector("#discover-modal.hidden", { state: "attached" });
  await page.waitForSelector('.agent-row.selected[data-agent="work"]');
  const added = agents().find((a) => a.id === "work");
  assert.equal(added.role, "Агент");
  assert.equal(added.status, "offline");

  // A second scan marks the agent added in between.
  await page.locator("#sb-discover").click();
  await page.locator("#discover-scan").click();
  await page.waitForSelector("#discover-result .disc-row.added");
  assert.equal(await page.locator("#discover-result .disc-row.added .disc-tag").innerText(), "уже добавлен");
  assert.equal(await page.locator('#discover-result [data-disc-i="1"]').isDisabled(), true);
  await rig.shot(page, "discover-local");

  // A server: no host, or a host that reads as an option, never reaches the native side.
  await page.locator('#discover-segments [data-disc="ssh"]').click();
  assert.ok(await page.locator("#discover-ssh-fields").isVisible());
  let scans = 0;
  await page.route("**/__ipc/discover_agents", (route) => {
    scans++;
    route.continue();
  });
  for (const host of ["", "-oProxyCommand=touch x", "two words"]) {
    await page.locator("#disc-host").fill(host);
    await page.locator("#discover-scan").click();
    assert.equal(await page.locator("#discover-result .disc-error").innerText(), "Укажите host для SSH-сканирования.");
  }
  await page.locator("#disc-host").fill("127.0.0.1");
  await page.locator("#disc-user").fill("-l root");
  await page.locator("#discover-scan").click();
  assert.equal(await page.locator("#discover-result .disc-error").innerText(), "Укажите host для SSH-сканирования.");
  assert.equal(scans, 0);
  // A closed port: the error says so.
  await page.locator("#disc-user").fill("");
  const port = await closedPort();
  await page.locator("#disc-port").fill(String(port));
  await page.locator("#discover-scan").click();
  await page.waitForSelector("#discover-result .disc-error", { timeout: scaled(40000) });
  const error = await page.locator("#discover-result .disc-error").innerText();
  assert.equal(error, `Не удалось подключиться к 127.0.0.1 по SSH: соединение отклонено — SSH-порт закрыт`);
  await rig.shot(page, "discover-closed-port");
  await page.locator("#discover-close").click();
  assert.deepEqual(page.errors, []);
});

test("the settings scan adds every new agent of this computer, then says none are new", async () => {
  await page.locator("#settings-btn").evaluate((b) => b.click());
  await page.locator("#settings-scan-local").click();
  await page.waitForFunction(() => !document.querySelector("#settings-scan-status").classList.contains("hidden"));
  assert.equal(await page.locator("#settings-scan-status").innerText(), "✓ Найдено и подключено агентов: 1");
  assert.equal(await page.locator("#settings-scan-label").innerText(), "Сканировать этот компьютер");
  const evaAgain = agents().find((a) => a.id === "eva");
  assert.equal(evaAgain.status, "online");
  assert.equal(evaAgain.role, "Личный помощник Евы");
  await page.locator("#settings-scan-local").click();
  await page.waitForFunction(() => document.querySelector("#settings-scan-status").textContent.startsWith("Новых"));
  assert.equal(await page.locator("#settings-scan-status").innerText(), "Новых агентов не найдено (все уже подключены).");
  assert.deepEqual(page.errors, []);
});

test("an agent added here is pinned whatever its id, and stays pinned after a reload", async () => {
  // The connect dialog names agents after their (Cyrillic) names.
  await rig.invoke("add_agent", { agent: { id: "ева-петрова-a1b2", name: "Ева Петрова", role: "Агент", model: "sonnet", status: "online",
    avatarInitial: "Е", color: "#6d5ef8", connector: { kind: "local", configDir: eva }, unread: 0 } });
  await page.reload();
  const row = page.locator('.agent-row[data-agent="ева-петрова-a1b2"]');
  await row.click({ button: "right" });
  await page.locator("#ctx-menu .ctx-item", { hasText: "Закрепить наверху" }).click();
  await page.waitForSelector('.group .pin-mark');
  assert.equal(await page.locator(".group-title").first().textContent(), "Закреплённые");
  await page.reload();
  await page.waitForSelector('.agent-row[data-agent="ева-петрова-a1b2"] .pin-mark');
  assert.deepEqual(page.errors, []);
});
