// Phones against the real core: the pairing dialog's four cards (no sign-in,
// a password sign-in with a counting-down code, a link sign-in that falls
// back to the connection code, this computer's own bridge with host mode's
// card), and the settings dialog's phone areas — the phone API switch, host
// mode's state, card and key rotation, local accounts and paired devices,
// with a phone signing in through the real phone API.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startFakeBridge } from "./fake-bridge.mjs";
import { decodeQr, hostResources } from "./host-resources.mjs";
import { Rig, artifactsDir, scaled } from "./rig.mjs";

const rig = new Rig("phone");
let bridge;
let apiPort;

const freePort = () => new Promise((ok) => {
  const s = createServer();
  s.listen(0, "127.0.0.1", () => {
    const { port } = s.address();
    s.close(() => ok(port));
  });
});

const session = (extra = {}) => rig.writeData("session.json", bridge.session(extra));

// The QR drawn in the page, shown large (its modules stay sharp) and read
// back from a screenshot.
async function qrText(locator, name) {
  mkdirSync(artifactsDir, { recursive: true });
  await locator.evaluate((img) => {
    img.style.width = "420px";
    img.style.height = "420px";
  });
  const file = join(artifactsDir, `phone-qr-${name}.png`);
  await locator.screenshot({ path: file });
  return decodeQr(file);
}

// Asks `probe` again until it gives a true value (at most a minute).
async function until(probe) {
  const end = Date.now() + scaled(60000);
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error("condition not reached in time");
    await new Promise((ok) => setTimeout(ok, 200));
  }
}

const waitToast = (page, want) =>
  page.waitForFunction((t) => document.querySelector("#toast-inner")?.innerText === t, want);

async function openPairing(page) {
  await page.locator("#vk-phone-qr-link").click();
  await page.waitForSelector("#pairing-modal:not(.hidden)");
}

async function openSettings(page) {
  await page.locator("#vk-account-btn").click();
  await page.waitForSelector("#settings-modal:not(.hidden)");
}

before(async () => {
  bridge = await startFakeBridge();
  apiPort = await freePort();
  rig.writeData("agents.json", []);
  rig.writeData("config.json", { maxConcurrent: 3, claudeTimeoutSec: 900, apiPort, apiEnabled: false, supportAgentUrl: "" });
  await rig.start({ env: { ...hostResources(rig.home), NOVRA_TEST_PHONE_ADDRESS: "127.0.0.1" } });
});

after(async () => {
  await rig.stop();
  await bridge?.stop();
});

test("without a sign-in the dialog shows the three steps and asks for no code", async () => {
  rig.writeData("session.json", "");
  const page = await rig.page();
  await rig.open(page);
  await openPairing(page);
  await page.waitForSelector('#pairing-qr-area [data-card="steps"]');
  const steps = await page.locator("#pairing-qr-area li").allInnerTexts();
  assert.deepEqual(steps, [
    "Установите приложение NOVRA Raveve из App Store или Google Play.",
    "На экране входа введите свои логин и пароль (те же, что на этом компьютере).",
    "Готово — ваши агенты и переписка синхронизируются на телефон.",
  ]);
  assert.equal(bridge.seen("POST", "/api/pairing").length, 0);
  // Escape closes it, and so does a press on the backdrop.
  await page.keyboard.press("Escape");
  await page.waitForSelector("#pairing-modal.hidden", { state: "attached" });
  await openPairing(page);
  await page.mouse.click(5, 5);
  await page.waitForSelector("#pairing-modal.hidden", { state: "attached" });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("a password sign-in gets a code whose QR is the bridge's link, counting down to a new code; closing stops it", async () => {
  session();
  bridge.pairing.lifeMs = 69500;
  const page = await rig.page({ clock: true });
  await rig.open(page);
  await openPairing(page);
  await page.waitForSelector('#pairing-qr-area [data-card="code"]');
  // The countdown moves only when the test says: a busy machine's seconds
  // (a screenshot may take several) do not count.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 2000));
  const code = await page.locator(".pairing-code").innerText();
  assert.match(code, /^K7Q\d+M9$/);
  assert.equal(await qrText(page.locator("#pairing-qr-area .phone-qr"), "code"), `novra://pair?code=${code}`);
  assert.match(await page.locator(".pairing-countdown").innerText(), /^Код действует ещё 1:0\d$/);
  await rig.shot(page, "pairing-code");
  await page.clock.fastForward(10000);
  assert.match(await page.locator(".pairing-countdown").innerText(), /^Код действует ещё 0:5\d$/);
  assert.ok(await page.locator('[data-act="new-code"].hidden').count());

  await page.clock.fastForward(60000);
  assert.equal(await page.locator(".pairing-countdown").innerText(), "Код истёк — создайте новый");
  // The page's clock now runs more than a minute ahead of the bridge's: the
  // new code lives long enough to still be counting down here.
  bridge.pairing.lifeMs = 600000;
  await page.clock.resume();
  await page.locator('[data-act="new-code"]').click();
  await page.waitForFunction((old) => {
    const c = document.querySelector(".pairing-code")?.innerText;
    return c && c !== old;
  }, code);
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  const shown = await page.locator(".pairing-countdown").innerText();
  assert.match(shown, /^Код действует ещё \d:\d\d$/);
  await page.locator("#pairing-close").click();
  await page.clock.fastForward(5000);
  assert.equal(await page.locator(".pairing-countdown").innerText(), shown);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("a link sign-in is told the bridge's refusal and gets the connection code, which it can refresh and copy", async () => {
  session({ sessionToken: "link-1", link: true });
  const page = await rig.page();
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: rig.base });
  await rig.open(page);
  await openPairing(page);
  await page.waitForSelector('#pairing-qr-area [data-card="connect"]');
  assert.match(await page.locator("#toast-inner").innerText(), /409/);
  const link = await page.locator(".pairing-link").innerText();
  assert.match(link, /^novra:\/\/connect\?bridge=/);
  assert.equal(await qrText(page.locator("#pairing-qr-area .phone-qr"), "connect"), link);
  assert.match(await page.locator(".pairing-meta").first().innerText(), /^Код: C\d+$/);
  assert.match(await page.locator(".pairing-meta").nth(1).innerText(), /^Действует до: /);
  await page.locator('[data-act="refresh"]').click();
  await page.waitForFunction((old) => {
    const l = document.querySelector(".pairing-link")?.innerText;
    return l && l !== old;
  }, link);
  const fresh = await page.locator(".pairing-link").innerText();
  await page.locator('[data-act="copy-link"]').click();
  await waitToast(page, "Ссылка скопирована");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), fresh);
  await page.locator("#pairing-close").click();

  // A bridge that cannot be reached: the error line names the failure.
  session({ bridgeUrl: "http://127.0.0.1:9", sessionToken: "link-2", link: true });
  await openPairing(page);
  await page.waitForSelector("#pairing-error:not(.hidden)");
  assert.match(await page.locator("#pairing-error").innerText(), /^Не удалось создать код подключения: /);
  assert.equal(await page.locator("#pairing-qr-area").innerHTML(), "");
  await page.context().close();
});

test("this computer's own bridge gets host mode's card, whose QR and copy carry the connection link", async () => {
  session({ local: true });
  const page = await rig.page();
  await rig.open(page);
  await openPairing(page);
  await page.waitForSelector('#pairing-qr-area [data-card="host"]');
  const card = await rig.invoke("host_pairing_qr");
  assert.equal(await qrText(page.locator("#pairing-qr-area .phone-qr"), "host"), card.payload);
  await page.locator('[data-act="copy-local"]').click();
  await waitToast(page, "Ссылка скопирована");
  assert.equal(await rig.clipboard(), card.payload);
  await rig.shot(page, "pairing-host");
  await page.context().close();
});

test("settings: host mode's state, its card, and a key rotation that asks first", async () => {
  rig.writeData("session.json", "");
  // Host mode comes up within a few of its passes; the box is filled when
  // the window starts.
  const before = await until(async () => {
    const s = await rig.invoke("host_status");
    return s.bridgeRunning === true && s.published === true && s;
  });
  const page = await rig.page();
  await rig.open(page);
  await openSettings(page);
  await page.waitForFunction(() => /^🟢 мост 127\.0\.0\.1:\d+ · агентов: \d+\n🟢 издатель → /.test(document.querySelector("#host-state").textContent));
  await page.locator("#host-qr-btn").click();
  await page.waitForSelector("#host-qr-area .phone-qr");
  const lines = (await page.locator("#host-state").textContent()).split("\n");
  assert.equal(lines[2], `id хоста: ${before.svcId}`);
  assert.match(lines[1], /^(🟢|🔴) издатель → .* \(.*\)$/);
  const card = await rig.invoke("host_pairing_qr");
  assert.equal(await page.locator("#host-qr-area .host-name").innerText(), `${card.name} · ${card.svcId}`);
  assert.ok([card.payload, card.payloadFull].includes(await qrText(page.locator("#host-qr-area .phone-qr"), "settings-host")));
  await page.locator('#host-qr-area [data-act="copy-full"]').click();
  await until(async () => (await rig.clipboard()) === card.payloadFull);

  // Declined: nothing is called and the card stays.
  page.once("dialog", (d) => d.dismiss());
  await page.locator("#host-rotate-btn").click();
  assert.equal((await rig.invoke("host_status")).svcId, before.svcId);
  assert.equal(await page.locator("#host-qr-area .host-name").innerText(), `${card.name} · ${card.svcId}`);

  // Accepted: a new key, shown in the card and the state box.
  let asked = "";
  page.once("dialog", (d) => {
    asked = d.message();
    d.accept();
  });
  await page.locator("#host-rotate-btn").click();
  await page.waitForFunction((old) => {
    const t = document.querySelector("#host-qr-area .host-name")?.innerText ?? "";
    return t && !t.endsWith(old);
  }, before.svcId, { timeout: scaled(60000) });
  assert.equal(asked, "Перевыпустить доступ? Старый QR и все подключённые по нему телефоны перестанут работать.");
  const rotated = await rig.invoke("host_status");
  assert.notEqual(rotated.svcId, before.svcId);
  // The bridge restarts on the new key; the section follows it back up
  // rather than staying on the moment it was down.
  await page.waitForFunction((id) => {
    const lines = document.querySelector("#host-state").textContent.split("\n");
    return lines[0].startsWith("🟢 мост") && lines[2] === `id хоста: ${id}`;
  }, rotated.svcId, { timeout: scaled(60000) });
  assert.ok(await page.locator("#host-qr-btn:not(.hidden)").count());
  await rig.shot(page, "settings-host");
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("settings: the phone switch, a local account whose password is shown once, and a phone that signs in with it", async () => {
  rig.writeData("session.json", "");
  const page = await rig.page();
  await rig.open(page);
  await openSettings(page);
  await page.waitForSelector("#settings-config-form:not(.hidden)");
  assert.equal(await page.locator("#mob-enabled").isChecked(), false);
  // The lists are asked for after the form shows.
  await page.waitForFunction(() => document.querySelector("#mob-users-list").innerText === "Учёток пока нет" &&
    document.querySelector("#mob-devices-list").innerText === "Нет подключённых устройств");

  // A save that fails flips the switch back: the data folder takes no new
  // file while it is marked immutable (root writes whatever the mode), or
  // for an ordinary user while it has no write permission.
  const asRoot = process.getuid() === 0;
  if (asRoot) execFileSync("chattr", ["+i", rig.dataDir]);
  else chmodSync(rig.dataDir, 0o555);
  try {
    // A click, not check(): the switch may already be back by the time
    // check() would look at it.
    await page.locator("#mob-enabled").click();
    await page.waitForSelector("#mob-status.bad");
  } finally {
    if (asRoot) execFileSync("chattr", ["-i", rig.dataDir]);
    else chmodSync(rig.dataDir, 0o700);
  }
  assert.match(await page.locator("#mob-status").innerText(), /^Ошибка: /);
  assert.equal(await page.locator("#mob-enabled").isChecked(), false);
  assert.equal(rig.readJson("config.json").apiEnabled, false);
  await page.locator("#mob-enabled").check();
  await page.waitForSelector("#mob-status.ok");
  assert.equal(await page.locator("#mob-status").innerText(), "✓ Мобильный доступ включён");
  assert.equal(rig.readJson("config.json").apiEnabled, true);
  assert.equal(rig.readJson("config.json").claudeTimeoutSec, 900);
  assert.equal(await page.locator("#cfg-apiEnabled").isChecked(), true);

  // Bad logins: none, and one the native side refuses.
  await page.locator("#mob-user-add").click();
  assert.equal(await page.locator("#mob-status").innerText(), "Укажите логин");
  await page.locator("#mob-user-login").fill("телефон");
  await page.locator("#mob-user-add").click();
  await page.waitForFunction(() => document.querySelector("#mob-status").innerText === "Логин: только латиница, цифры и . _ -");
  assert.ok(await page.locator("#mob-user-created.hidden").count());

  // An empty password: the native side makes one, shown once.
  await page.locator("#mob-user-login").fill("  phone1 ");
  await page.locator("#mob-user-add").click();
  await page.waitForSelector("#mob-user-created:not(.hidden)");
  const pair = await page.locator("#mob-user-created .phone-secret").innerText();
  const [login, password] = pair.split(" / ");
  assert.equal(login, "phone1");
  assert.ok(password.length >= 8, pair);
  assert.equal(await page.locator("#mob-user-login").inputValue(), "");
  await page.waitForSelector('#mob-users-list [data-login="phone1"]');
  await page.locator('#mob-user-created [data-act="copy-pair"]').click();
  await waitToast(page, "Скопировано");
  assert.equal(await rig.clipboard(), pair);

  // A phone signs in through the phone API with it.
  const res = await fetch(`http://127.0.0.1:${apiPort}/api/login`, {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ login, password, deviceName: "Pixel 9" }),
  });
  assert.equal(res.status, 200);

  // Closed, the dialog keeps no trace of the password; reopened, the card
  // stays hidden and the phone is listed.
  await page.locator("#settings-done").click();
  assert.equal((await page.content()).includes(password), false);
  await openSettings(page);
  assert.ok(await page.locator("#mob-user-created.hidden").count());
  assert.equal((await page.content()).includes(password), false);
  await page.waitForSelector('#mob-devices-list [data-device]');
  assert.match(await page.locator("#mob-devices-list").innerText(), /Pixel 9\s+был в сети: /);
  await rig.shot(page, "settings-phone");
  await page.locator('#mob-devices-list [data-act="revoke"]').click();
  await waitToast(page, "Устройство отозвано");
  await page.waitForFunction(() => document.querySelector("#mob-devices-list").innerText === "Нет подключённых устройств");
  assert.equal((await rig.invoke("list_paired_devices")).filter((d) => d.revoked).length, 1);

  await page.locator('#mob-users-list [data-act="remove-user"]').click();
  await page.waitForFunction(() => document.querySelector("#mob-users-list").innerText === "Учёток пока нет");
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
