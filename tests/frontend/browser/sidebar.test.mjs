// The main window with the agents of agents.json: rows, statuses, opening,
// search, folders and hiding kept in prefs.json, model change saved into
// agents.json, language switch.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Rig } from "./rig.mjs";

const rig = new Rig("sidebar");
let page;

const agents = () => [
  { id: "demo", name: "Демо-агент", role: "Показывает, как всё устроено", model: "haiku", status: "offline",
    avatarInitial: "Д", color: "#B9C8D8", connector: { kind: "mock" } },
  { id: "anna", name: "Анна", role: "Юрист", model: "claude-sonnet-4-5", status: "online", avatarInitial: "А",
    color: "#6d5ef8", connector: { kind: "local", configDir: join(rig.home, "claude-anna") },
    subagents: [{ id: "check", name: "Проверка договоров", description: "Ищет риски" }] },
  { id: "boris", name: "Борис", role: "Бухгалтер", model: "claude-opus-4-1", status: "offline", avatarInitial: "Б",
    color: "#10b981", connector: { kind: "local" } },
];

before(async () => {
  rig.writeData("agents.json", agents());
  await rig.start();
  // Written just now, so the row shows today's time even just after midnight.
  page = await rig.page({ storage: { "novra.recent": JSON.stringify({ boris: { ts: String(Math.floor(Date.now() / 1000)), text: "Вы: Сверь акты за ноябрь" } }) } });
  await rig.open(page);
  await page.waitForSelector('.agent-row[data-agent="boris"]');
});

after(() => rig.stop());

const row = (id) => page.locator(`.agent-row[data-agent="${id}"]`);

test("rows come from agents.json, newest conversation first, with statuses", async () => {
  const order = await page.locator(".agent-row").evaluateAll((rows) => rows.map((r) => r.dataset.agent));
  assert.deepEqual(order, ["boris", "demo", "anna"]);
  assert.match(await row("boris").locator(".row-sub").textContent(), /^Вы: Сверь акты за ноябрь · \d\d:\d\d$/);
  assert.equal(await row("anna").locator(".row-sub").textContent(), "Юрист");
  // Statuses arrive one by one from agent_status.
  // An agent of this computer whose assistant does not run is stopped.
  await page.waitForFunction(() => document.querySelector('.agent-row[data-agent="anna"] .dot')?.title === "остановлен");
  await page.waitForFunction(() => document.querySelector('.agent-row[data-agent="boris"] .dot.dot-error'));
  assert.equal(await row("demo").locator(".dot").getAttribute("title"), "активен");
  assert.ok(await row("demo").locator(".dot.dot-online").count());
  assert.equal(await row("anna").locator(".dot").getAttribute("title"), "остановлен");
  assert.equal(await row("boris").locator(".dot").getAttribute("title"), "ошибка");
  assert.equal(await row("anna").locator(".sub-toggle").getAttribute("title"), "Помощники агента (1)");
  assert.deepEqual(page.errors, []);
});

test("the first agent that is not a demo opens with its header", async () => {
  await page.waitForSelector('.agent-row.selected[data-agent="anna"]');
  assert.equal(await page.locator("#chat-title").innerText(), "Анна — Юрист");
  assert.match(await page.locator("#chat-subtitle").innerText(), /· Sonnet 4\.5$/);
  assert.equal(await page.locator("#hdr-model").innerText(), "Sonnet 4.5");
  assert.equal(await page.locator("#composer").getAttribute("placeholder"), "Написать Анна...");
  await rig.shot(page, "main");
});

test("a sub-agent opens with its own header and a way back", async () => {
  await row("anna").locator(".sub-toggle").click();
  await page.locator('.sub-row[data-agent="anna/check"]').click();
  assert.match(await page.locator("#chat-title").innerText(), /Проверка договоров — помощник Анна/);
  assert.equal(await page.locator("#composer").getAttribute("placeholder"), "Написать Проверка договоров...");
  await page.locator("#chat-title [data-back-to-agent]").first().click();
  await page.waitForSelector('.agent-row.selected[data-agent="anna"]');
});

test("each chat keeps its own draft in the composer", async () => {
  const input = page.locator("#composer");
  const drafts = async () => JSON.parse(await page.evaluate(() => localStorage.getItem("novra.composer.drafts:local")) ?? "{}");
  await input.fill("Черновик для Анны");
  await row("demo").click();
  await page.waitForSelector('.agent-row.selected[data-agent="demo"]');
  assert.equal(await input.inputValue(), "");
  await input.fill("Демо\nчерновик");
  await row("anna").click();
  await page.waitForSelector('.agent-row.selected[data-agent="anna"]');
  assert.equal(await input.inputValue(), "Черновик для Анны");
  assert.deepEqual(await drafts(), { anna: "Черновик для Анны", demo: "Демо\nчерновик" });
  // A draft emptied down to blanks is removed.
  await input.fill("  ");
  await row("demo").click();
  await page.waitForSelector('.agent-row.selected[data-agent="demo"]');
  assert.equal(await input.inputValue(), "Демо\nчерновик");
  await input.fill("");
  assert.deepEqual(await drafts(), {});
  await row("anna").click();
  await page.waitForSelector('.agent-row.selected[data-agent="anna"]');
  assert.equal(await input.inputValue(), "");
  assert.deepEqual(page.errors, []);
});

test("search filters by name or role; nothing found says so", async () => {
  await page.keyboard.press("Control+K");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "agent-search");
  await page.keyboard.type("бухг");
  assert.deepEqual(await page.locator(".agent-row").evaluateAll((r) => r.map((x) => x.dataset.agent)), ["boris"]);
  await page.fill("#agent-search", "никого");
  assert.equal(await page.locator("#agent-list").innerText(), "search_off\nНичего не найдено");
  await page.fill("#agent-search", "");
  assert.equal(await page.locator(".agent-row").count(), 3);
});

test("folders and hiding are kept in prefs.json for this computer", async () => {
  await row("boris").click({ button: "right" });
  await page.waitForSelector("#ctx-menu");
  await page.waitForTimeout(200); // let the menu finish fading in
  await rig.shot(page, "context-menu");
  await page.locator("#ctx-menu .ctx-item", { hasText: "В папку…" }).click();
  await page.locator("#ctx-menu .ctx-item", { hasText: "Новая папка…" }).click();
  await page.waitForSelector("#prompt-modal input");
  await page.keyboard.type("Финансы");
  await page.keyboard.press("Enter");
  await page.waitForSelector('.group-head[data-folder] >> text=Финансы');
  await waitForPrefs((p) => p.thisComputer?.folders?.[0]?.name === "Финансы");
  let prefs = rig.readJson("prefs.json");
  assert.equal(prefs.thisComputer.owner, "this-computer");
  assert.equal(prefs.thisComputer.v, 1);
  assert.match(prefs.thisComputer.folders[0].id, /^f_[a-z0-9]{8}$/);
  assert.deepEqual(prefs.thisComputer.folders[0].agentIds, ["boris"]);

  await row("demo").click({ button: "right" });
  await page.locator("#ctx-menu .ctx-item.danger", { hasText: "Скрыть" }).click();
  await waitForPrefs((p) => p.thisComputer?.hidden?.includes("demo"));
  assert.equal(await row("demo").count(), 0);
  await page.locator("[data-hidden-head]").click();
  await page.waitForSelector('.hidden-group .agent-row[data-agent="demo"]');
  await rig.shot(page, "folders-hidden");
  // Escape closes an open context menu first.
  await row("demo").click({ button: "right" });
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#ctx-menu").count(), 0);
});

test("pins stay on this computer while the office keeps none, up to twenty", async () => {
  await row("anna").click({ button: "right" });
  await page.locator("#ctx-menu .ctx-item", { hasText: "Закрепить наверху" }).click();
  await page.waitForSelector('.group:first-child .agent-row[data-agent="anna"] .pin-mark');
  assert.equal(await page.locator(".group-title").first().textContent(), "Закреплённые");
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("novra.pinned:local"))), { agents: ["anna"], local: true });
  // Twenty pins already: a twenty-first is refused and nothing changes.
  const full = Array.from({ length: 20 }, (_, i) => `p${i}`);
  await page.evaluate((agents) => localStorage.setItem("novra.pinned:local", JSON.stringify({ agents, local: true })), full);
  await page.reload();
  await page.waitForSelector('.agent-row[data-agent="boris"]');
  await row("boris").click({ button: "right" });
  await page.locator("#ctx-menu .ctx-item", { hasText: "Закрепить наверху" }).click();
  assert.equal(await page.locator("#toast-inner").textContent(),
    "Закрепить можно не больше 20 чатов. Открепите какой-нибудь, чтобы закрепить этот.");
  assert.deepEqual((await page.evaluate(() => JSON.parse(localStorage.getItem("novra.pinned:local")))).agents, full);
  await page.evaluate(() => localStorage.setItem("novra.pinned:local", JSON.stringify({ agents: [], local: true })));
  await page.reload();
  await page.waitForSelector('.agent-row[data-agent="anna"]');
});

test("choosing a model saves it into agents.json", async () => {
  await row("anna").click();
  await page.locator("#model-btn").click();
  await page.locator('#model-menu [data-model="opus"]').click();
  await page.waitForFunction(() => document.querySelector("#toast-inner")?.textContent === "Модель: Opus");
  const saved = rig.readJson("agents.json").find((a) => a.id === "anna");
  assert.equal(saved.model, "opus");
  assert.equal(await page.locator("#hdr-model").innerText(), "Opus");
});

test("switching the language rewrites the texts", async () => {
  await page.locator("#vk-account-btn").click();
  await page.waitForSelector("#settings-modal:not(.hidden)");
  await page.locator('#settings-lang-toggle [data-lang="en"]').click();
  assert.equal(await page.locator("#agent-search").getAttribute("placeholder"), "Search agents...");
  assert.equal(await page.locator("#settings-account-label").innerText(), "Sign in");
  assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
  assert.equal(await page.evaluate(() => localStorage.getItem("novra.lang")), "en");
  await rig.shot(page, "settings-en");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#settings-modal.hidden", { state: "attached" });
  assert.equal(await page.locator(".group-title").first().innerText(), "MY AGENTS");
  assert.equal(await page.locator("#composer").getAttribute("placeholder"), "Message Анна...");
  await page.locator("#vk-account-btn").click();
  await page.locator('#settings-lang-toggle [data-lang="ru"]').click();
  await page.mouse.click(5, 5);
  await page.waitForSelector("#settings-modal.hidden", { state: "attached" });
});

async function waitForPrefs(check) {
  for (let i = 0; i < 100; i++) {
    const p = rig.readJson("prefs.json");
    if (p && check(p)) return p;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`prefs.json never matched: ${rig.readData("prefs.json")}`);
}
