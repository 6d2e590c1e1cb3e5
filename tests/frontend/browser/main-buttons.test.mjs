// Every control a user can see in the main window does something: each
// visible, enabled button is pressed once, in a fresh page, and must change
// the page (a dialog, a panel, a menu, a toast), call the native side, or
// open the file chooser. Checked with an agent open, in the empty window and
// signed in to a company account with a bridge agent open (where the entries
// of screens not in this build, such as hiring an agent, stay hidden).
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startFakeBridge } from "./fake-bridge.mjs";
import { Rig } from "./rig.mjs";

const rig = new Rig("main-buttons");

before(async () => {
  await rig.start();
});

after(() => rig.stop());

// The ids of the buttons a user sees now (unnamed ones by their path).
async function visibleButtons(page) {
  return page.evaluate(() => {
    const out = [];
    for (const b of document.querySelectorAll("button")) {
      if (b.disabled || !b.getClientRects().length) continue;
      const r = b.getBoundingClientRect();
      if (r.width < 2 || r.height < 2 || getComputedStyle(b).visibility === "hidden") continue;
      if (!b.id) b.id = `unnamed-${out.length}`;
      out.push(b.id);
    }
    return out;
  });
}

async function pressEach(setUp, label) {
  const probe = await rig.page();
  await setUp(probe);
  const ids = await visibleButtons(probe);
  await probe.context().close();
  assert.ok(ids.length > 10, `${label}: found ${ids.length} buttons`);
  const dead = [];
  for (const id of ids) {
    const page = await rig.page();
    let calls = 0;
    await page.route("**/__ipc/**", (route) => {
      calls++;
      route.continue();
    });
    await setUp(page);
    await visibleButtons(page); // names the unnamed ones the same way
    let chooser = false;
    page.on("filechooser", () => (chooser = true));
    const before = calls;
    await page.evaluate(() => {
      window.__mutations = 0;
      new MutationObserver((m) => (window.__mutations += m.length)).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    const target = page.locator(`[id="${id}"]`);
    if (!(await target.isVisible())) {
      await page.context().close();
      continue;
    }
    await target.click({ timeout: 5000 });
    await page.waitForTimeout(400);
    const mutations = await page.evaluate(() => window.__mutations);
    if (!mutations && calls === before && !chooser) dead.push(id);
    assert.deepEqual(page.errors, [], `${label}: ${id}`);
    await page.context().close();
  }
  assert.deepEqual(dead, [], `${label}: buttons that do nothing`);
}

test("with an agent open every visible button does something", async () => {
  rig.writeData("agents.json", [{ id: "demo", name: "Демо", role: "Агент", model: "sonnet", status: "online", avatarInitial: "Д",
    color: "#6d5ef8", connector: { kind: "mock" }, unread: 0 }]);
  await pressEach(async (page) => {
    await rig.open(page);
    await page.waitForSelector('.agent-row.selected[data-agent="demo"]');
  }, "agent open");
});

test("in the empty window every visible button does something", async () => {
  rig.writeData("agents.json", []);
  await pressEach(async (page) => {
    await rig.open(page);
    await page.waitForSelector("#welcome:not(.hidden)");
  }, "empty window");
});

test("signed in to a company with a bridge agent open every visible button does something", async () => {
  const bridge = await startFakeBridge();
  try {
    rig.writeData("agents.json", []);
    rig.writeData("session.json", {
      bridgeUrl: bridge.base, login: "anna", sessionToken: "s-1", refreshToken: "r-1",
      expiresAt: "2099-01-01T00:00:00Z", tenant: { id: "t1", name: "Ромашка" },
    });
    await pressEach(async (page) => {
      await rig.open(page);
      await page.waitForSelector('.agent-row.selected[data-agent="lawyer"]');
      await page.waitForSelector("#topic-btn:not(.hidden)");
    }, "company account");
  } finally {
    await bridge.stop();
  }
});
