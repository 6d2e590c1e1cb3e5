// The lock screen and the PIN prompts against the real PIN lock: a PIN set,
// changed and removed from the settings dialog (typed on the keyboard and
// on the keypad), the lock screen first on a reload, wrong PINs counted
// down to the wait, and a lock whose status cannot be read staying shut.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Rig, scaled } from "./rig.mjs";

const rig = new Rig("lock");
let page;

const waitToast = (t) => page.waitForFunction((want) => document.querySelector("#toast-inner")?.innerText === want, t);
const hint = () => page.locator("#applock-hint").innerText();
const locked = () => page.evaluate(() => Boolean(document.querySelector("#applock:not(.hidden):not(.shield)")));
const dots = (sel) => page.locator(`${sel} .pin-dot.on`).count();

async function openSettings() {
  await page.locator("#vk-account-btn").click();
  await page.waitForSelector("#settings-modal:not(.hidden)");
}

async function promptTitle(title) {
  await page.waitForFunction((t) => document.querySelector("#pin-prompt .pin-title")?.textContent === t, title);
}

// Types into the open prompt and waits for it to close (the next one may
// open at once).
async function answerPrompt(pin) {
  const n = await page.locator("#pin-prompt").getAttribute("data-n");
  await page.keyboard.type(pin);
  await page.waitForSelector(`#pin-prompt[data-n="${n}"]`, { state: "detached" });
}

async function typeOnLock(pin) {
  for (const d of pin) await page.locator(`#applock [data-k="${d}"]`).click();
}

before(async () => {
  rig.writeData("agents.json", [{ id: "demo", name: "Демо", role: "", model: "sonnet", status: "online", avatarInitial: "Д", color: "#6d5ef8", connector: { kind: "mock" } }]);
  await rig.start();
  page = await rig.page();
  await rig.open(page);
  await page.waitForSelector('.agent-row[data-agent="demo"]');
});

after(() => rig.stop());

test("setting a PIN: a mismatch and a cancel change nothing, a match turns the lock on without locking the window", async () => {
  assert.equal(await locked(), false);
  assert.equal(await rig.invoke("app_lock_is_locked"), false);
  await openSettings();
  assert.equal(await page.locator("#settings-lock").isChecked(), false);
  assert.ok(await page.locator("#settings-lock-change.hidden").count());

  // Cancelled at the second prompt: nothing set, the box back unticked.
  await page.locator("#settings-lock").check();
  await promptTitle("Новый PIN-код");
  assert.equal(await page.locator("#pin-prompt .pin-sub").innerText(), "Запомните его: восстановить код нельзя.");
  await answerPrompt("1234");
  await promptTitle("Повторите PIN-код");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#pin-prompt", { state: "detached" });
  assert.ok(await page.locator("#settings-modal:not(.hidden)").count(), "Escape went to the prompt only");
  await page.waitForFunction(() => !document.querySelector("#settings-lock").checked);
  assert.equal(rig.readData("app_lock.json"), null);

  // Different entries.
  await page.locator("#settings-lock").check();
  await answerPrompt("1234");
  await answerPrompt("4321");
  await waitToast("Коды не совпали — попробуйте ещё раз");
  await page.waitForFunction(() => !document.querySelector("#settings-lock").checked);

  // Equal, on the keypad this time; a fifth digit is ignored.
  await page.locator("#settings-lock").check();
  await promptTitle("Новый PIN-код");
  const first = await page.locator("#pin-prompt").getAttribute("data-n");
  for (const d of "2468") await page.locator(`#pin-prompt [data-k="${d}"]`).click();
  await page.waitForSelector(`#pin-prompt[data-n="${first}"]`, { state: "detached" });
  await promptTitle("Повторите PIN-код");
  await rig.shot(page, "prompt");
  await answerPrompt("24689");
  await waitToast("Вход по PIN-коду включён");
  // The row is drawn again from the lock's answer.
  await page.waitForSelector("#settings-lock-change:not(.hidden)");
  assert.equal(await page.locator("#settings-lock").isChecked(), true);
  assert.match(rig.readJson("app_lock.json").pinHash, /^[0-9a-f]{64}$/);
  assert.equal(await locked(), false);
  assert.equal(await page.evaluate(() => localStorage.getItem("novra.lock")), "on");
  await page.locator("#settings-done").click();
  assert.deepEqual(page.errors, []);
});

test("a reload shows the lock screen first; wrong PINs count down, the right one lets in and tells the native side", async () => {
  await page.reload();
  // Painted before any answer: the early lock needs only the stored flag.
  await page.waitForSelector("#applock:not(.hidden)");
  assert.equal(await page.locator("#applock-sub").innerText(), "Введите PIN-код");
  assert.equal(await page.locator("#applock .pin-dot").count(), 4);
  assert.equal(await rig.invoke("app_lock_is_locked"), true);
  await rig.shot(page, "locked");

  // Keys reach nothing else of the page while locked.
  await page.keyboard.press("Control+k");
  assert.notEqual(await page.evaluate(() => document.activeElement?.id), "agent-search");

  for (const left of [4, 3]) {
    await page.keyboard.type("1111");
    await page.waitForFunction((n) => document.querySelector("#applock-hint")?.textContent === `Неверный PIN-код. Осталось попыток: ${n}`, left);
    assert.equal(await dots("#applock"), 0);
  }
  // Backspace takes a digit back.
  await page.keyboard.type("24");
  assert.equal(await dots("#applock"), 2);
  await page.keyboard.press("Backspace");
  assert.equal(await dots("#applock"), 1);
  await page.keyboard.type("468");
  await page.waitForSelector("#applock.hidden", { state: "attached" });
  assert.equal(await rig.invoke("app_lock_is_locked"), false);
  // The count starts over after the right PIN.
  assert.equal((await rig.invoke("app_lock_status")).attemptsLeft, 5);
  assert.deepEqual(page.errors, []);
});

test("a lock whose status cannot be read stays shut, asks again, and opens only on an answer that says it is off", async () => {
  // Another page of the same profile: its own storage says the lock is on.
  const other = await rig.page({ storage: { "novra.lock": "on" } });
  let asked = 0;
  await other.route("**/__ipc/app_lock_status", (route) => {
    asked += 1;
    route.fulfill({ contentType: "application/json", body: JSON.stringify({ err: "нет ответа" }) });
  });
  await rig.open(other);
  await other.waitForSelector("#applock:not(.hidden)");
  await other.waitForFunction(() => document.querySelector("#agent-list .agent-row"));
  assert.equal(await other.evaluate(() => localStorage.getItem("novra.lock")), "on");
  await other.locator('#applock [data-k="1"]').click();
  assert.equal(await other.locator("#applock-hint").innerText(), "Не удалось проверить PIN-код");
  assert.equal(await other.locator("#applock .pin-dot.on").count(), 0);
  await rig.shot(other, "status-unknown");
  // It asks again every few seconds.
  const start = asked;
  await new Promise((ok) => {
    const t = setInterval(() => {
      if (asked >= start + 2) {
        clearInterval(t);
        ok();
      }
    }, 100);
  });
  assert.ok(await other.locator("#applock:not(.hidden)").count());
  assert.equal(await other.evaluate(() => localStorage.getItem("novra.lock")), "on");

  // The lock is switched off on this computer; once the status answers
  // again, it says so, and the screen goes.
  await rig.invoke("app_lock_disable", { current: "2468" });
  await other.unroute("**/__ipc/app_lock_status");
  await other.waitForSelector("#applock.hidden", { state: "attached", timeout: scaled(15000) });
  assert.equal(await other.evaluate(() => localStorage.getItem("novra.lock")), "off");
  assert.deepEqual(other.errors, []);
  await other.close();
});

test("changing and removing the PIN from the settings", async () => {
  await page.reload();
  await page.waitForSelector("#agent-list .agent-row");
  // The stored flag put the screen up early; the status took it down.
  await page.waitForFunction(() => !document.querySelector("#applock:not(.hidden)"));
  await rig.invoke("app_lock_set", { pin: "1357", current: null });
  await openSettings();
  await page.waitForFunction(() => document.querySelector("#settings-lock").checked);
  await page.locator("#settings-lock-change").click();
  await promptTitle("Текущий PIN-код");
  await answerPrompt("1357");
  await promptTitle("Новый PIN-код");
  await answerPrompt("8642");
  await answerPrompt("8642");
  await waitToast("PIN-код изменён");
  assert.deepEqual(await rig.invoke("app_lock_verify", { pin: "8642" }), { ok: true, attemptsLeft: 5, lockoutUntil: 0 });

  // Removing with a wrong PIN says so and keeps the lock.
  await page.locator("#settings-lock").uncheck();
  await promptTitle("Выключить защиту");
  assert.equal(await page.locator("#pin-prompt .pin-sub").innerText(), "Введите действующий PIN-код.");
  await answerPrompt("0000");
  await waitToast("Неверный PIN-код");
  await page.waitForFunction(() => document.querySelector("#settings-lock").checked);
  await page.locator("#settings-lock").uncheck();
  await answerPrompt("8642");
  await waitToast("Вход по PIN-коду выключен");
  await page.waitForFunction(() => !document.querySelector("#settings-lock").checked);
  assert.equal(rig.readData("app_lock.json"), null);
  await page.waitForFunction(() => localStorage.getItem("novra.lock") === "off");
  assert.deepEqual(page.errors, []);
});

test("out of sight for a minute, or five minutes without focus, locks; a shorter absence only shields", async () => {
  await rig.invoke("app_lock_set", { pin: "1357", current: null });
  const p2 = await rig.page({ clock: true });
  await rig.open(p2);
  await p2.waitForSelector("#applock:not(.hidden)");
  await p2.keyboard.type("1357");
  await p2.waitForSelector("#applock.hidden", { state: "attached" });
  const setVisible = (visible) => p2.evaluate((v) => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (v ? "visible" : "hidden") });
    document.dispatchEvent(new Event("visibilitychange"));
  }, visible);
  const state = () => p2.evaluate(() => {
    const el = document.querySelector("#applock");
    return !el || el.classList.contains("hidden") ? "open" : el.classList.contains("shield") ? "shield" : "locked";
  });

  await setVisible(false);
  assert.equal(await state(), "shield");
  await rig.shot(p2, "shield");
  await p2.clock.fastForward(30000);
  await setVisible(true);
  assert.equal(await state(), "open");

  await setVisible(false);
  await p2.clock.fastForward(61000);
  await setVisible(true);
  assert.equal(await state(), "locked");
  await p2.keyboard.type("1357");
  await p2.waitForSelector("#applock.hidden", { state: "attached" });

  // Focus away while on screen: five minutes lock it.
  await p2.evaluate(() => window.dispatchEvent(new Event("blur")));
  await p2.clock.fastForward(299000);
  assert.equal(await state(), "open");
  await p2.clock.fastForward(2000);
  assert.equal(await state(), "locked");
  await p2.keyboard.type("1357");
  await p2.waitForSelector("#applock.hidden", { state: "attached" });
  assert.deepEqual(p2.errors, []);
  await p2.close();
  await rig.invoke("app_lock_disable", { current: "1357" });
});

test("five wrong PINs bring the wait: the keypad is dimmed and takes nothing until it ends", async () => {
  await rig.invoke("app_lock_set", { pin: "2468", current: null });
  await page.reload();
  await page.waitForSelector("#applock:not(.hidden)");
  for (let i = 1; i <= 5; i++) {
    await typeOnLock("9999");
    if (i < 5) await page.waitForFunction((n) => document.querySelector("#applock-hint")?.textContent === `Неверный PIN-код. Осталось попыток: ${n}`, 5 - i);
  }
  await page.waitForFunction(() => /^Слишком много попыток\. Подождите 0:(30|29)$/.test(document.querySelector("#applock-hint")?.textContent));
  assert.ok(await page.locator("#applock-keys.waiting").count());
  await rig.shot(page, "lockout");
  await page.keyboard.type("2468");
  assert.equal(await dots("#applock"), 0);
  assert.equal(await locked(), true);
  // The countdown moves each second.
  const first = await hint();
  await page.waitForFunction((t) => document.querySelector("#applock-hint")?.textContent !== t, first);
  assert.match(await hint(), /^Слишком много попыток\. Подождите 0:2\d$/);
});
