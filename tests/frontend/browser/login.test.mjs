// The sign-in screen against a loopback bridge: form checks, refusals, the
// rate-limit countdown, the link form, a real sign-in written to
// session.json, and signing out again.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startFakeBridge } from "./fake-bridge.mjs";
import { commandBuilt, Rig } from "./rig.mjs";

const rig = new Rig("login");
let bridge;
let page;

before(async () => {
  rig.writeData("agents.json", []);
  bridge = await startFakeBridge();
  await rig.start();
  page = await rig.page({ clock: true });
  await rig.open(page);
  await page.waitForSelector("#welcome:not(.hidden)");
});

after(async () => {
  await rig.stop();
  await bridge.stop();
});

const errorLine = () => page.locator("#login-error-text").textContent();
const submit = () => page.locator("#login-submit").click();

async function fill(login, password, url = "") {
  await page.fill("#login-login", login);
  await page.fill("#login-password", password);
  if (url) await page.locator("#login-advanced summary").click().catch(() => {});
  await page.evaluate((u) => (document.getElementById("login-bridge-url").value = u), url);
}

test("the welcome state opens the sign-in screen with a way back", async () => {
  await rig.shot(page, "welcome");
  await page.locator("#onb-login").click();
  await page.waitForSelector("#login-screen:not(.hidden)");
  assert.ok(await page.locator("#login-back").isVisible());
  assert.ok(!(await page.locator("#login-offline").isVisible()));
  assert.equal(await page.evaluate(() => document.activeElement?.id), "login-login");
  await page.waitForTimeout(500);
  await rig.shot(page, "form");
});

test("empty fields are asked for without calling the bridge", async () => {
  await submit();
  assert.equal(await errorLine(), "Введите логин и пароль.");
  assert.equal(bridge.requests.length, 0);
});

test("a password is never sent to a bridge address without protection", async () => {
  await fill("anna", "верный пароль", "http://bridge.example.ru");
  await submit();
  assert.match(await errorLine(), /^Пароль не отправлен: адрес моста должен начинаться с https:\/\//);
  assert.equal(bridge.requests.length, 0);
  assert.equal(rig.readData("bridge.json"), null);
  await rig.shot(page, "insecure");
});

test("a wrong password shows the bridge's refusal", async () => {
  await fill("anna", "не тот", bridge.base);
  await submit();
  await page.waitForFunction(() => !document.getElementById("login-error").classList.contains("hidden") &&
    !document.getElementById("login-submit").disabled);
  assert.equal(await errorLine(), "Неверный логин или пароль");
  assert.equal(bridge.seen("POST", "/auth/login").length, 1);
  assert.equal(rig.readData("session.json"), null);
  assert.equal(await page.inputValue("#login-login"), "anna");
});

test("too many attempts count down on the button", async () => {
  await fill("many", "x", bridge.base);
  await submit();
  await page.waitForFunction(() => document.getElementById("login-error-text").textContent.includes("1:30"));
  assert.equal(await errorLine(), "Слишком много неудачных попыток. Повторите через 1:30.");
  assert.ok(await page.locator("#login-submit").isDisabled());
  await page.clock.runFor(30_000);
  assert.equal(await errorLine(), "Слишком много неудачных попыток. Повторите через 1:00.");
  await page.clock.runFor(61_000);
  assert.equal(await errorLine(), "Можно попробовать снова.");
  assert.ok(await page.locator("#login-submit").isEnabled());
});

test("the link form checks the link and names the problem", async () => {
  await page.locator("#login-link-toggle").click();
  assert.ok(await page.locator("#login-link-form").isVisible());
  assert.equal(await page.locator("#login-link-toggle").getAttribute("aria-expanded"), "true");
  assert.match(await page.locator("#login-sub").textContent(), /^Вставьте ссылку с основного компьютера/);
  await page.locator("#login-link-submit").click();
  assert.equal(await page.locator("#login-link-error-text").textContent(), "Вставьте ссылку подключения.");
  await page.fill("#login-link-input", "просто текст без ссылки");
  await page.locator("#login-link-submit").click();
  await page.waitForFunction(() => document.getElementById("login-link-error-text").textContent !== "Вставьте ссылку подключения.");
  const text = await page.locator("#login-link-error-text").textContent();
  assert.ok(!text.includes("LINK:"), text);
  await rig.shot(page, "link");
  await page.locator("#login-link-toggle").click();
  assert.ok(await page.locator("#login-form").isVisible());
});

test("signing in writes the session and loads the account", async () => {
  await fill("anna", "верный пароль", bridge.base);
  await submit();
  await page.waitForFunction(() => document.getElementById("login-screen").classList.contains("hidden") ||
    !document.getElementById("login-error").classList.contains("hidden"));
  const session = rig.readJson("session.json");
  assert.equal(session.login, "anna");
  assert.equal(session.bridgeUrl, bridge.base);
  assert.equal(session.tenant.id, "t1");
  const sent = JSON.parse(bridge.seen("POST", "/auth/login").at(-1).body);
  assert.deepEqual([sent.login, sent.password], ["anna", "верный пароль"]);
  assert.ok(!rig.logText().includes("верный пароль"));
  if (await commandBuilt(rig, "bridge_fetch_agents")) {
    assert.ok(await page.locator("#login-screen").isHidden(), await errorLine());
    await page.waitForFunction(() => document.getElementById("toast-inner").textContent === "Вы вошли в личный кабинет NOVRA");
    // The account's agents are fetched after the greeting.
    await page.waitForFunction(() => document.querySelectorAll(".agent-row").length > 0);
    assert.deepEqual(await page.locator(".agent-row").evaluateAll((r) => r.map((x) => x.dataset.agent)), ["lawyer", "sales"]);
    await page.waitForFunction(() => document.getElementById("chat-title").textContent !== "").catch(() => {});
    assert.equal(await page.locator("#chat-title").textContent(), "Ольга — Договоры и претензии");
    assert.ok(bridge.seen("GET", "/api/agents").length >= 1);
    await page.waitForTimeout(400);
    await rig.shot(page, "signed-in");
  } else {
    // Signed in, but this build cannot list the account's agents yet.
    assert.match(await errorLine(), /^Вход выполнен, но не удалось загрузить агентов: /);
    await rig.shot(page, "signed-in-no-agents");
    await page.locator("#login-back").click();
  }
  assert.equal(await page.locator("#vk-account-name").textContent(), "anna");
  assert.equal(await page.locator("#vk-account-avatar").textContent(), "A");
});

test("sign-out asks first; Escape closes only the topmost layer", async () => {
  await page.locator("#vk-account-btn").click();
  await page.waitForSelector("#settings-modal:not(.hidden)");
  assert.equal(await page.locator("#settings-account-label").textContent(), "Выйти из аккаунта");
  await page.locator("#settings-account-logout").click();
  await page.waitForSelector("#confirm-modal:not(.hidden)");
  assert.equal(await page.locator("#confirm-title").textContent(), "Выйти из аккаунта NOVRA?");
  await rig.shot(page, "confirm-logout");
  await page.keyboard.press("Escape");
  assert.ok(await page.locator("#confirm-modal").isHidden());
  assert.ok(await page.locator("#settings-modal").isVisible());
  await page.locator("#settings-account-logout").click();
  await page.locator("#confirm-ok").click();
  await page.waitForSelector("#login-screen:not(.hidden)");
  await page.waitForFunction(() => document.getElementById("toast-inner").textContent === "Вы вышли из аккаунта NOVRA");
  assert.ok(await page.locator("#login-back").isHidden());
  assert.ok(await page.locator("#login-offline").isVisible());
  assert.ok(await page.locator("#settings-modal").isHidden());
  assert.equal(rig.readData("session.json"), null);
  assert.equal(bridge.seen("POST", "/auth/logout").length, 1);
  assert.equal(await page.locator("#vk-account-name").textContent(), "Аккаунт");
  await page.waitForTimeout(500);
  await rig.shot(page, "signed-out");
  assert.deepEqual(page.errors, []);
});
