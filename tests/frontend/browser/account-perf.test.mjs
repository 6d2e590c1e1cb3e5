// How fast the company views open, measured in the real page against the
// real core: the employees view with 1,000 employees and the showcase with
// 300 professions, from the press to the frame after the rows are in the
// page. The figures are printed, not asserted: the goal (first paint under
// 300 ms) is for a person to read next to the machine's load.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startFakeBridge } from "./fake-bridge.mjs";
import { startFakeZura } from "./fake-zura.mjs";
import { Rig } from "./rig.mjs";

const rig = new Rig("account-perf");
let bridge;
let service;
let page;

before(async () => {
  bridge = await startFakeBridge();
  bridge.employees.list.push({ login: "anna", agents: [], allAgents: true });
  for (let i = 0; i < 999; i++)
    bridge.employees.list.push({ login: `person${i}`, agents: i % 3 ? ["lawyer"] : [], allAgents: i % 3 ? false : null, disabled: i % 7 === 0 });
  const templates = Array.from({ length: 300 }, (_, i) => ({
    key: `t${i}`, title: `Профессия ${i}`, icon: "badge", categoryName: `Направление ${i % 6}`,
    description: "Делает работу по своей профессии аккуратно и в срок", tasks: ["Первое", "Второе"],
  }));
  service = await startFakeZura(join(rig.home, "tls-zura"), { templates });
  rig.writeData("session.json", bridge.session());
  rig.writeData("agents.json", []);
  await rig.start({ env: service.env });
  page = await rig.page();
  await rig.open(page);
  await page.waitForSelector("#employees-open-btn:not(.hidden)");
});

after(async () => {
  await rig.stop();
  await service?.stop();
  await bridge?.stop();
});

// Presses `button` and resolves with the time until the frame after
// `selector` matched `count` elements.
function timeToRows(button, selector, count, close) {
  return page.evaluate(({ button, selector, count, close }) => new Promise((done) => {
    const t0 = performance.now();
    const ready = () => document.querySelectorAll(selector).length >= count;
    const obs = new MutationObserver(() => {
      if (!ready()) return;
      obs.disconnect();
      requestAnimationFrame(() => setTimeout(() => {
        const t = performance.now() - t0;
        document.getElementById(close).click();
        done(t);
      }, 0));
    });
    obs.observe(document.body, { subtree: true, childList: true });
    document.getElementById(button).click();
  }), { button, selector, count, close });
}

test("the employees view with 1,000 employees and the showcase with 300 professions to their first paint", async () => {
  const emp = [];
  for (let round = 0; round < 3; round++) emp.push(await timeToRows("employees-open-btn", "#employees-body .emp-row", 1000, "employees-close-btn"));
  const shop = [];
  for (let round = 0; round < 3; round++) shop.push(await timeToRows("showcase-open-btn", "#showcase-body .sc-card", 300, "showcase-close-btn"));
  const fmt = (list) => list.map((v) => `${v.toFixed(1)} ms`).join(", ");
  console.log(`employees view, 1,000 employees, press to first paint: ${fmt(emp)} (goal: under 300 ms)`);
  console.log(`showcase, 300 professions, press to first paint: ${fmt(shop)} (goal: under 300 ms)`);
  assert.equal(emp.length, 3);
  assert.deepEqual(page.errors, []);
});
