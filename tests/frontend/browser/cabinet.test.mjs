// The cabinet against the real core and the scripted bridge: the overview's
// figures and recent chats (times given as seconds and as dates alike), an
// unreachable dashboard told with a retry while the agents still list, the
// refresh offered only where it refreshes, rentals under billing, and the
// documents section withdrawing a consent.
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startFakeBridge } from "./fake-bridge.mjs";
import { Rig } from "./rig.mjs";

const rig = new Rig("cabinet");
let bridge;
const now = Math.floor(Date.now() / 1000);

before(async () => {
  bridge = await startFakeBridge();
  rig.writeData("session.json", bridge.session());
  rig.writeData("agents.json", []);
  Object.assign(bridge.cabinet, {
    dashboard: {
      totals: { agents: 2, active24h: 1, messages24h: 7 },
      agents: [
        { id: "lawyer", name: "Ольга", lastTs: now - 60, lastPreview: "Договор готов", lastRole: "assistant", messages24h: 5, messagesRecent: 9 },
        { id: "sales", name: "Пётр", lastTs: new Date((now - 120) * 1000).toISOString(), lastPreview: "", lastRole: "user", messages24h: 2, messagesRecent: 2 },
        { id: "ghost", name: "", lastTs: 0, messages24h: 0, messagesRecent: 0 },
      ],
    },
    activity: { items: [{ agentId: "lawyer", agentName: "Ольга", role: "assistant", text: "Готово", ts: now - 30 }] },
    rentals: [{ id: "r1", professionId: "copy", professionName: "Копирайтер", months: 1, status: "active", expiresAt: "2031-02-03T00:00:00Z" }],
  });
  await rig.start();
});

after(async () => {
  await rig.stop();
  await bridge?.stop();
});

async function openCabinet(page) {
  await page.locator("#vk-account-btn").click();
  await page.locator('#settings-shortcuts [data-legacy="cabinet-btn"]').click();
  await page.waitForSelector("#cabinet-view:not(.hidden)");
}

const section = (page, id) => page.locator(`#cabinet-nav [data-sec="${id}"]`).click();

test("the overview draws the bridge's figures and recent chats; an entry opens its chat", async () => {
  const page = await rig.page();
  await rig.open(page);
  await page.waitForSelector('.agent-row[data-agent="lawyer"]');
  await openCabinet(page);
  assert.equal(await page.locator("#cabinet-title").innerText(), "Обзор");
  assert.equal(await page.locator("#cabinet-sub").innerText(), "Здравствуйте, Ромашка");
  await page.waitForSelector("#cabinet-body .cab-figures");
  const figures = await page.locator("#cabinet-body .cab-figure b").allInnerTexts();
  assert.deepEqual(figures.slice(0, 3), ["2", "1", "7"]);
  assert.match(figures[3], /^\d\d:\d\d$/);
  const recent = await page.locator("#cabinet-body .cab-line").evaluateAll((els) => els.map((e) => e.dataset.open));
  assert.deepEqual(recent, ["lawyer", "sales", "lawyer"]);
  assert.match(await page.locator('#cabinet-body .cab-line[data-open="sales"]').first().innerText(), /без текста/);
  assert.match(await page.locator('#cabinet-body .cab-line[data-open="sales"]').first().innerText(), /\d\d:\d\d/);
  await rig.shot(page, "overview");

  await section(page, "stats");
  const rows = await page.locator("#cabinet-body .cab-table tbody tr").evaluateAll((rs) => rs.map((r) => r.innerText.split("\t")));
  assert.deepEqual(rows, [["Ольга", "5", "9"], ["Пётр", "2", "2"]]);
  await section(page, "agents");
  assert.match(await page.locator('#cabinet-body [data-open="lawyer"]').innerText(), /Договор готов/);
  assert.match(await page.locator('#cabinet-body [data-open="lawyer"]').innerText(), /Ответил \d\d:\d\d/);
  assert.match(await page.locator('#cabinet-body [data-open="sales"]').innerText(), /Ваш вопрос \d\d:\d\d/);

  await section(page, "overview");
  await page.locator('#cabinet-body .cab-line[data-open="sales"]').first().click();
  await page.waitForSelector("#cabinet-view.hidden", { state: "attached" });
  await page.waitForFunction(() => /Пётр/.test(document.querySelector("#chat-title")?.innerText ?? ""));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("an unreachable dashboard is told with a retry on the overview and statistics; the agents still list; refresh only where it refreshes", async () => {
  bridge.cabinet.down = true;
  const page = await rig.page();
  await rig.open(page);
  await page.waitForSelector('.agent-row[data-agent="lawyer"]');
  await openCabinet(page);
  await page.waitForSelector("#cabinet-body .cab-failure");
  assert.match(await page.locator("#cabinet-body .cab-failure").innerText(), /^Не удалось загрузить кабинет: /);
  await section(page, "stats");
  assert.ok(await page.locator("#cabinet-body .cab-failure").count());
  await section(page, "agents");
  assert.ok(await page.locator('#cabinet-body [data-open="lawyer"]').count());
  const refresh = {};
  for (const id of ["overview", "agents", "stats", "billing", "consent", "support", "settings"]) {
    await section(page, id);
    refresh[id] = await page.locator("#cabinet-refresh-btn").isVisible();
  }
  assert.deepEqual(refresh, { overview: true, agents: true, stats: true, billing: false, consent: false, support: false, settings: false });
  bridge.cabinet.down = false;
  await section(page, "overview");
  await page.locator('#cabinet-body [data-act="retry"]').click();
  await page.waitForSelector("#cabinet-body .cab-figures");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#cabinet-view.hidden", { state: "attached" });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("billing lists the rentals; documents withdraw the marketing consent, which then shows as not accepted", async () => {
  Object.assign(bridge.consent.status.accepted, { terms: true, pdn: true, marketing: true });
  bridge.consent.status.acceptedAt.marketing = "2026-03-05T10:00:00Z";
  const page = await rig.page();
  await rig.open(page);
  await openCabinet(page);
  await section(page, "billing");
  await page.waitForSelector("#cabinet-body .cab-rental");
  assert.equal(await page.locator("#cabinet-body .cab-rental").innerText(), "Копирайтер\nРаботает · до 3 февраля 2031 г.");
  await section(page, "consent");
  await page.waitForSelector('#cabinet-body [data-type="marketing"]');
  assert.match(await page.locator('[data-type="terms"]').innerText(), /Принято 2 марта 2026 г\./);
  assert.match(await page.locator('[data-type="terms"]').innerText(), /Редакция от 1 марта 2026 г\./);
  await page.locator('[data-type="marketing"] [data-act="withdraw"]').click();
  await page.waitForSelector("#confirm-modal:not(.hidden)");
  await page.locator("#confirm-ok").click();
  await page.waitForFunction(() => /Не принято/.test(document.querySelector('[data-type="marketing"]')?.innerText ?? ""));
  assert.deepEqual(bridge.consent.withdrawals, ["marketing"]);
  await section(page, "settings");
  assert.match(await page.locator("#cabinet-body").innerText(), /t1\.novra\.app/);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("without an account the cabinet offers the sign-in, and the office view names the cause instead of the connection", async () => {
  rmSync(join(rig.dataDir, "session.json"));
  const page = await rig.page();
  await rig.open(page);
  await openCabinet(page);
  const failure = page.locator("#cabinet-body .cab-failure");
  await failure.waitFor();
  assert.match(await failure.innerText(), /^Не удалось загрузить кабинет: Сессия не найдена/);
  assert.ok(await failure.locator('[data-act="retry"]').count());
  await failure.locator('[data-act="signin"]').click();
  await page.waitForSelector("#login-screen:not(.hidden)");
  assert.ok(await page.locator("#cabinet-view.hidden").count());
  assert.ok(await page.locator("#login-back:not(.hidden)").count());
  await page.locator("#login-back").click();
  await page.waitForSelector("#login-screen.hidden", { state: "attached" });

  // With no account the office is this computer's own, whose bridge the
  // rig never starts: the view says why there is no office and offers the
  // sign-in, with no sections that cannot load and no word of a connection.
  await page.locator("#office-open-btn").click();
  const absence = page.locator("#office-body .op-absent");
  await absence.waitFor();
  const text = await absence.innerText();
  assert.match(text, /^(В этой сборке нет офиса этого компьютера|Офис этого компьютера ещё запускается)/);
  assert.doesNotMatch(text, /соединение/);
  assert.equal(await page.locator("#office-nav .op-nav-btn").count(), 0);
  await absence.locator('[data-act="sign-in"]').click();
  await page.waitForSelector("#login-screen:not(.hidden)");
  await page.locator("#login-back").click();
  await page.waitForSelector("#login-screen.hidden", { state: "attached" });
  await rig.shot(page, "no-account");
  assert.deepEqual(page.errors, []);
  await page.context().close();
  rig.writeData("session.json", bridge.session());
});
