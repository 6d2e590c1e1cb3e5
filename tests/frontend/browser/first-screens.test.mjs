// The first screens of a build without host mode's programs, as a new user
// meets them: no office of this computer (no panel, no problem line, no dead
// section tabs), the cause kept for the settings' host section; and no screen
// on the way carries developer text — build folders, setting keys, the
// system's English transport errors, raw ISO times or another platform's
// words.
import assert from "node:assert/strict";
import { mkdirSync, utimesSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { Rig, harnessPath } from "./rig.mjs";

const rig = new Rig("first-screens");
const configDir = join(rig.home, "claude-eva");
let page;

const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// [what, pattern] that no visible text may match.
const DEVELOPER_TEXT = [
  ["the build folder", new RegExp(escape(dirname(harnessPath)))],
  ["the host resources", /resources\/(host|whisper|piper)/],
  ["a missing-bundle line", /В бандле нет/],
  ["a setting key", /\b(supportAgentUrl|pillHotkey|claudeTimeoutSec|apiEnabled|maxConcurrent)\b/],
  ["the stored accelerator", /CmdOrCtrl/],
  ["a Mac home folder", /\/Users\//],
  ["a Mac", /\bMac\b|macOS|⌘/],
  ["Windows", /\bWindows\b/],
  ["a raw ISO time", /\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/],
  ["an English transport error", /Couldn't|Failed to connect|Could not resolve|Connection refused|timed out/i],
];

// The text a user sees now: the page's visible text and the placeholders
// and values of the visible fields.
async function shownText() {
  return page.evaluate(() => {
    const visible = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden";
    const fields = [...document.querySelectorAll("input, textarea")].filter(visible).map((e) => `${e.placeholder} ${e.value}`);
    return `${document.body.innerText}\n${fields.join("\n")}`;
  });
}

async function clean(where) {
  const text = await shownText();
  for (const [what, pattern] of DEVELOPER_TEXT) {
    const hit = pattern.exec(text);
    assert.equal(hit, null, `${where}: ${what} on screen: …${hit ? text.slice(Math.max(0, hit.index - 60), hit.index + 60) : ""}…`);
  }
}

let closed;

before(async () => {
  mkdirSync(configDir, { recursive: true });
  writeFileSync(join(configDir, "settings.json"), "{}");
  // The configuration folder was last touched at a known moment: the
  // dashboard shows it as the agent's activity.
  const touched = new Date(Date.UTC(2026, 1, 3, 9, 7));
  utimesSync(join(configDir, "settings.json"), touched, touched);
  const probe = createServer();
  await new Promise((ok) => probe.listen(0, "127.0.0.1", ok));
  closed = probe.address().port;
  await new Promise((ok) => probe.close(ok));
  await rig.start();
  page = await rig.page();
});

after(() => rig.stop());

test("the first start offers no office of this computer when the build has no bridge server", async () => {
  await rig.open(page);
  await page.waitForSelector("#welcome:not(.hidden)");
  // The window asked and was told: no such office in this build.
  const status = await rig.invoke("host_status");
  assert.equal(status.hostResources, false);
  assert.match(String(status.bridgeProblem), /В бандле нет ресурсов host-режима/);
  // Time for the wait for this computer's office to have answered.
  await page.waitForFunction(() => performance.now() > 3000);
  assert.equal(await page.locator("#office-panel-host .op-panel").count(), 0);
  assert.equal(await page.locator(".op-problem, .op-nav-btn").count(), 0);
  await rig.shot(page, "welcome");
  await clean("the first screen");

  // The cause is kept for the settings' host section, in words.
  await page.locator("#vk-account-btn").click();
  await page.waitForSelector("#settings-modal:not(.hidden)");
  await page.waitForFunction(() => document.querySelector("#host-state")?.textContent.includes("id хоста"));
  assert.match(await page.locator("#host-state").textContent(),
    /\nмост не запускается: в этой сборке нет программ автономного доступа \(подробности в журнале приложения\)$/);
  await page.waitForFunction(() => document.querySelector("#cfg-pillHotkey")?.value);
  await rig.shot(page, "settings");
  await clean("the settings dialog");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#settings-modal.hidden", { state: "attached" });
  assert.match(rig.logText(), /мост не запущен: В бандле нет ресурсов host-режима/);

  // The sidebar's office entries open a view that says there is no office
  // here and offers the sign-in, with no section that cannot load.
  for (const entry of ["#office-open-btn", "#vk-tasks-link"]) {
    await page.locator(entry).click();
    await page.waitForSelector("#office-view:not(.hidden) .op-absent");
    assert.equal(await page.locator("#office-view .op-absent p").innerText(),
      "В этой сборке нет офиса этого компьютера. Войдите в аккаунт NOVRA — и здесь появятся почта, задачи и встречи компании.");
    assert.equal(await page.locator("#office-nav .op-nav-btn").count(), 0);
    assert.equal(await page.locator("#office-refresh-btn").isVisible(), false);
    assert.equal(await page.locator("#office-view .op-error").count(), 0);
    await clean(`the office view from ${entry}`);
    await rig.shot(page, `office-${entry.slice(1)}`);
    await page.locator("#office-close-btn").click();
  }
  await page.locator("#office-open-btn").click();
  await page.locator('#office-view [data-act="sign-in"]').click();
  await page.waitForSelector("#login-screen:not(.hidden)");
  assert.ok(await page.locator("#office-view.hidden").count());
  await clean("the login screen");
  await page.locator("#login-back").click();
  await page.waitForSelector("#login-screen.hidden", { state: "attached" });
  assert.deepEqual(page.errors, []);
});

test("the screens a new user walks through carry no developer text", async () => {
  // The connect dialog, each kind.
  await page.locator("#onb-connect").click();
  await page.waitForSelector("#connect-modal:not(.hidden)");
  for (const kind of ["local", "ssh", "http"]) {
    await page.locator(`#connect-segments [data-kind=${kind}]`).click();
    await clean(`the connect dialog (${kind})`);
  }
  await page.locator("#connect-segments [data-kind=local]").click();
  await page.locator("#f-name").fill("Ева");
  await page.locator("#connect-submit").click();
  assert.match(await page.locator("#connect-status").innerText(), /\/home\/имя\/\.claude-eva/);
  await clean("the connect dialog's check");
  await page.locator("#connect-close").click();

  // Agents with a history whose times are ISO stamps, one of them an agent
  // server on this computer that is not running.
  await rig.invoke("add_agent", { agent: { id: "eva", name: "Ева", role: "Юрист", model: "sonnet", status: "online", avatarInitial: "Е",
    color: "#6d5ef8", connector: { kind: "local", configDir } } });
  await rig.invoke("add_agent", { agent: { id: "srv", name: "Сервер", role: "", model: "sonnet", status: "online", avatarInitial: "С",
    color: "#6d5ef8", connector: { kind: "http", url: `http://127.0.0.1:${closed}/a` } } });
  mkdirSync(join(rig.dataDir, "history"), { recursive: true });
  rig.writeData("history/eva.json", [
    { role: "user", text: "Проверь договор", ts: "2026-02-03T09:05:00.000Z", attachments: [] },
    { role: "agent", text: "Готово", ts: "2026-02-03 12:06", attachments: [] },
  ]);
  await page.reload();
  await page.waitForSelector('.agent-row[data-agent="eva"]');
  await page.locator('.agent-row[data-agent="srv"]').click();
  await page.waitForSelector('.agent-row.selected[data-agent="srv"]');
  await page.locator("#composer").fill("Ты тут?");
  await page.locator("#composer").press("Enter");
  await page.waitForSelector("#messages .msg-row.notice", { timeout: 30000 });
  await clean("a chat with an agent server that is not running");

  // The dashboard with the agents' activity, and the activity feed.
  await page.locator("#sb-dashboard").click();
  await page.waitForSelector("#dashboard-view:not(.hidden)");
  await page.waitForSelector(".dash-last", { timeout: 30000 });
  assert.equal(await page.locator(".dash-last").first().innerText(), "Активность: 03.02, 12:07");
  await rig.shot(page, "dashboard");
  await clean("the dashboard");
  await page.locator("#dash-activity-btn").click();
  await page.waitForSelector("#activity-view:not(.hidden) .act-line");
  const eva = page.locator("#activity-view .act-block", { has: page.locator('[data-open-agent="eva"]') });
  assert.deepEqual(await eva.locator(".act-ts").allInnerTexts(), ["03.02, 12:06", "03.02, 12:05"]);
  await clean("the activity feed");
  await page.locator("#activity-close-btn").click();
  await page.locator("#dash-close-btn").click();

  // Support without a support address: kept here, said in words.
  await page.evaluate(() => document.querySelector("#support-btn").click());
  await page.waitForSelector("#support-modal:not(.hidden)");
  await page.locator("#support-text").fill("Не запускается");
  await page.locator("#support-send").click();
  await page.waitForFunction(() => document.querySelector("#support-status.warn"));
  await clean("the support dialog");
  await page.keyboard.press("Escape");
  assert.deepEqual(page.errors, []);
});
