// What every screen relies on: theme before paint, accent, brand, toasts,
// the network banner, error reports, the version line and the narrow layout.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Rig } from "./rig.mjs";

const rig = new Rig("foundation");

const AGENTS = [
  { id: "demo", name: "Демо-агент", role: "Показывает возможности", model: "haiku", status: "online", avatarInitial: "Д",
    color: "#f97316", connector: { kind: "mock" } },
  { id: "vera", name: "Вера", role: "Маркетолог", model: "claude-opus-4-1", status: "offline", avatarInitial: "В",
    color: "#3b82f6", connector: { kind: "local" } },
];

before(async () => {
  rig.writeData("agents.json", AGENTS);
  await rig.start();
});

after(() => rig.stop());

async function opened(options) {
  const page = await rig.page(options);
  await rig.open(page);
  await page.waitForSelector(".agent-row");
  return page;
}

const theme = (page) => page.evaluate(() => document.documentElement.dataset.theme);
const cssVar = (page, name) => page.evaluate((n) => document.documentElement.style.getPropertyValue(n), name);

test("the theme is set before paint; anything but light is dark", async () => {
  assert.equal(await theme(await opened({ storage: { "novra.theme": "blue" } })), "dark");
  const light = await opened({ storage: { "novra.theme": "light", "novra.accent": JSON.stringify({ c: "#10b981", deep: "#047857" }) } });
  assert.equal(await theme(light), "light");
  assert.equal(await cssVar(light, "--accent"), "#10b981");
  assert.equal(await cssVar(light, "--on-accent"), "#0A0D10");
  await light.waitForTimeout(1500);
  await rig.shot(light, "light-emerald");
  await light.context().close();
});

test("without local storage the page is dark and still works", async () => {
  const page = await rig.page();
  await page.context().addInitScript(() => {
    Storage.prototype.getItem = () => {
      throw new DOMException("denied", "SecurityError");
    };
    Storage.prototype.setItem = () => {
      throw new DOMException("denied", "SecurityError");
    };
  });
  await rig.open(page);
  await page.waitForSelector(".agent-row");
  assert.equal(await theme(page), "dark");
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("a company brand replaces the product mark", async () => {
  const logo = "data:image/svg+xml;base64," + Buffer.from(
    '<svg xmlns="http://www.w3.org/2000/svg" width="26" height="26"><rect width="26" height="26" rx="7" fill="#f43f5e"/></svg>').toString("base64");
  const page = await opened({ storage: { "novra.brand.v2:local": JSON.stringify({ name: "Вектор", logo }), "novra.brand": "old" } });
  assert.ok(await page.locator("#app-logo").isHidden());
  assert.equal(await page.locator("#app-brand-label").textContent(), "Вектор");
  assert.equal(await page.locator("#app-brand-logo").getAttribute("src"), logo);
  assert.equal(await page.evaluate(() => localStorage.getItem("novra.brand")), null);
  await rig.shot(page, "brand");
  await page.context().close();
});

test("toasts: a second one replaces the first and stays four seconds", async () => {
  const page = await opened({ clock: true });
  const toast = page.locator("#toast");
  await page.evaluate(() => window.__setOnline(true));
  assert.equal(await page.locator("#toast-inner").textContent(), "Сеть вернулась — досылаю сообщения");
  await page.clock.runFor(3000);
  await page.evaluate(() => window.__setOnline(true));
  await page.clock.runFor(3500);
  assert.ok(await toast.isVisible());
  await page.clock.runFor(600);
  assert.ok(await toast.isHidden());
  await page.context().close();
});

test("the banner follows the network and the queue is sent when it returns", async () => {
  const page = await opened();
  assert.ok(await page.locator("#offline-banner").isHidden());
  await page.evaluate(() => window.__setOnline(false));
  assert.ok(await page.locator("#offline-banner").isVisible());
  assert.equal(await page.locator("#offline-banner-text").textContent(), "Нет подключения к сети. Сообщения уйдут, когда связь вернётся.");
  await rig.shot(page, "offline");
  await page.evaluate(() => window.__setOnline(true));
  assert.ok(await page.locator("#offline-banner").isHidden());
  assert.equal(await page.locator("#toast-inner").textContent(), "Сеть вернулась — досылаю сообщения");
  await page.context().close();
});

test("uncaught errors are queued as reports and kept until delivered", async () => {
  const page = await opened();
  await page.evaluate(() => setTimeout(() => {
    throw new TypeError("сломалось");
  }));
  await page.waitForFunction(() => JSON.parse(localStorage.getItem("novra.reports.queue") || "[]").length === 1);
  const [report] = await page.evaluate(() => JSON.parse(localStorage.getItem("novra.reports.queue")));
  assert.equal(report.kind, "crash");
  assert.equal(report.errorType, "TypeError");
  assert.match(report.message, /сломалось/);
  assert.equal(report.deviceId, await page.evaluate(() => localStorage.getItem("novra.reports.deviceId")));
  assert.equal(report.platform, "unknown"); // Linux is none of the four named platforms
  await page.context().close();
});

test("the version line names the version and the platform", async () => {
  const page = await opened();
  const version = await rig.invoke("plugin:app|version").catch(() => null);
  const line = await page.locator("#settings-version").textContent();
  assert.equal(line, version ? `${version} · Linux` : "Linux");
  await page.context().close();
});

test("narrow windows slide the sidebar in over the content", async () => {
  const page = await opened({ width: 900, height: 700 });
  assert.ok(await page.locator("#sidebar-toggle").isVisible());
  await page.locator("#sidebar-toggle").click();
  await page.waitForTimeout(300);
  await rig.shot(page, "narrow-open");
  assert.ok(await page.evaluate(() => document.getElementById("app-root").classList.contains("sidebar-open")));
  await page.keyboard.press("Escape");
  assert.ok(!(await page.evaluate(() => document.getElementById("app-root").classList.contains("sidebar-open"))));
  await page.locator("#sidebar-toggle").click();
  await page.locator('.agent-row[data-agent="vera"]').click();
  assert.ok(!(await page.evaluate(() => document.getElementById("app-root").classList.contains("sidebar-open"))));
  assert.equal(await page.locator("#chat-title").textContent(), "Вера — Маркетолог");
  await page.context().close();
});
