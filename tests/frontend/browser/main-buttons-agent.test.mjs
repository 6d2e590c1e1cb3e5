// Every visible button of the main window does something with an agent open.
import { after, before, test } from "node:test";
import { pressEach } from "./main-buttons.mjs";
import { Rig } from "./rig.mjs";

const rig = new Rig("main-buttons-agent");

before(async () => {
  await rig.start();
});

after(() => rig.stop());

test("with an agent open every visible button does something", async () => {
  rig.writeData("agents.json", [{ id: "demo", name: "Демо", role: "Агент", model: "sonnet", status: "online", avatarInitial: "Д",
    color: "#6d5ef8", connector: { kind: "mock" }, unread: 0 }]);
  await pressEach(rig, async (page) => {
    await rig.open(page);
    await page.waitForSelector('.agent-row.selected[data-agent="demo"]');
  }, "agent open");
});
