// The ZURA section of the settings dialog and the account deletion dialog
// against the real core and a hire service of our own (over TLS, under the
// service's own address): signing in shows the hired agents beside the
// bridge's, the service's pages open in the browser, signing out drops
// them, and the deletion dialog checks its word as the native side does,
// tells a wrong password, keeps the focus inside, and ends the sign-in when
// the service deleted the account or the session expired.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startFakeBridge } from "./fake-bridge.mjs";
import { startFakeZura } from "./fake-zura.mjs";
import { Rig } from "./rig.mjs";

const rig = new Rig("zura");
let bridge;
let service;
const PASSWORD = "pa55-секрет";
const ZURA_SITE = "https://zura.novra.app";

before(async () => {
  bridge = await startFakeBridge();
  service = await startFakeZura(join(rig.home, "tls-zura"));
  rig.writeData("session.json", bridge.session());
  await rig.start({ env: service.env });
});

after(async () => {
  await rig.stop();
  await service?.stop();
  await bridge?.stop();
});

async function openSettings(page) {
  await page.locator("#vk-account-btn").click();
  await page.waitForSelector("#settings-modal:not(.hidden)");
}

async function signIn(page, password = PASSWORD) {
  await page.locator("#zura-login").fill("  Boss ");
  await page.locator("#zura-password").fill(password);
  await page.locator("#zura-login-submit").click();
}

const sidebarIds = (page) => page.locator("#agent-list .agent-row").evaluateAll((els) => els.map((e) => e.dataset.agent));

test("sign-in: bad input and a refusal are told in place; the hired agents join the list; the pages open", async () => {
  service.hired.push({ id: "h1", name: "Вера", role: "Копирайтер", model: "zura" });
  const page = await rig.page();
  await rig.open(page);
  await page.waitForSelector('.agent-row[data-agent="lawyer"]');
  await openSettings(page);
  await page.waitForSelector("#zura-logged-out:not(.hidden)");
  assert.ok(await page.locator("#zura-logged-in.hidden").count());

  await page.locator("#zura-login-submit").click();
  assert.equal(await page.locator("#zura-login-error").innerText(), "Введите логин и пароль ZURA");
  await page.locator("#zura-login").fill("x");
  assert.ok(await page.locator("#zura-login-error.hidden").count());
  await signIn(page, "неверный");
  await page.waitForSelector("#zura-login-error:not(.hidden)");
  assert.equal(await page.locator("#zura-login-error").innerText(), "Неверный логин или пароль");
  assert.equal(await page.locator("#zura-password").inputValue(), "");

  await signIn(page);
  await page.waitForSelector("#zura-logged-in:not(.hidden)");
  assert.equal(await page.locator("#zura-account-name").innerText(), "Boss");
  assert.equal(await page.locator("#zura-avatar").innerText(), "B");
  assert.equal(await page.locator("#zura-session-label").innerText(), "Кабинет Студия");
  assert.equal(await page.locator("#zura-password").inputValue(), "");
  await page.waitForFunction(() => [...document.querySelectorAll("#agent-list .agent-row")].some((e) => e.dataset.agent.startsWith("zura~")));
  const ids = await sidebarIds(page);
  assert.deepEqual(ids.filter((id) => !id.startsWith("zura~")), ["lawyer", "sales"]);
  assert.equal(ids.filter((id) => id.startsWith("zura~")).length, 1);
  assert.equal(await page.locator("#settings-agent-count").innerText(), "3");
  await rig.shot(page, "signed-in");

  for (const id of ["zura-billing", "zura-doc-offer", "zura-doc-privacy", "zura-doc-consent"]) await page.locator(`#${id}`).click();
  const want = ["/cabinet/billing", "/legal/offer", "/legal/privacy", "/legal/consent"].map((p) => ZURA_SITE + p);
  const opened = await rig.openedWhen((list) => list.length >= 4 && list.at(-1) === want.at(-1));
  assert.deepEqual(opened.slice(-4), want);

  // Signing out drops the hired agents and shows the form again.
  await page.locator("#zura-logout").click();
  await page.waitForSelector("#zura-logged-out:not(.hidden)");
  await page.waitForFunction(() => ![...document.querySelectorAll("#agent-list .agent-row")].some((e) => e.dataset.agent.startsWith("zura~")));
  assert.equal(await page.locator("#settings-agent-count").innerText(), "2");
  await page.locator("#zura-register").click();
  assert.equal((await rig.openedWhen((list) => list.at(-1) === `${ZURA_SITE}/start`)).at(-1), `${ZURA_SITE}/start`);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("deletion: the word is checked trimmed and in any case, a wrong password is told, the focus stays inside, and a deletion signs out", async () => {
  const page = await rig.page();
  await rig.open(page);
  await openSettings(page);
  await signIn(page);
  await page.waitForSelector("#zura-logged-in:not(.hidden)");

  await page.locator("#zura-delete-open").click();
  await page.waitForSelector("#zura-delete-modal:not(.hidden)");
  assert.equal(await page.evaluate(() => document.activeElement.id), "zura-delete-password");
  const submit = page.locator("#zura-delete-submit");
  assert.equal(await submit.isDisabled(), true);
  await page.locator("#zura-delete-password").fill("неверный");
  await page.locator("#zura-delete-confirm").fill("удали");
  assert.equal(await submit.isDisabled(), true);
  await page.locator("#zura-delete-confirm").fill("  Удалить ");
  assert.equal(await submit.isDisabled(), false);
  assert.equal(await page.evaluate(() => document.querySelector("#settings-modal").inert), true);

  // Tab and Shift+Tab go round the dialog's own controls.
  const seen = new Set();
  for (let i = 0; i < 7; i++) {
    await page.keyboard.press("Tab");
    seen.add(await page.evaluate(() => document.activeElement.closest("#zura-delete-modal") ? document.activeElement.id : "outside"));
  }
  assert.deepEqual([...seen].sort(), ["zura-delete-cancel", "zura-delete-close", "zura-delete-confirm", "zura-delete-password", "zura-delete-submit"]);
  await page.keyboard.press("Shift+Tab");
  assert.ok(await page.evaluate(() => Boolean(document.activeElement.closest("#zura-delete-modal"))));

  await submit.click();
  await page.waitForSelector("#zura-delete-error:not(.hidden)");
  assert.equal(await page.locator("#zura-delete-error").innerText(), "Неверный пароль. Аккаунт не удалён.");
  assert.equal(service.seen("POST", "/auth/delete").at(-1).body.confirm, "удалить");
  // Typing hides the error; Escape closes only the deletion dialog.
  await page.locator("#zura-delete-password").fill(PASSWORD);
  assert.ok(await page.locator("#zura-delete-error.hidden").count());
  await page.keyboard.press("Escape");
  await page.waitForSelector("#zura-delete-modal.hidden", { state: "attached" });
  assert.ok(await page.locator("#settings-modal:not(.hidden)").count());
  assert.equal(await page.evaluate(() => document.querySelector("#settings-modal").inert), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), "zura-delete-open");

  await page.locator("#zura-delete-open").click();
  assert.equal(await page.locator("#zura-delete-password").inputValue(), "");
  await page.locator("#zura-delete-password").fill(PASSWORD);
  await page.locator("#zura-delete-confirm").fill("DELETE");
  await submit.click();
  await page.waitForSelector("#zura-delete-modal.hidden", { state: "attached" });
  await page.waitForSelector("#zura-logged-out:not(.hidden)");
  assert.equal(await page.locator("#zura-account-notice").innerText(), "Аккаунт ZURA удалён.");
  assert.equal(await page.locator("#zura-account-notice").getAttribute("data-kind"), "ok");
  assert.equal(await page.evaluate(() => document.activeElement.id), "zura-login");
  assert.equal((await rig.invoke("zura_status")).loggedIn, false);
  await rig.shot(page, "deleted");
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("an expired session during deletion closes the dialog with a warning and ends the sign-in", async () => {
  const page = await rig.page();
  await rig.open(page);
  await openSettings(page);
  await signIn(page);
  await page.waitForSelector("#zura-logged-in:not(.hidden)");
  service.script["POST /auth/delete"] = [{ status: 401, body: { code: "session_expired" } }];
  await page.locator("#zura-delete-open").click();
  await page.locator("#zura-delete-password").fill(PASSWORD);
  await page.locator("#zura-delete-confirm").fill("удалить");
  await page.locator("#zura-delete-submit").click();
  await page.waitForSelector("#zura-delete-modal.hidden", { state: "attached" });
  await page.waitForSelector("#zura-account-notice:not(.hidden)");
  assert.equal(await page.locator("#zura-account-notice").innerText(), "Сессия истекла. Войдите снова перед удалением аккаунта.");
  assert.equal(await page.locator("#zura-account-notice").getAttribute("data-kind"), "warn");
  assert.ok(await page.locator("#zura-logged-out:not(.hidden)").count());
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
