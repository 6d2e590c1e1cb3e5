// A signed-in start while the bridge is down: the account's last agent list
// (kept under an older per-login key, moved to the bridge+tenant+login key)
// is shown with the "server unreachable" banner, and when the bridge answers
// again the window reloads the account's agents and drops the banner.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, test } from "node:test";
import { accountStoreKey } from "../../../frontend/src/ui/storage.js";
import { startFakeBridge } from "./fake-bridge.mjs";
import { Rig, scaled } from "./rig.mjs";

const rig = new Rig("recovery");
let port;
let dead;
let bridge;
let page;

before(async () => {
  // A loopback port with nothing behind it yet.
  const probe = createServer();
  await new Promise((ok) => probe.listen(0, "127.0.0.1", ok));
  port = probe.address().port;
  await new Promise((ok) => probe.close(ok));
  dead = `http://127.0.0.1:${port}`;
  rig.writeData("bridge.json", { url: dead });
  rig.writeData("session.json", {
    bridgeUrl: dead, login: "anna", sessionToken: "s-1", refreshToken: "r-1",
    expiresAt: "2099-01-01T00:00:00Z", tenant: { id: "t1", name: "Ромашка" },
  });
  rig.writeData("agents.json", []);
  await rig.start();
  page = await rig.page({
    storage: {
      "novra.account.agents:account:anna": JSON.stringify([
        { id: "lawyer", name: "Ольга (сохранённая)", role: "Договоры", model: "sonnet", status: "online",
          connector: { kind: "http", url: `${dead}/api/agents/lawyer` } },
      ]),
    },
  });
  await rig.open(page);
});

after(async () => {
  await rig.stop();
  await bridge?.stop();
});

test("the kept list shows while the bridge is unreachable", async () => {
  await page.waitForSelector('.agent-row[data-agent="lawyer"]');
  assert.match(await page.locator('.agent-row[data-agent="lawyer"] .row-name').textContent(), /сохранённая/);
  await page.waitForSelector("#offline-banner:not(.hidden)");
  assert.equal(await page.locator("#offline-banner-text").textContent(), "Сервер недоступен. Проверяем связь…");
  const keys = await page.evaluate(() => Object.keys(localStorage));
  assert.ok(!keys.includes("novra.account.agents:account:anna"), keys.join(", "));
  assert.ok(keys.includes(accountStoreKey("novra.account.agents", { login: "anna", tenantId: "t1", bridge: dead })), keys.join(", "));
  assert.equal(await page.locator("#vk-account-name").textContent(), "anna");
  await rig.shot(page, "bridge-down");
});

test("when the bridge answers again the account's agents come back", async () => {
  bridge = await startFakeBridge({ port });
  await page.waitForSelector("#offline-banner.hidden", { state: "attached", timeout: scaled(20000) });
  await page.waitForFunction(() => document.querySelector('.agent-row[data-agent="lawyer"] .row-name')?.textContent === "Ольга");
  assert.ok(await page.locator('.agent-row[data-agent="sales"]').count());
  assert.ok(bridge.seen("GET", "/api/agents").length >= 1);
  assert.deepEqual(page.errors, []);
});
