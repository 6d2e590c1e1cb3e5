// Every visible button of the main window does something in the empty window.
import { after, before, test } from "node:test";
import { pressEach } from "./main-buttons.mjs";
import { Rig } from "./rig.mjs";

const rig = new Rig("main-buttons-empty");

before(async () => {
  await rig.start();
});

after(() => rig.stop());

test("in the empty window every visible button does something", async () => {
  rig.writeData("agents.json", []);
  await pressEach(rig, async (page) => {
    await rig.open(page);
    await page.waitForSelector("#welcome:not(.hidden)");
  }, "empty window");
});
