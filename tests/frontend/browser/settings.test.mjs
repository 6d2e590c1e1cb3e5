// The settings dialog against the real core: preferences re-read at every
// opening, accent and theme, the shortcuts, the configuration form (bounds,
// keys it does not show kept, and nothing written before a read succeeded),
// the pill's hot key (recorded from the keyboard, refused, taken by
// "another program" with the fallback shown), clearing the agent list, and
// the support dialog with a support endpoint of our own.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, test } from "node:test";
import { Rig } from "./rig.mjs";

const rig = new Rig("settings");
let page;
let support;          // our support endpoint
const received = [];  // bodies it got
let supportStatus = 200;

const agents = [
  { id: "anna", name: "Анна", role: "Юрист", model: "sonnet", status: "online", avatarInitial: "А", color: "#6d5ef8", connector: { kind: "mock" } },
];

const toast = () => page.locator("#toast-inner").innerText();
const waitToast = (t) => page.waitForFunction((want) => document.querySelector("#toast-inner")?.innerText === want, t);

async function openSettings() {
  await page.locator("#vk-account-btn").click();
  await page.waitForSelector("#settings-modal:not(.hidden)");
  await page.waitForSelector("#settings-config-form:not(.hidden)");
}

async function closeSettings() {
  await page.locator("#settings-done").click();
  await page.waitForSelector("#settings-modal.hidden", { state: "attached" });
}

before(async () => {
  support = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      received.push({ url: req.url, body: JSON.parse(body || "null") });
      res.writeHead(supportStatus, { "Content-Type": "application/json" });
      res.end("{}");
    });
  });
  await new Promise((ok) => support.listen(0, "127.0.0.1", ok));
  rig.writeData("agents.json", agents);
  // Keys the form does not show, which a save must keep.
  rig.writeData("config.json", {
    maxConcurrent: 3, claudeTimeoutSec: 900, apiPort: 8741, apiEnabled: false, supportAgentUrl: "",
    pillHotkey: "CmdOrCtrl+Shift+Space", pillPos: { x: 120.5, y: 640 }, deviceTokenTtlDays: 45,
  });
  await rig.start();
  page = await rig.page();
  await rig.open(page);
  await page.waitForSelector('.agent-row[data-agent="anna"]');
});

after(async () => {
  await rig.stop();
  support?.close();
});

test("preferences are read at every opening and stored at once; accent and theme apply at once", async () => {
  await openSettings();
  assert.equal(await page.locator("#settings-agent-count").innerText(), "1");
  assert.equal(await page.locator("#settings-push").isChecked(), true);
  assert.equal(await page.locator("#settings-default-model").inputValue(), "sonnet");
  // No stored accent: the first swatch carries the ring.
  assert.equal(await page.locator("#settings-accent .accent-swatch.selected").getAttribute("title"), "ZURA");
  await page.locator("#settings-sound").uncheck();
  assert.equal(await page.evaluate(() => localStorage.getItem("novra.sound")), "off");
  await page.locator("#settings-reports").uncheck();
  assert.equal(await page.evaluate(() => localStorage.getItem("novra.reports.enabled")), "0");
  await page.locator("#settings-default-model").selectOption("opus");
  assert.equal(await page.evaluate(() => localStorage.getItem("novra.defaultModel")), "opus");
  await page.locator('#settings-accent [title="Emerald"]').click();
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--accent").trim()), "#10b981");
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("novra.accent"))), { c: "#10b981", deep: "#047857" });
  assert.equal(await page.locator("#settings-accent .accent-swatch.selected").getAttribute("title"), "Emerald");
  await page.locator('#settings-theme-toggle [data-theme-val="light"]').click();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
  assert.equal(await page.evaluate(() => localStorage.getItem("novra.theme")), "light");
  await rig.shot(page, "dialog-light");
  await page.locator('#settings-theme-toggle [data-theme-val="dark"]').click();
  await closeSettings();

  // Changed elsewhere between two openings: shown as stored now.
  await page.evaluate(() => {
    localStorage.setItem("novra.push", "off");
    localStorage.setItem("novra.sound", "on");
  });
  await openSettings();
  assert.equal(await page.locator("#settings-push").isChecked(), false);
  assert.equal(await page.locator("#settings-sound").isChecked(), true);
  // Escape closes it; a press on the backdrop does too.
  await page.keyboard.press("Escape");
  await page.waitForSelector("#settings-modal.hidden", { state: "attached" });
  await openSettings();
  await page.mouse.click(5, 5);
  await page.waitForSelector("#settings-modal.hidden", { state: "attached" });
  assert.deepEqual(page.errors, []);
});

test("a shortcut closes the dialog and opens its screen once; screens not in this build have none", async () => {
  await openSettings();
  const visible = await page.locator("#settings-shortcuts .settings-shortcut:not(.hidden)").evaluateAll((els) => els.map((e) => e.dataset.legacy));
  assert.deepEqual(visible, [
    "cabinet-btn", "files-open-btn", "dashboard-btn", "connect-agent-btn", "discover-btn", "pairing-btn", "support-btn",
  ]);
  await page.keyboard.press("Escape");
  await page.waitForSelector("#settings-modal.hidden", { state: "attached" });
  const screens = [
    ["files-open-btn", "#files-view:not(.hidden)", "#files-close-btn"],
    ["dashboard-btn", "#dashboard-view:not(.hidden)", "#dash-close-btn"],
    ["connect-agent-btn", "#connect-modal:not(.hidden)", null],
    ["discover-btn", "#discover-modal:not(.hidden)", "#discover-close"],
    ["pairing-btn", "#pairing-modal:not(.hidden)", "#pairing-close"],
    ["cabinet-btn", "#cabinet-view:not(.hidden)", "#cabinet-close-btn"],
    ["support-btn", "#support-modal:not(.hidden)", "#support-close"],
  ];
  for (const [legacy, shown, close] of screens) {
    await openSettings();
    await page.locator(`#settings-shortcuts [data-legacy="${legacy}"]`).click();
    await page.waitForSelector(shown);
    assert.ok(await page.locator("#settings-modal.hidden").count(), legacy);
    if (close) await page.locator(close).click();
    else await page.keyboard.press("Escape");
    await page.waitForFunction((sel) => !document.querySelector(sel), shown);
  }
});

test("the sections stand in their order, each under its caption: the scan of this computer under «Агенты», before «О приложении»", async () => {
  await openSettings();
  // Each caption with what follows it up to the next caption or the end.
  const sections = await page.locator("#settings-modal").evaluate((modal) => {
    const out = [];
    const walker = document.createTreeWalker(modal, NodeFilter.SHOW_ELEMENT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.classList.contains("settings-section-title") && !n.classList.contains("phone-sub")) out.push({ title: n.textContent.trim(), ids: [] });
      else if (n.id && out.length) out.at(-1).ids.push(n.id);
    }
    return out;
  });
  const titles = sections.map((s) => s.title);
  const at = (t) => titles.indexOf(t);
  assert.ok(at("Мобильный доступ") >= 0 && at("Агенты") === at("Мобильный доступ") + 1, titles.join(" | "));
  assert.equal(at("О приложении"), at("Агенты") + 1, titles.join(" | "));
  assert.equal(at("Аккаунт NOVRA"), at("О приложении") + 1, titles.join(" | "));
  const agents = sections[at("Агенты")].ids;
  for (const id of ["settings-scan-local", "settings-scan-status"]) assert.ok(agents.includes(id), id);
  assert.ok(!sections[at("Аккаунт NOVRA")].ids.includes("settings-scan-local"));
  // The caption is set apart from the section above it by a rule.
  assert.equal(await page.locator('[data-i18n="settings.section.agents"]').evaluate((t) => t.previousElementSibling?.className), "settings-rule");
  await page.locator('[data-i18n="settings.section.agents"]').scrollIntoViewIfNeeded();
  await rig.shot(page, "agents-section");
  await closeSettings();
});

test("the configuration form keeps its bounds and the keys it does not show", async () => {
  await openSettings();
  assert.equal(await page.locator("#cfg-maxConcurrent").inputValue(), "3");
  assert.equal(await page.locator("#cfg-claudeTimeoutSec").inputValue(), "900");
  // The stored "CmdOrCtrl" reads as the key on this keyboard; applied
  // unchanged, the stored form stays as it was written.
  assert.equal(await page.locator("#cfg-pillHotkey").inputValue(), "Ctrl+Shift+Space");
  assert.equal(await page.locator("#cfg-pillHotkey").getAttribute("placeholder"), "Ctrl+Shift+Space");
  await page.locator("#cfg-pillHotkey-apply").click();
  await page.waitForFunction(() => document.querySelector("#pill-hotkey-status")?.textContent === "✓ Хоткей активен: Ctrl+Shift+Space");
  assert.equal(rig.readJson("config.json").pillHotkey, "CmdOrCtrl+Shift+Space");
  assert.equal(await page.locator("#cfg-save").isDisabled(), false);
  const cases = [
    { conc: "", timeout: "", port: "", want: [1, 180, 8741] },
    { conc: "0", timeout: "0", port: "0", want: [1, 180, 8741] },
    { conc: "-3", timeout: "5", port: "9000", want: [1, 10, 9000] },
    { conc: "4", timeout: "600", port: "8741", want: [4, 600, 8741] },
  ];
  for (const c of cases) {
    await page.locator("#cfg-maxConcurrent").fill(c.conc);
    await page.locator("#cfg-claudeTimeoutSec").fill(c.timeout);
    await page.locator("#cfg-apiPort").fill(c.port);
    await page.locator("#cfg-save").click();
    await page.waitForFunction(() => document.querySelector("#cfg-status")?.textContent === "✓ Сохранено");
    const stored = rig.readJson("config.json");
    assert.deepEqual([stored.maxConcurrent, stored.claudeTimeoutSec, stored.apiPort], c.want, JSON.stringify(c));
    assert.deepEqual(stored.pillPos, { x: 120.5, y: 640 });
    assert.equal(stored.deviceTokenTtlDays, 45);
    assert.equal(stored.pillHotkey, "CmdOrCtrl+Shift+Space");
    // The next save's line must be its own, not this one's left behind.
    await page.evaluate(() => {
      const line = document.querySelector("#cfg-status");
      line.classList.add("hidden");
      line.textContent = "";
    });
  }
  // A save the native side refuses says why, and the button works again.
  await page.route("**/__ipc/set_config", (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify({ err: "Запись config.json.tmp: нет места" }) }));
  await page.locator("#cfg-save").click();
  await page.waitForFunction(() => document.querySelector("#cfg-status.bad")?.textContent === "Ошибка: Запись config.json.tmp: нет места");
  assert.equal(await page.locator("#cfg-save").isDisabled(), false);
  await page.unroute("**/__ipc/set_config");
  await closeSettings();
});

test("with no configuration read in this window nothing is saved, and the read's failure is shown", async () => {
  const before = rig.readData("config.json");
  const sets = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/__ipc/set_config")) sets.push(r.postData());
  });
  await page.route("**/__ipc/get_config", (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify({ err: "канал закрыт" }) }));
  await page.locator("#vk-account-btn").click();
  await page.waitForFunction(() => document.querySelector("#settings-config-loading")?.textContent === "Не удалось загрузить конфигурацию: канал закрыт");
  assert.ok(await page.locator("#settings-config-form:not(.hidden)").count());
  assert.equal(await page.locator("#cfg-save").isDisabled(), true);
  // The phone switch writes the same file: it waits for a read as well.
  assert.equal(await page.locator("#mob-enabled").isDisabled(), true);
  await page.locator("#mob-enabled").click({ force: true });
  await page.locator("#cfg-save").click({ force: true });
  await page.locator("#settings-config-form").evaluate((f) => f.requestSubmit());
  await rig.shot(page, "config-unread");
  assert.deepEqual(sets, []);
  assert.equal(rig.readData("config.json"), before);
  await page.unroute("**/__ipc/get_config");
  await closeSettings();
  // The next opening reads it and the form works again.
  await openSettings();
  assert.equal(await page.locator("#cfg-save").isDisabled(), false);
  assert.equal(await page.locator("#mob-enabled").isDisabled(), false);
  await closeSettings();
});

test("the hot key: recorded from the keyboard and applied, a keypad key and a bare letter waiting, an empty one refused", async () => {
  await openSettings();
  await page.locator("#cfg-pillHotkey-record").click();
  assert.equal(await page.locator("#pill-hotkey-status").innerText(), "Нажмите сочетание клавиш…");
  assert.equal(await page.locator("#cfg-pillHotkey").getAttribute("placeholder"), "Нажмите сочетание клавиш…");
  await page.keyboard.press("KeyK");
  assert.equal(await page.locator("#pill-hotkey-status").innerText(), "Добавьте модификатор: Ctrl, Alt или Shift");
  await page.keyboard.down("Shift");
  assert.equal(await page.locator("#cfg-pillHotkey").inputValue(), "Shift");
  await page.keyboard.press("Numpad5");
  assert.equal(await page.locator("#cfg-pillHotkey").inputValue(), "Shift");
  // Escape would end it; the dialog stays open while recording.
  await page.keyboard.press("Space");
  await page.keyboard.up("Shift");
  assert.equal(await page.locator("#cfg-pillHotkey").inputValue(), "Shift+Space");
  await page.waitForFunction(() => document.querySelector("#pill-hotkey-status")?.textContent === "✓ Хоткей активен: Shift+Space");
  await waitToast("Горячая клавиша применена");
  assert.equal(rig.readJson("config.json").pillHotkey, "Shift+Space");
  assert.equal(await rig.pressHotkey("Shift+Space"), true);
  assert.equal(await rig.pressHotkey("CmdOrCtrl+Shift+Space"), false);

  // Escape during a recording puts the old text back.
  await page.locator("#cfg-pillHotkey-record").click();
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#cfg-pillHotkey").inputValue(), "Shift+Space");
  assert.ok(await page.locator("#settings-modal:not(.hidden)").count());

  await page.locator("#cfg-pillHotkey").fill("   ");
  await page.locator("#cfg-pillHotkey-apply").click();
  assert.equal(await page.locator("#pill-hotkey-status").innerText(), "Укажите горячую клавишу");

  // A save of the form afterwards keeps the new hot key.
  await page.locator("#cfg-save").click();
  await page.waitForFunction(() => document.querySelector("#cfg-status")?.textContent === "✓ Сохранено");
  assert.equal(rig.readJson("config.json").pillHotkey, "Shift+Space");

  await page.locator("#cfg-pillHotkey").fill("CmdOrCtrl+Shift+Space");
  await page.locator("#cfg-pillHotkey-apply").click();
  await page.waitForFunction(() => document.querySelector("#pill-hotkey-status")?.textContent === "✓ Хоткей активен: Ctrl+Shift+Space");
  assert.equal(await page.locator("#cfg-pillHotkey").inputValue(), "Ctrl+Shift+Space");
  await closeSettings();
  assert.deepEqual(page.errors, []);
});

test("hot keys another program holds: the fallback at start is shown, and a refused key leaves the old one working", async () => {
  await rig.restartHarness({ NOVRA_HARNESS_TAKEN_HOTKEYS: "CmdOrCtrl+Shift+Space,Alt+Space" });
  await page.goto(rig.url);
  await page.waitForSelector('.agent-row[data-agent="anna"]');
  await openSettings();
  await page.waitForFunction(() => document.querySelector("#pill-hotkey-status")?.textContent === "Основной комбо занят — активен запасной: Ctrl+Shift+M");
  assert.equal(await page.locator("#cfg-pillHotkey").inputValue(), "Ctrl+Shift+M");
  await rig.shot(page, "hotkey-fallback");
  // config.json keeps the key asked for.
  assert.equal(rig.readJson("config.json").pillHotkey, "CmdOrCtrl+Shift+Space");

  await page.locator("#cfg-pillHotkey").fill("Alt+Space");
  await page.locator("#cfg-pillHotkey-apply").click();
  await page.waitForFunction(() => document.querySelector("#pill-hotkey-status")?.textContent.startsWith("Не удалось: Не удалось зарегистрировать 'Alt+Space'"));
  assert.match(await toast(), /^Не удалось: Не удалось зарегистрировать 'Alt\+Space'/);
  assert.equal(await rig.pressHotkey("CmdOrCtrl+Shift+M"), true);
  assert.equal(rig.readJson("config.json").pillHotkey, "CmdOrCtrl+Shift+Space");

  // A text that is no accelerator at all.
  await page.locator("#cfg-pillHotkey").fill("Ctrl+Ctrl");
  await page.locator("#cfg-pillHotkey-apply").click();
  await page.waitForFunction(() => document.querySelector("#pill-hotkey-status")?.textContent.startsWith("Не удалось: Некорректная горячая клавиша 'Ctrl+Ctrl'"));
  await closeSettings();
  await rig.restartHarness();
  await page.goto(rig.url);
  await page.waitForSelector('.agent-row[data-agent="anna"]');
});

test("support: blanks are refused, an unreachable endpoint keeps the request here, a working one delivers it", async () => {
  await page.evaluate(() => document.querySelector("#support-btn").click());
  await page.waitForSelector("#support-modal:not(.hidden)");
  await page.locator("#support-text").fill("   ");
  await page.locator("#support-send").click();
  await waitToast("Опишите проблему");
  assert.ok(await page.locator("#support-status.hidden").count());

  // No endpoint at all: kept on this computer, with its path.
  await page.locator("#support-text").fill("Пилюля не открывается");
  await page.locator("#support-send").click();
  await page.waitForFunction(() => document.querySelector("#support-status.warn"));
  const saved = await page.locator("#support-status").innerText();
  assert.match(saved, /^Сохранено локально: .*\/\.novra-agents\/support\/.*\.json\. Отправится при следующей попытке\. /);
  assert.equal(await page.locator("#support-text").inputValue(), "Пилюля не открывается");
  assert.equal(await page.locator("#support-send-label").innerText(), "Повторить");
  await rig.shot(page, "support-saved");

  // Our endpoint answers.
  const config = rig.readJson("config.json");
  await rig.invoke("set_config", { config: { ...config, supportAgentUrl: `http://127.0.0.1:${support.address().port}/support` } });
  await page.locator("#support-send").click();
  await page.waitForFunction(() => document.querySelector("#support-status.ok"));
  assert.equal(await page.locator("#support-status").innerText(), "✓ Отправлено. Обращение отправлено в поддержку");
  assert.equal(await page.locator("#support-text").inputValue(), "");
  assert.equal(received.at(-1).body.text, "Пилюля не открывается");
  // Escape closes it; the text typed stays for the next opening.
  await page.locator("#support-text").fill("ещё");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#support-modal.hidden", { state: "attached" });
  await page.evaluate(() => document.querySelector("#support-btn").click());
  assert.equal(await page.locator("#support-text").inputValue(), "ещё");
  assert.ok(await page.locator("#support-status.hidden").count());
  await page.locator("#support-close").click();
  await rig.invoke("set_config", { config });
});

test("clearing the agent list asks first, and an empty list only says so", async () => {
  await openSettings();
  await page.locator("#settings-logout").click();
  await page.waitForSelector("#confirm-modal:not(.hidden)");
  assert.equal(await page.locator("#confirm-title").innerText(), "Выйти из системы агентов?");
  // The confirmation lies above the settings dialog.
  const z = await page.evaluate(() => [getComputedStyle(document.querySelector("#confirm-modal")).zIndex, getComputedStyle(document.querySelector("#settings-modal")).zIndex]);
  assert.deepEqual(z, ["97", "95"]);
  await page.keyboard.press("Escape");
  assert.ok(await page.locator("#settings-modal:not(.hidden)").count(), "Escape closed only the confirmation");
  await page.locator("#settings-logout").click();
  await page.locator("#confirm-ok").click();
  await waitToast("Все агенты убраны из приложения");
  assert.ok(await page.locator("#settings-modal.hidden").count());
  assert.deepEqual(rig.readJson("agents.json"), []);
  await page.waitForSelector("#welcome:not(.hidden)");
  await openSettings();
  assert.equal(await page.locator("#settings-agent-count").innerText(), "0");
  await page.locator("#settings-logout").click();
  await waitToast("Список агентов уже пуст");
  assert.ok(await page.locator("#confirm-modal.hidden").count());
  await closeSettings();
  assert.deepEqual(page.errors, []);
});
