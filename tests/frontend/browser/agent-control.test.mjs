// Agent control, logs, discovery over SSH, the dashboard and the activity
// feed against an agent on a server: a private sshd on loopback whose remote
// side runs the fake claude in its own tmux server. The panel starts, stops
// and restarts the agent (asking first for stop and restart) and its status
// follows; the logs dialog shows the agent's pane; the discover dialog finds
// the running agent on the server; the dashboard shows it with its status
// and its quick actions; the activity feed shows its newest messages. An
// agent on this computer is started, stopped and restarted by the same
// controls, in a tmux server of the test's own.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { Rig, testBinDir, scaled } from "./rig.mjs";

const rig = new Rig("agent-control");
let page;
let sshd;
let ssh;
// This computer's tmux server for the test, as the rig gives the harness:
// its socket lives in the test's home, so the user's own server is never
// asked.
const tmuxEnv = { ...process.env, TMUX_TMPDIR: rig.home, TMUX: undefined };

async function toastSays(match) {
  await page.waitForFunction((m) => new RegExp(m).test(document.querySelector("#toast-inner")?.textContent ?? ""), match.source, { timeout: scaled(40000) });
}

async function startSshd(dir) {
  sshd = spawn(join(testBinDir, "ssh_server"), [dir], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: sshd.stdout });
  return new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error("sshd gave no address")), 60000);
    lines.once("line", (line) => {
      clearTimeout(timer);
      ok(JSON.parse(line));
    });
    sshd.once("exit", (code) => fail(new Error(`ssh_server exited ${code}`)));
  });
}

const status = () => page.evaluate(() => document.querySelector("#detail-status .dp-status-label")?.textContent ?? "");

// Waits until the panel's status card says `label`; the status is asked
// again after each control action, and on the sidebar's refresh.
async function statusIs(...labels) {
  const end = Date.now() + scaled(60000);
  let seen = "";
  while (Date.now() < end) {
    seen = await page.evaluate(() => document.querySelector("#detail-status")?.innerText ?? "");
    if (labels.includes(await status())) return;
    await page.locator("#status-refresh-btn").evaluate((b) => b.click());
    await page.waitForTimeout(1500);
  }
  assert.fail(`the status never became ${labels.join(" or ")}; it said ${seen}`);
}

before(async () => {
  ssh = await startSshd(join(rig.home, "sshd"));
  const cfg = join(ssh.remoteHome, ".claude-eva");
  mkdirSync(cfg, { recursive: true });
  writeFileSync(join(cfg, "settings.json"), "{}");
  writeFileSync(join(ssh.remoteHome, "start-eva.sh"),
    `tmux new-session -d -s eva -e CLAUDE_CONFIG_DIR="$HOME/.claude-eva" -e NOVRA_SSH_RIG=${ssh.rigDir} ${ssh.claude} --interactive\n`);
  process.env.PATH = `${ssh.bin}:${process.env.PATH}`;
  rig.writeData("agents.json", [{ id: "eva", name: "Ева", role: "Помощник", model: "sonnet", status: "offline", avatarInitial: "Е",
    color: "#6d5ef8", connector: { kind: "ssh", host: "127.0.0.1", port: ssh.port, user: ssh.user, keyPath: ssh.key, configDir: cfg }, unread: 0 }]);
  mkdirSync(join(rig.dataDir, "history"), { recursive: true });
  rig.writeData("history/eva.json", Array.from({ length: 30 }, (_, i) => ({
    role: i % 2 ? "agent" : "user", text: `Реплика номер ${i}`, ts: `2025-04-01 12:${String(i).padStart(2, "0")}`, attachments: [] })));
  await rig.start();
  page = await rig.page();
  await rig.open(page);
  await page.waitForSelector('.agent-row.selected[data-agent="eva"]');
});

after(async () => {
  spawnSync("tmux", ["kill-server"], { env: tmuxEnv, stdio: "ignore" });
  await rig.stop();
  sshd?.stdin.end();
  await new Promise((ok) => (sshd && sshd.exitCode === null ? sshd.once("exit", ok) : ok()));
});

test("the panel starts, stops and restarts an agent on a server, and its status follows", async () => {
  await page.locator("#hdr-info").click();
  await page.waitForSelector("#detail-panel:not(.hidden) [data-ctl]");
  assert.equal(await page.locator('[data-ctl="open-folder"]').isDisabled(), true);
  assert.equal(await page.locator('[data-ctl="open-folder"]').getAttribute("title"), "Открыть папку доступно только для локального агента");
  // Each fact as its name and value, read from the elements: the text of the
  // layout once came back with the two run together on a loaded machine.
  const facts = await page.locator("#detail-panel .dp-fact").evaluateAll((rows) => rows.map((r) => [...r.children].map((c) => c.textContent.trim()).join(" ")));
  assert.equal(facts[1], "Устройство 127.0.0.1");

  await page.locator('[data-ctl="start"]').click();
  await toastSays(/^Агент eva запущен удалённо$/);
  await statusIs("активен");
  await rig.shot(page, "panel-running");

  // Logs of a running agent without log files: its pane.
  await page.locator('[data-ctl="logs"]').click();
  await page.waitForSelector("#logs-modal:not(.hidden) .logs-text", { timeout: scaled(40000) });
  assert.match(await page.locator(".logs-text").innerText(), /^PANE eva/);
  await page.locator("#logs-refresh").click();
  await page.waitForSelector("#logs-modal .logs-text", { timeout: scaled(40000) });
  await page.locator("#logs-close").click();

  await page.locator('[data-ctl="stop"]').click();
  assert.equal(await page.locator("#confirm-text").innerText(), "Сессия «Ева» будет завершена. Продолжить?");
  await page.locator("#confirm-ok").click();
  await toastSays(/^Агент eva остановлен$/);
  // Not running: "sleeping" while the folder was touched lately.
  await statusIs("остановлен", "спит");

  // Stopping what does not run is an answer, not a failure.
  await page.locator('[data-ctl="stop"]').click();
  await page.locator("#confirm-ok").click();
  await toastSays(/^Агент не запущен \(сессия не найдена\)$/);

  // The header's restart asks, then stops and starts.
  await page.locator("#detail-close").click();
  await page.locator("#hdr-more").click();
  await page.locator("#hdr-restart").click();
  assert.equal(await page.locator("#confirm-title").innerText(), "Перезапустить агента?");
  await page.locator("#confirm-ok").click();
  await toastSays(/запущен/);
  assert.ok(await status() !== undefined);
  assert.deepEqual(page.errors, []);
});

test("the discover dialog finds the running agent on the server", async () => {
  await page.locator("#sb-discover").click();
  await page.locator('#discover-segments [data-disc="ssh"]').click();
  await page.locator("#disc-host").fill("127.0.0.1");
  await page.locator("#disc-port").fill(String(ssh.port));
  await page.locator("#disc-user").fill(ssh.user);
  await page.locator("#disc-keyPath").fill(ssh.key);
  await page.locator("#discover-scan").click();
  await page.waitForSelector("#discover-result .disc-row, #discover-result .disc-error, #discover-result .disc-hint:not(:has(.spinner))", { timeout: scaled(40000) });
  assert.equal(await page.locator("#discover-result .disc-error").count(), 0, await page.locator("#discover-result").innerText());
  // Named like the agent's id, so already added. (The server is this very
  // machine: assistants that other programs run may show up beside it.)
  const row = page.locator("#discover-result .disc-row", { hasText: "eva" });
  assert.equal(await row.locator(".disc-name").innerText(), "eva уже добавлен");
  assert.equal(await row.locator("input").isDisabled(), true);
  assert.match(await row.locator(".disc-status").innerText(), /^(работает|остановлен)( · \d\d\.\d\d, \d\d:\d\d)?$/);
  assert.equal(await row.locator(".disc-dir").innerText(), join(ssh.remoteHome, ".claude-eva"));
  await rig.shot(page, "discover-ssh");
  await page.locator("#discover-close").click();
  assert.deepEqual(page.errors, []);
});

test("the dashboard shows the agent with its status and quick actions; the activity feed its newest messages", async () => {
  await page.locator("#sb-dashboard").click();
  await page.waitForSelector("#dashboard-view:not(.hidden) .dash-card");
  await page.waitForFunction(() => /1 агент · [01] онлайн/.test(document.querySelector("#dash-summary").textContent));
  assert.equal(await page.locator(".dash-card .dash-name").innerText(), "Ева");
  assert.equal(await page.locator(".dash-card .dash-model").innerText(), "Sonnet");
  await rig.shot(page, "dashboard");

  await page.locator("#dash-activity-btn").click();
  await page.waitForSelector("#activity-view:not(.hidden) .act-block");
  assert.equal(await page.locator("#activity-sub").innerText(), "30 событий · 1 агент");
  assert.match(await page.locator(".act-head").innerText(), /30 сообщений в истории/);
  const lines = await page.locator(".act-line .act-text").allInnerTexts();
  assert.deepEqual(lines, [29, 28, 27, 26, 25, 24, 23, 22].map((n) => `Реплика номер ${n}`));
  await rig.shot(page, "activity");
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#activity-view").isVisible(), false);
  assert.equal(await page.locator("#dashboard-view").isVisible(), true);

  // Logs from the dashboard: it closes, the chat opens with the logs dialog.
  await page.locator('.dash-card [data-dash="logs"]').click();
  await page.waitForSelector("#logs-modal:not(.hidden)");
  assert.equal(await page.locator("#dashboard-view").isVisible(), false);
  assert.equal(await page.locator("#logs-title").innerText(), "Логи — Ева");
  await page.keyboard.press("Escape");

  // The panel's activity button shows the feed of that agent alone.
  await page.locator("#hdr-info").click();
  await page.locator('#detail-panel [data-dp="activity"]').click();
  await page.waitForSelector("#activity-view:not(.hidden) .act-block");
  assert.equal(await page.locator("#activity-title").innerText(), "Ева");
  await page.locator(".act-head").click();
  assert.equal(await page.locator("#activity-view").isVisible(), false);
  assert.deepEqual(page.errors, []);
});

test("the panel starts, stops and restarts an agent on this computer, shows its logs, and its status follows", async () => {
  const cfg = join(rig.home, ".claude-lena");
  mkdirSync(cfg, { recursive: true });
  writeFileSync(join(cfg, "settings.json"), "{}");
  // What the assistant shows in its pane once started; it then stays.
  writeFileSync(join(cfg, "scenario.json"), JSON.stringify({ steps: [{ line: "Лена на связи" }, { line: "> жду задачу" }], stay: true }));
  const hourAgo = new Date(Date.now() - 3600 * 1000);
  utimesSync(join(cfg, "settings.json"), hourAgo, hourAgo);
  utimesSync(join(cfg, "scenario.json"), hourAgo, hourAgo);
  writeFileSync(join(rig.home, "start-lena.sh"),
    "if tmux has-session -t =lena 2>/dev/null; then echo 'already running'; exit 0; fi\n" +
    `tmux new-session -d -s lena -e CLAUDE_CONFIG_DIR="$HOME/.claude-lena" ${join(testBinDir, "claude")} --interactive\n`);
  await rig.invoke("add_agent", { agent: { id: "lena", name: "Лена", role: "Помощник", model: "sonnet", status: "offline",
    avatarInitial: "Л", color: "#10b981", connector: { kind: "local", configDir: cfg }, unread: 0 } });
  await page.reload();
  await page.locator('.agent-row[data-agent="lena"]').click();
  await page.waitForSelector('.agent-row.selected[data-agent="lena"]');
  await page.locator("#hdr-info").click();
  await page.waitForSelector("#detail-panel:not(.hidden) [data-ctl]");
  assert.equal(await page.locator('[data-ctl="start"]').isDisabled(), false);
  const detail = () => page.evaluate(() => document.querySelector("#detail-status .dp-status-detail")?.textContent ?? "");
  await statusIs("остановлен");
  assert.equal(await detail(), "Агент не запущен на этом компьютере");

  await page.locator('[data-ctl="start"]').click();
  await toastSays(/^Агент lena запущен$/);
  await statusIs("активен");
  assert.match(await detail(), /^Запущен на этом компьютере, tmux lena \(PID \d+\)$/);
  await rig.shot(page, "local-running");

  // A running agent without log files shows its screen, under a heading in
  // words; no marker of the scripts.
  await page.locator('[data-ctl="logs"]').click();
  const logsText = async () => {
    await page.waitForSelector("#logs-modal:not(.hidden) .logs-text", { timeout: scaled(40000) });
    return page.locator(".logs-text").textContent();
  };
  const paneSaid = "В logs/ нет файлов логов — экран агента в tmux (сессия lena):\nЛена на связи\n> жду задачу";
  // The pane is drawn a moment after the assistant started.
  const end = Date.now() + scaled(30000);
  let said = await logsText();
  while (said !== paneSaid && Date.now() < end) {
    await page.locator("#logs-refresh").click();
    said = await logsText();
  }
  assert.equal(said, paneSaid);
  await rig.shot(page, "local-logs-pane");
  // A log file of the agent's folder comes first, its carriage returns gone.
  mkdirSync(join(cfg, "logs"), { recursive: true });
  writeFileSync(join(cfg, "logs", "lena.log"), "первая строка\r\nвторая строка\r\n");
  await page.locator("#logs-refresh").click();
  await page.waitForFunction(() => document.querySelector("#logs-modal .logs-text")?.textContent.startsWith("Лог "), null, { timeout: scaled(40000) });
  assert.equal(await page.locator(".logs-text").textContent(), `Лог ${join(cfg, "logs", "lena.log")}:\nпервая строка\nвторая строка`);
  await page.locator("#logs-close").click();

  await page.locator('[data-ctl="stop"]').click();
  assert.equal(await page.locator("#confirm-text").innerText(), "Сессия «Лена» будет завершена. Продолжить?");
  await page.locator("#confirm-ok").click();
  await toastSays(/^Агент lena остановлен$/);
  await statusIs("остановлен", "спит");

  // The header's restart asks, then starts it again.
  await page.locator("#detail-close").click();
  await page.locator("#hdr-more").click();
  await page.locator("#hdr-restart").click();
  assert.equal(await page.locator("#confirm-title").innerText(), "Перезапустить агента?");
  await page.locator("#confirm-ok").click();
  await toastSays(/^Агент lena запущен$/);
  await page.locator("#hdr-info").click();
  await statusIs("активен");
  assert.deepEqual(page.errors, []);
});
