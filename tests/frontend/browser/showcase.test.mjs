// The showcase against the real core and a hire service of our own: the
// catalogue with its categories and search, a profession's card, a hire
// whose outcome the service does not confirm (the same name is sent again),
// a hire refused because the user is not the owner, a hire that works and
// opens its chat where the hired agent answers, and a window without a
// company sign-in told to sign in.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startFakeBridge } from "./fake-bridge.mjs";
import { startFakeZura } from "./fake-zura.mjs";
import { Rig, scaled } from "./rig.mjs";

const rig = new Rig("showcase");
let bridge;
let service;
const TEMPLATES = [
  { key: "copy", title: "Копирайтер", icon: "edit_note", categoryName: "Маркетинг", description: "Пишет тексты для сайта", tasks: ["Статьи", " ", "Посты"] },
  { key: "law", title: "Юрист", icon: "gavel", categoryName: "Право", description: "Проверяет договоры", tasks: ["Договоры"] },
  { key: "smm", title: "SMM-менеджер", categoryName: "Маркетинг", description: "Ведёт соцсети" },
  { key: "", title: "Без ключа" }, "junk",
];

const session = (extra = {}) => rig.writeData("session.json", bridge.session(extra));

before(async () => {
  bridge = await startFakeBridge();
  service = await startFakeZura(join(rig.home, "tls-zura"), { templates: TEMPLATES });
  session();
  rig.writeData("agents.json", []);
  await rig.start({ env: service.env });
});

after(async () => {
  await rig.stop();
  await service?.stop();
  await bridge?.stop();
});

async function openShowcase(page) {
  await page.locator("#showcase-open-btn").click();
  await page.waitForSelector("#showcase-view:not(.hidden) .sc-card");
}

test("the catalogue: categories, search, a profession's card; without ZURA the button leads to its sign-in", async () => {
  const page = await rig.page();
  await rig.open(page);
  await page.waitForSelector("#showcase-open-btn:not(.hidden)");
  await openShowcase(page);
  assert.deepEqual(await page.locator(".sc-card b").allTextContents(), ["Копирайтер", "Юрист", "SMM-менеджер"]);
  assert.deepEqual(await page.locator("#showcase-cats .cab-chip").allInnerTexts(), ["Все", "Маркетинг", "Право"]);
  await page.locator('#showcase-cats [data-cat="Маркетинг"]').click();
  assert.deepEqual(await page.locator(".sc-card b").allTextContents(), ["Копирайтер", "SMM-менеджер"]);
  await page.locator("#showcase-search").fill("  СОЦ");
  assert.deepEqual(await page.locator(".sc-card b").allTextContents(), ["SMM-менеджер"]);
  assert.equal(await page.evaluate(() => document.activeElement.id), "showcase-search");
  await page.locator("#showcase-search").fill("бухгалтер");
  assert.match(await page.locator("#showcase-body").innerText(), /Никого не нашли/);
  await page.locator('#showcase-cats [data-cat="Маркетинг"]').click();
  await page.locator("#showcase-search").fill("");
  assert.equal(await page.locator(".sc-card").count(), 3);

  await page.locator('.sc-card[data-prof="copy"]').click();
  assert.equal(await page.locator("#showcase-title").innerText(), "Копирайтер");
  assert.ok(await page.locator("#showcase-filters.hidden").count());
  assert.deepEqual(await page.locator("#showcase-body li").allInnerTexts(), ["Статьи", "Посты"]);
  assert.equal(await page.locator("#zura-agent-name").inputValue(), "Копирайтер");
  assert.equal(await page.locator("#showcase-hire-btn").innerText(), "Зарегистрироваться в ZURA");
  await page.locator("#showcase-hire-btn").click();
  await page.waitForSelector("#settings-modal:not(.hidden)");
  assert.equal(await page.evaluate(() => document.activeElement.id), "zura-login");
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("hiring: an unconfirmed outcome keeps the name for a retry, the retry hires, and the chat opens", async () => {
  await rig.invoke("zura_login", { login: "Boss", password: "pa55-секрет" });
  const page = await rig.page();
  await rig.open(page);
  await openShowcase(page);
  await page.locator('.sc-card[data-prof="law"]').click();
  await page.locator("#zura-agent-name").fill("  ");
  assert.equal(await page.locator("#showcase-hire-btn").isDisabled(), true);
  await page.locator("#zura-agent-name").fill("Фемида");
  service.script["POST /api/agents"] = [{ status: 502, body: {} }];
  await page.locator("#showcase-hire-btn").click();
  await page.waitForFunction(() => document.querySelector("#showcase-hire-btn")?.innerText === "Повторить");
  assert.equal(await page.locator("#zura-agent-name").isDisabled(), true);
  const uncertain = await page.locator("#showcase-hire-note").innerText();
  assert.ok(uncertain.length > 0);

  // Another profession and back: the name and the message come back.
  await page.locator("#showcase-back-btn").click();
  await page.locator('.sc-card[data-prof="copy"]').click();
  assert.equal(await page.locator("#zura-agent-name").inputValue(), "Копирайтер");
  assert.equal(await page.locator("#showcase-hire-btn").innerText(), "Нанять");
  await page.locator("#showcase-back-btn").click();
  await page.locator('.sc-card[data-prof="law"]').click();
  assert.equal(await page.locator("#zura-agent-name").inputValue(), "Фемида");
  assert.equal(await page.locator("#showcase-hire-note").innerText(), uncertain);

  await page.locator("#showcase-hire-btn").click();
  await page.waitForFunction(() => document.querySelector("#showcase-hire-btn")?.innerText === "Открыть чат");
  const names = service.seen("POST", "/api/agents").map((r) => r.body.name);
  assert.deepEqual(names, ["Фемида", "Фемида"]);
  assert.equal(service.hired.length, 1);
  await page.waitForFunction(() => [...document.querySelectorAll("#agent-list .agent-row")].some((e) => e.dataset.agent.startsWith("zura~")));
  await rig.shot(page, "hired");
  await page.locator("#showcase-hire-btn").click();
  await page.waitForSelector("#showcase-view.hidden", { state: "attached" });
  await page.waitForFunction(() => /Фемида/.test(document.querySelector("#chat-title")?.innerText ?? ""));
  // The hired agent answers through the service.
  await page.locator("#composer").fill("Проверь договор поставки");
  await page.locator("#composer").press("Enter");
  await page.waitForFunction(() => [...document.querySelectorAll("#messages .msg-row.agent .bubble")]
    .some((b) => b.innerText.includes("Фемида: принято — Проверь договор поставки")), null, { timeout: scaled(60000) });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("a hire refused as not the owner disables hiring everywhere; a window without a company sign-in is told to sign in", async () => {
  const page = await rig.page();
  await rig.open(page);
  await openShowcase(page);
  await page.locator('.sc-card[data-prof="smm"]').click();
  service.script["POST /api/agents"] = [{ status: 403, body: {} }];
  await page.locator("#showcase-hire-btn").click();
  await page.waitForFunction(() => document.querySelector("#showcase-hire-note")?.innerText === "Нанимать агентов может только владелец кабинета.");
  assert.equal(await page.locator("#showcase-hire-btn").isDisabled(), true);
  await page.locator("#showcase-back-btn").click();
  await page.locator('.sc-card[data-prof="copy"]').click();
  assert.equal(await page.locator("#showcase-hire-btn").isDisabled(), true);
  await page.locator("#showcase-close-btn").click();
  await page.context().close();

  session({ tenant: null });
  const other = await rig.page();
  await rig.open(other);
  await other.waitForSelector('.agent-row[data-agent="lawyer"]');
  assert.ok(await other.locator("#showcase-open-btn.hidden").count());
  await other.evaluate(() => document.getElementById("showcase-open-btn").click());
  await other.waitForFunction(() => document.querySelector("#toast-inner")?.innerText === "Этот компьютер подключён по коду. Войдите логином и паролем — и витрина откроется.");
  assert.ok(await other.locator("#showcase-view.hidden").count());
  session();
  await other.context().close();
});
