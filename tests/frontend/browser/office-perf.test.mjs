// How the office panel holds up, measured in the real page against the real
// core and office_call: the mail list with 2,000 letters from the press on
// "Почта" to the frame after the cards are in, then scrolled from end to end
// (the long tasks meanwhile), and the month with 500 meetings from the press
// on "Месяц" to its frame. The figures are printed, not asserted (goals:
// first paint under 300 ms, no task over 50 ms while scrolling, the month
// laid out in under 100 ms); only what holds on any machine is checked.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startFakeBridge } from "./fake-bridge.mjs";
import { officeFixtures, officeRoutes, officeSession, panelMode } from "./office-bridge.mjs";
import { Rig } from "./rig.mjs";

const rig = new Rig("office-perf");
let bridge;
let page;
const LETTERS = 2000;
const MEETINGS = 500;

before(async () => {
  const office = officeFixtures();
  const now = Date.now();
  // The whole inbox in one answer: the list is what is measured, not forty
  // round trips of paging.
  const letters = Array.from({ length: LETTERS }, (_, i) => ({
    id: `p${i}`, agentId: "lawyer", agentName: "Ольга", from: `sender${i % 97}@client${i % 13}.ru`, fromName: `Отправитель ${i % 97}`,
    to: "anna@romashka.ru", folder: "inbox", subject: `Письмо номер ${i}: сверка счетов и актов`, snippet: "Добрый день! Во вложении документы за квартал, посмотрите, пожалуйста.",
    receivedAt: new Date(now - i * 600000).toISOString(), unread: i % 5 === 0, label: i % 9 === 0 ? "important" : i % 4 === 0 ? "newsletter" : "",
    hasAttachments: i % 6 === 0, source: { connectionId: "c1", account: "anna@romashka.ru" }, replyAddress: `sender${i % 97}@client${i % 13}.ru`,
  }));
  const today = new Date();
  const first = new Date(today.getFullYear(), today.getMonth(), 1);
  const days = new Date(today.getFullYear(), today.getMonth() + 1, 0).getDate();
  office.meetings = Array.from({ length: MEETINGS }, (_, i) => {
    const start = new Date(first.getFullYear(), first.getMonth(), 1 + (i % days), 8 + (i % 10), (i % 4) * 15);
    return { id: `pm${i}`, title: `Встреча ${i}`, start: start.toISOString(), end: new Date(start.getTime() + (30 + (i % 3) * 30) * 60000).toISOString(),
      agentId: i % 2 ? "lawyer" : "", agentName: i % 2 ? "Ольга" : "" };
  });
  const routes = officeRoutes(office);
  bridge = await startFakeBridge({
    routes: (r) => {
      if (r.authed && r.method === "GET" && r.url.pathname === "/api/office/mail" && r.url.searchParams.get("folder") === "inbox") {
        r.send(200, { items: letters, nextBefore: "" });
        return true;
      }
      return routes(r);
    },
  });
  rig.writeData("session.json", officeSession(bridge));
  rig.writeData("agents.json", []);
  await rig.start();
  page = await rig.page({ width: 1400, height: 900 });
  await rig.open(page);
  await page.waitForSelector("#office-panel-host .op-counters");
});

after(async () => {
  await rig.stop();
  await bridge?.stop();
});

const fmt = (list) => list.map((v) => `${v.toFixed(1)} ms`).join(", ");

// Presses the element of `press` and resolves with the time until the frame
// after `selector` matched `count` elements.
function timeTo(press, selector, count) {
  return page.evaluate(({ press, selector, count }) => new Promise((done) => {
    const t0 = performance.now();
    const ready = () => document.querySelectorAll(selector).length >= count;
    const obs = new MutationObserver(() => {
      if (!ready()) return;
      obs.disconnect();
      requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0), 0));
    });
    obs.observe(document.body, { subtree: true, childList: true });
    document.querySelector(press).click();
  }), { press, selector, count });
}

const sectionButton = (name) => `#office-panel-host .op-nav-btn[data-section="${name}"]`;

test("the mail list with 2,000 letters to its first paint, and scrolled from end to end", async () => {
  const paints = [];
  for (let round = 0; round < 3; round++) {
    paints.push(await timeTo(sectionButton("mail"), "#office-panel-host .op-mail-list > *", LETTERS));
    await page.locator(sectionButton("overview")).click();
    await page.waitForSelector("#office-panel-host .op-counters");
  }
  await page.locator(sectionButton("mail")).click();
  await page.waitForFunction((n) => document.querySelectorAll("#office-panel-host .op-mail-list > *").length >= n, LETTERS);
  // The letters are in the page before the panel has laid them out: the
  // scroll starts once the list is taller than the panel.
  await page.waitForFunction(() => {
    const body = document.querySelector("#office-panel-host .op-body");
    return body && body.clientHeight > 0 && body.scrollHeight > body.clientHeight + 400;
  });
  const scroll = await page.evaluate(() => new Promise((done) => {
    const tasks = [];
    const obs = new PerformanceObserver((list) => tasks.push(...list.getEntries().map((e) => e.duration)));
    obs.observe({ type: "longtask" });
    // The panel draws itself anew when it refreshes (when the window gains
    // the focus, say), keeping its place: each frame scrolls the list that
    // is there.
    const listBody = () => document.querySelector("#office-panel-host .op-body");
    const t0 = performance.now();
    let frames = 0;
    const step = () => {
      const body = listBody();
      body.scrollTop += 400;
      frames += 1;
      if (body.scrollTop + body.clientHeight >= body.scrollHeight - 1 || frames > 2000) {
        requestAnimationFrame(() => {
          obs.disconnect();
          done({ tasks, frames, ms: performance.now() - t0, height: listBody().scrollHeight });
        });
      } else requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }));
  console.log(`mail list, ${LETTERS} letters, press to first paint: ${fmt(paints)} (goal: under 300 ms)`);
  console.log(`mail list scrolled end to end (${scroll.height} px in ${scroll.frames} frames, ${scroll.ms.toFixed(0)} ms): `
    + `${scroll.tasks.length} tasks over 50 ms${scroll.tasks.length ? `, longest ${Math.max(...scroll.tasks).toFixed(1)} ms` : ""} (goal: none)`);
  assert.equal(paints.length, 3);
  assert.ok(scroll.frames > 1, "the list is taller than the panel");
  assert.deepEqual(page.errors, []);
});

test("the month with 500 meetings laid out", async () => {
  await panelMode(page, "full");
  await page.locator(sectionButton("calendar")).click();
  await page.waitForSelector("#office-panel-host .op-cal-head");
  const months = [];
  for (let round = 0; round < 3; round++) {
    await page.locator("#office-panel-host [data-act='cal-view'][data-view='week']").click();
    await page.waitForSelector("#office-panel-host .op-day-col");
    months.push(await timeTo("#office-panel-host [data-act='cal-view'][data-view='month']", "#office-panel-host .op-cell .op-more", 20));
  }
  const shown = await page.locator("#office-panel-host .op-cell-m").count();
  console.log(`month view, ${MEETINGS} meetings, press to laid out: ${fmt(months)} (goal: under 100 ms)`);
  assert.ok(shown >= 3 * 20, `${shown} meetings drawn in the cells`);
  assert.deepEqual(page.errors, []);
});
