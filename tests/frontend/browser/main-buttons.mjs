// Every control a user can see in the main window does something: each
// visible, enabled button is pressed once, in a fresh page, and must change
// the page (a dialog, a panel, a menu, a toast), call the native side, or
// open the file chooser. The situations are checked by their own test files
// (main-buttons-*.test.mjs), so that each runs beside the others.
import assert from "node:assert/strict";
import { scaled } from "./rig.mjs";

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

// Presses each button visible after `setUp(page)` in a page of `rig`.
export async function pressEach(rig, setUp, label) {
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
    try {
      await target.click({ timeout: scaled(5000) });
    } catch (e) {
      // A panel that finished loading after the set-up drew its buttons
      // anew, and the one named before is gone: name them again (the same
      // way) and press once more.
      await visibleButtons(page);
      if (!(await target.isVisible())) throw e;
      await target.click({ timeout: scaled(5000) });
    }
    // The page has a moment to show errors the press caused; a press that
    // has not answered yet (the page changed, the native side called, the
    // chooser opened) on a busy machine is waited for, within a bound only
    // a dead button waits out.
    await page.waitForTimeout(400);
    const answered = async () => chooser || calls !== before || (await page.evaluate(() => window.__mutations)) > 0;
    const end = Date.now() + scaled(2000);
    while (!(await answered()) && Date.now() < end) await page.waitForTimeout(50);
    if (!(await answered())) dead.push(id);
    assert.deepEqual(page.errors, [], `${label}: ${id}`);
    await page.context().close();
  }
  assert.deepEqual(dead, [], `${label}: buttons that do nothing`);
}

