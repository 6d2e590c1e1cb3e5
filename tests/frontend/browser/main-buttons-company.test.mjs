// Every visible button of the main window does something signed in to a
// company account with a bridge agent open (where the entries of screens not
// in this build stay hidden).
import { after, before, test } from "node:test";
import { startFakeBridge } from "./fake-bridge.mjs";
import { pressEach } from "./main-buttons.mjs";
import { Rig } from "./rig.mjs";

const rig = new Rig("main-buttons-company");

before(async () => {
  await rig.start();
});

after(() => rig.stop());

test("signed in to a company with a bridge agent open every visible button does something", async () => {
  const bridge = await startFakeBridge();
  try {
    rig.writeData("agents.json", []);
    rig.writeData("session.json", {
      bridgeUrl: bridge.base, login: "anna", sessionToken: "s-1", refreshToken: "r-1",
      expiresAt: "2099-01-01T00:00:00Z", tenant: { id: "t1", name: "Ромашка" },
    });
    await pressEach(rig, async (page) => {
      await rig.open(page);
      await page.waitForSelector('.agent-row.selected[data-agent="lawyer"]');
      await page.waitForSelector("#topic-btn:not(.hidden)");
    }, "company account");
  } finally {
    await bridge.stop();
  }
});
