// The window's crash reports reach the signed-in bridge through the core:
// the queue in local storage is sent under the session's reports address
// and emptied only once the bridge took it.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startFakeBridge } from "./fake-bridge.mjs";
import { Rig, scaled } from "./rig.mjs";

const rig = new Rig("reports");
let bridge;

before(async () => {
  bridge = await startFakeBridge();
  rig.writeData("session.json", {
    bridgeUrl: bridge.base, login: "anna", sessionToken: "s-1", refreshToken: "r-1",
    expiresAt: "2099-01-01T00:00:00Z", tenant: { id: "t1", name: "Ромашка" },
  });
  rig.writeData("agents.json", []);
  await rig.start();
});

after(async () => {
  await rig.stop();
  await bridge?.stop();
});

test("an uncaught error is delivered to the bridge and leaves the queue", async () => {
  const page = await rig.page();
  await rig.open(page);
  await page.evaluate(() => setTimeout(() => {
    throw new TypeError("сломалось в окне");
  }));
  await page.waitForFunction(() => localStorage.getItem("novra.reports.lastSent") !== null);
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("novra.reports.queue") || "[]")), []);
  const sent = bridge.seen("POST", "/app/s-1/reports").map((r) => JSON.parse(r.body).reports);
  const report = sent.flat().find((r) => r.errorType === "TypeError");
  assert.ok(report, JSON.stringify(sent));
  assert.equal(report.kind, "crash");
  assert.match(report.message, /сломалось/);
  assert.equal(report.deviceId, await page.evaluate(() => localStorage.getItem("novra.reports.deviceId")));
  await page.context().close();
});

test("a report the bridge refuses stays queued for the next try", async () => {
  const session = (token) => rig.writeData("session.json", {
    bridgeUrl: bridge.base, login: "anna", sessionToken: token, refreshToken: "",
    expiresAt: "2099-01-01T00:00:00Z", tenant: { id: "t1", name: "Ромашка" },
  });
  session("s-2"); // an address the bridge does not know: 404
  const page = await rig.page();
  await rig.open(page);
  await page.evaluate(() => setTimeout(() => {
    throw new RangeError("ещё раз");
  }));
  while (!bridge.seen("POST", "/app/s-2/reports").length) await new Promise((ok) => setTimeout(ok, 50));
  // Back on a session the bridge knows, the next error sends the kept
  // report along with itself.
  session("s-1");
  await page.waitForFunction(() => {
    if (localStorage.getItem("novra.reports.lastSent")) return true;
    setTimeout(() => {
      throw new Error("снова");
    });
    return false;
  }, null, { polling: 500, timeout: scaled(20000) });
  const delivered = bridge.seen("POST", "/app/s-1/reports").map((r) => JSON.parse(r.body).reports).flat();
  assert.ok(delivered.some((r) => r.errorType === "RangeError"), JSON.stringify(delivered));
  await page.context().close();
});
