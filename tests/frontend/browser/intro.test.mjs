// The welcome, what's-new and help dialogs: the welcome once per account
// when online, then the release note once per computer with the user's pill
// hot key as key caps, its way into the settings' hot-key field, and the
// help answers opening one by one.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Rig } from "./rig.mjs";

const rig = new Rig("intro");
let page;

const open = (id) => page.locator(`#${id}:not(.hidden)`).count();
const caps = (sel) => page.locator(`${sel} .key-cap`).allInnerTexts();

before(async () => {
  rig.writeData("agents.json", [{ id: "demo", name: "Демо", role: "", model: "sonnet", status: "online", avatarInitial: "Д", color: "#6d5ef8", connector: { kind: "mock" } }]);
  rig.writeData("config.json", { pillHotkey: "Alt+Space" });
  await rig.start();
});

after(() => rig.stop());

test("offline at the first start: no welcome dialog, but the release note", async () => {
  page = await rig.page({ firstRun: true });
  // Offline as the page reads it (its own value, whatever the rig's).
  await page.addInitScript(() => Object.defineProperty(navigator, "onLine", { configurable: true, get: () => false }));
  await rig.open(page);
  await page.waitForSelector('.agent-row[data-agent="demo"]');
  await page.waitForTimeout(500);
  assert.equal(await open("intro-modal"), 0);
  await page.waitForSelector("#whatsnew-modal:not(.hidden)");
  await page.context().close();
});

test("the welcome dialog once for this computer's account, then the release note once, with the hot key as caps", async () => {
  page = await rig.page({ firstRun: true });
  await rig.open(page);
  await page.waitForSelector("#intro-modal:not(.hidden)");
  // The release note waits for the welcome dialog.
  assert.equal(await open("whatsnew-modal"), 0);
  assert.ok(await page.locator("#intro-skip").isVisible());
  assert.ok(await page.locator("#intro-again").isVisible());
  await page.waitForTimeout(700);
  await rig.shot(page, "welcome");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#intro-modal.hidden", { state: "attached" });
  assert.equal(await page.evaluate(() => localStorage.getItem("novra.intro.seen.v1:local")), "1");

  await page.waitForSelector("#whatsnew-modal:not(.hidden)");
  assert.equal(await page.locator("#whatsnew-title").innerText(), "Остановка работает у всех агентов");
  assert.equal(await page.locator("#whatsnew-badge").textContent(), "Что нового");
  assert.deepEqual(await caps("#whatsnew-demo-keys"), ["Alt", "Пробел"]);
  assert.deepEqual(await caps("#whatsnew-steps li:first-child"), ["Alt", "Пробел"]);
  assert.equal(await page.locator("#whatsnew-tips li").count(), 4);
  assert.equal(await page.locator("#whatsnew-settings").innerText(), "Сменить сочетание");
  await rig.shot(page, "whatsnew");

  // "Сменить сочетание": seen, and the settings open at the hot-key field.
  await page.locator("#whatsnew-settings").click();
  await page.waitForSelector("#settings-modal:not(.hidden)");
  await page.waitForFunction(() => document.activeElement?.id === "cfg-pillHotkey");
  assert.equal(await page.locator("#cfg-pillHotkey").inputValue(), "Alt+Space");
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("novra.whatsnew.seen.v1"))), ["vhod-po-ssylke-0590"]);
  await page.locator("#settings-done").click();

  await page.reload();
  await page.waitForSelector('.agent-row[data-agent="demo"]');
  await page.waitForTimeout(500);
  assert.equal(await open("intro-modal"), 0);
  assert.equal(await open("whatsnew-modal"), 0);
  assert.deepEqual(page.errors, []);
});

test("another account sees the welcome again, but not the release note; in English the caps read Space", async () => {
  // A note already seen on this computer; the welcome of another account.
  await page.evaluate(() => {
    localStorage.removeItem("novra.intro.seen.v1:local");
    localStorage.setItem("novra.lang", "en");
  });
  await page.reload();
  await page.waitForSelector("#intro-modal:not(.hidden)");
  assert.equal(await page.locator("#intro-title").innerText(), "Welcome to NOVRA Raveve");
  await page.locator("#intro-lang-toggle [data-lang=ru]").click();
  assert.equal(await page.locator("#intro-title").innerText(), "Добро пожаловать в NOVRA Raveve");
  await page.locator("#intro-lang-toggle [data-lang=en]").click();
  await page.locator("#intro-start").click();
  await page.waitForSelector("#intro-modal.hidden", { state: "attached" });
  await page.waitForTimeout(400);
  assert.equal(await open("whatsnew-modal"), 0);

  // The note shown to a computer that has not seen it, in English.
  await page.evaluate(() => localStorage.removeItem("novra.whatsnew.seen.v1"));
  await page.reload();
  await page.waitForSelector("#whatsnew-modal:not(.hidden)");
  assert.deepEqual(await caps("#whatsnew-demo-keys"), ["Alt", "Space"]);
  assert.equal(await page.locator("#whatsnew-ok").innerText(), "Got it");
  await page.mouse.click(5, 5);
  await page.waitForSelector("#whatsnew-modal.hidden", { state: "attached" });
  await page.evaluate(() => localStorage.setItem("novra.lang", "ru"));
  await page.reload();
  await page.waitForSelector('.agent-row[data-agent="demo"]');
});

test("help: answers open on a click, and every one is closed at the next opening; the welcome opens from the settings", async () => {
  await page.locator("#vk-account-btn").click();
  await page.locator("#settings-help").click();
  await page.waitForSelector("#help-modal:not(.hidden)");
  assert.ok(await page.locator("#settings-modal.hidden").count());
  assert.equal(await page.locator("#help-faq .help-item").count(), 6);
  await page.locator('#help-faq [data-n="0"]').click();
  await page.locator('#help-faq [data-n="3"]').click();
  assert.equal(await page.locator("#help-faq .help-item.open").count(), 2);
  assert.equal(await page.locator("#help-faq .help-item.open .help-q-text").first().innerText(), "Чем агент отличается от обычного чата?");
  await rig.shot(page, "help");
  await page.locator('#help-faq [data-n="3"]').click();
  assert.equal(await page.locator("#help-faq .help-item.open").count(), 1);
  await page.locator("#help-close").click();
  await page.locator("#vk-account-btn").click();
  await page.locator("#settings-help").click();
  assert.equal(await page.locator("#help-faq .help-item.open").count(), 0);
  await page.keyboard.press("Escape");
  await page.waitForSelector("#help-modal.hidden", { state: "attached" });

  await page.locator("#vk-account-btn").click();
  await page.locator("#settings-intro").click();
  await page.waitForSelector("#intro-modal:not(.hidden)");
  await page.locator("#intro-skip").click();
  await page.waitForSelector("#intro-modal.hidden", { state: "attached" });
  assert.deepEqual(page.errors, []);
});
