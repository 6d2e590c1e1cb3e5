// The employees view against the real core and the scripted bridge: only
// the owner gets the entry (a 403 hides it and the view refuses), failures
// of the bridge are told, what the employee sees is drawn from the list,
// an empty choice of agents sends nothing, mismatched passwords are caught,
// what is typed survives a refresh, and the row actions reach the bridge.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startFakeBridge } from "./fake-bridge.mjs";
import { Rig } from "./rig.mjs";

const rig = new Rig("employees");
let bridge;

before(async () => {
  bridge = await startFakeBridge();
  rig.writeData("session.json", bridge.session());
  rig.writeData("agents.json", []);
  await rig.start();
});

after(async () => {
  await rig.stop();
  await bridge?.stop();
});

const waitToast = (page, want) =>
  page.waitForFunction((t) => document.querySelector("#toast-inner")?.innerText === t, want);

test("a user the bridge refuses never gets the entry, and the view refuses to open", async () => {
  bridge.employees.mode = "denied";
  const page = await rig.page();
  await rig.open(page);
  await page.waitForSelector('.agent-row[data-agent="lawyer"]');
  // The check ran once the bridge was asked; the answer keeps the entry hidden.
  while (bridge.seen("GET", "/api/employees").length === 0) await new Promise((ok) => setTimeout(ok, 50));
  assert.ok(await page.locator("#employees-open-btn.hidden").count());
  await page.evaluate(() => document.getElementById("employees-open-btn").click());
  await waitToast(page, "Раздел доступен только владельцу компании");
  assert.ok(await page.locator("#employees-view.hidden").count());
  await page.context().close();
});

test("the owner sees the list as the bridge gives it, and failures of the bridge are told at the top", async () => {
  bridge.employees.mode = "owner";
  bridge.employees.list.splice(0, Infinity,
    { login: "anna", agents: [], allAgents: true },
    { login: "boris", agents: [] },
    { login: "vera", agents: [], allAgents: false, disabled: true },
    { login: "gleb", agents: ["lawyer", "ghost"], allAgents: false },
    { login: "  ", agents: [] }, "junk");
  const page = await rig.page();
  await rig.open(page);
  await page.waitForSelector("#employees-open-btn:not(.hidden)");
  await page.locator("#employees-open-btn").click();
  await page.waitForSelector('#employees-body [data-login="gleb"]');
  const sees = await page.locator("#employees-body .emp-row").evaluateAll((rows) =>
    rows.map((r) => [r.dataset.login, r.querySelector(".emp-sees").textContent, r.querySelectorAll("[data-act]").length]));
  assert.deepEqual(sees, [
    ["anna", "Все агенты", 0],
    ["boris", "Все агенты", 4],
    ["vera", "Не видит ни одного агента", 4],
    ["gleb", "Ольга, ghost", 4],
  ]);
  assert.match(await page.locator('[data-login="anna"]').textContent(), /это вы/);
  assert.match(await page.locator('[data-login="vera"]').textContent(), /отключён/);
  await rig.shot(page, "list");

  bridge.employees.mode = "error";
  await page.locator("#employees-refresh-btn").click();
  await page.waitForSelector(".emp-failure");
  assert.equal(await page.locator(".emp-failure").innerText(), "Хранилище сотрудников недоступно");
  bridge.employees.mode = "hang";
  await page.locator("#employees-refresh-btn").click();
  await page.waitForFunction(() => document.querySelector(".emp-failure")?.innerText === "Мост не ответил — изменения не сохранены, попробуйте ещё раз");
  // The list stays as last known; the entry stays.
  assert.ok(await page.locator('#employees-body [data-login="gleb"]').count());
  bridge.employees.mode = "owner";
  await page.locator("#employees-refresh-btn").click();
  await page.waitForFunction(() => !document.querySelector(".emp-failure"));
  // A change made on another device reaches the open view through the
  // workspace stream.
  bridge.employees.list.push({ login: "zoya", agents: [] });
  while (!bridge.listeners("@workspace")) await new Promise((ok) => setTimeout(ok, 50));
  bridge.push("@workspace", "employees.changed", {});
  await page.waitForSelector('#employees-body [data-login="zoya"]');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

// The view opens once the bridge has said who may manage employees, which
// can come before the account's agents: the picker waits for them.
const openWithAgents = async (page) => {
  await page.waitForSelector('.agent-row[data-agent="lawyer"]');
  await page.waitForSelector("#employees-open-btn:not(.hidden)");
  await page.locator("#employees-open-btn").click();
  await page.waitForSelector('[data-picker="new"] input[value="lawyer"]', { state: "attached" });
};

test("an agent the account gains while the form is open is offered at once, and what was typed stays", async () => {
  bridge.employees.mode = "owner";
  bridge.employees.list.splice(0, Infinity, { login: "anna", agents: [], allAgents: true });
  const before = bridge.agentList();
  const page = await rig.page();
  await rig.open(page);
  await openWithAgents(page);
  await page.locator("#emp-new-login").fill("dina");
  await page.locator('[data-picker="new"] input[value="lawyer"]').check();
  try {
    bridge.setAgents([...before, { id: "courier", name: "Курьер", role: "Доставка", model: "claude-haiku-4-5", status: "online" }]);
    // The open chat's live stream tells the window that the list changed.
    while (bridge.listeners("lawyer") === 0) await new Promise((ok) => setTimeout(ok, 50));
    bridge.push("lawyer", "agents", {});
    await page.waitForSelector('[data-picker="new"] input[value="courier"]', { state: "attached" });
    assert.equal(await page.locator("#emp-new-login").inputValue(), "dina");
    assert.equal(await page.locator('[data-picker="new"] input[value="lawyer"]').isChecked(), true);
  } finally {
    bridge.setAgents(before);
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("creating: nothing ticked or mismatched passwords send nothing; typed text survives a refresh; the bridge's refusal is shown", async () => {
  bridge.employees.mode = "owner";
  bridge.employees.list.splice(0, Infinity, { login: "anna", agents: [], allAgents: true });
  const page = await rig.page();
  await rig.open(page);
  await openWithAgents(page);
  const calls = () => bridge.employees.calls.filter((c) => c.method !== "GET").length;

  await page.locator("#emp-new-login").fill("dina");
  await page.locator("#emp-new-password").fill("длинный-пароль-1");
  await page.locator("#emp-new-password2").fill("длинный-пароль-2");
  assert.ok(await page.locator('[data-pair="new"] .emp-mismatch:not(.hidden)').count());
  await page.locator("#emp-create").click();
  await waitToast(page, "Пароли не совпадают — проверьте оба поля");
  await page.locator("#emp-new-password2").fill("длинный-пароль-1");
  assert.ok(await page.locator('[data-pair="new"] .emp-mismatch.hidden').count());
  // "Only the selected ones" with nothing ticked.
  assert.equal(await page.locator('[data-picker="new"] input[value="chosen"]').isChecked(), true);
  await page.locator("#emp-create").click();
  await waitToast(page, "Отметьте хотя бы одного агента — иначе сохранять нечего");
  assert.equal(calls(), 0);

  // A refresh while typing keeps the text and the choice.
  await page.locator('[data-picker="new"] input[value="lawyer"]').check();
  await page.locator("#employees-refresh-btn").click();
  await page.waitForSelector("#emp-new-login");
  assert.equal(await page.locator("#emp-new-login").inputValue(), "dina");
  assert.equal(await page.locator("#emp-new-password").inputValue(), "длинный-пароль-1");
  assert.equal(await page.locator('[data-picker="new"] input[value="lawyer"]').isChecked(), true);

  // The eye shows the password.
  await page.locator('[data-pair="new"] [data-act="reveal"]').first().click();
  assert.equal(await page.locator("#emp-new-password").getAttribute("type"), "text");

  await page.locator("#emp-create").click();
  await waitToast(page, "Сотрудник «dina» заведён. Передайте ему логин и пароль — войти он сможет сразу.");
  const made = bridge.employees.calls.find((c) => c.method === "POST");
  assert.deepEqual(made.body, { agents: ["lawyer"], allAgents: false, login: "dina", password: "длинный-пароль-1" });
  await page.waitForSelector('#employees-body [data-login="dina"]');
  assert.equal(await page.locator("#emp-new-login").inputValue(), "");
  assert.equal(await page.locator('[data-login="dina"] .emp-sees').textContent(), "Ольга");

  // The same login again: the bridge refuses and the form keeps its values.
  await page.locator("#emp-new-login").fill("dina");
  await page.locator("#emp-new-password").fill("x");
  await page.locator("#emp-new-password2").fill("x");
  await page.locator('[data-picker="new"] input[value="all"]').check();
  await page.locator("#emp-create").click();
  await waitToast(page, "Логин уже занят");
  assert.equal(await page.locator(".emp-failure").innerText(), "Логин уже занят");
  assert.equal(await page.locator("#emp-new-login").inputValue(), "dina");

  // Closing with typed text asks first.
  await page.locator("#employees-close-btn").click();
  await page.waitForSelector("#confirm-modal:not(.hidden)");
  assert.match(await page.locator("#confirm-modal").innerText(), /Закрыть и потерять набранное\?/);
  await page.locator("#confirm-ok").click();
  await page.waitForSelector("#employees-view.hidden", { state: "attached" });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("row actions: agents, password, disable and delete reach the bridge", async () => {
  bridge.employees.mode = "owner";
  bridge.employees.list.splice(0, Infinity, { login: "anna", agents: [], allAgents: true }, { login: "boris", agents: ["sales"], allAgents: false });
  bridge.employees.calls.length = 0;
  const page = await rig.page();
  await rig.open(page);
  await page.waitForSelector("#employees-open-btn:not(.hidden)");
  await page.locator("#employees-open-btn").click();
  const row = page.locator('#employees-body [data-login="boris"]');
  await row.locator('[data-act="agents"]').click();
  assert.equal(await row.locator('input[value="sales"]').isChecked(), true);
  await row.locator('input[value="sales"]').uncheck();
  await row.locator('[data-act="save-agents"]').click();
  await waitToast(page, "Отметьте хотя бы одного агента — иначе сохранять нечего");
  await row.locator('input[value="all"]').check();
  await row.locator('[data-act="save-agents"]').click();
  await page.waitForFunction(() => document.querySelector('[data-login="boris"] .emp-sees')?.textContent === "Все агенты");

  await row.locator('[data-act="password"]').click();
  const fields = row.locator(".emp-editor input");
  await fields.nth(0).fill("новый-пароль-12");
  await fields.nth(1).fill("новый-пароль-13");
  await row.locator('[data-act="save-password"]').click();
  await waitToast(page, "Пароли не совпадают — проверьте оба поля");
  await fields.nth(1).fill("новый-пароль-12");
  await row.locator('[data-act="save-password"]').click();
  await page.waitForFunction(() => !document.querySelector('[data-login="boris"] .emp-editor'));

  await row.locator('[data-act="toggle"]').click();
  await page.waitForFunction(() => /отключён/.test(document.querySelector('[data-login="boris"]')?.textContent ?? ""));
  // The rows skip their rendering while off screen, where innerText reads
  // nothing: the label is read from the markup.
  assert.equal((await row.locator('[data-act="toggle"]').textContent()).trim(), "Включить");

  await row.locator('[data-act="delete"]').click();
  await page.waitForSelector("#confirm-modal:not(.hidden)");
  assert.match(await page.locator("#confirm-modal").innerText(), /Удалить сотрудника «boris» насовсем\?/);
  await page.locator("#confirm-ok").click();
  await waitToast(page, "Сотрудник «boris» удалён. Логин свободен, переписки с агентами остались у компании.");
  await page.waitForFunction(() => !document.querySelector('#employees-body [data-login="boris"]'));
  const changes = bridge.employees.calls.filter((c) => c.method !== "GET").map((c) => [c.method, c.what, c.body]);
  assert.deepEqual(changes, [
    ["PUT", "agents", { agents: [], allAgents: true }],
    ["PUT", "password", { password: "новый-пароль-12" }],
    ["PUT", "disabled", { disabled: true }],
    ["DELETE", null, {}],
  ]);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
