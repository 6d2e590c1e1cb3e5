// Keeping the reader's place in a local chat: a message with attachments
// sent twice shows once (and deleting it names its own stored row), the
// wheel stops following the end, a reload while scrolled up keeps the text
// in view, and rows above the view that grow (pictures loading) do not push
// the text away.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Rig, scaled } from "./rig.mjs";

const rig = new Rig("chat-place");
let page;

const doc = { kind: "document", path: "/tmp/novra-none/dogovor.pdf", name: "dogovor.pdf", mime: "application/pdf" };
const history = [
  ...Array.from({ length: 150 }, (_, i) => ({
    role: i % 2 ? "agent" : "user", text: `Строка ${i}${i % 7 === 0 ? "\nи ещё одна строка" : ""}`,
    ts: `2025-03-${String(1 + Math.floor(i / 30)).padStart(2, "0")} 10:${String(i % 60).padStart(2, "0")}`, attachments: [],
  })),
  { role: "user", text: "Вот договор", ts: "2025-03-07 09:00", attachments: [doc] }, // 150
  { role: "user", text: "Вот договор", ts: "2025-03-07 09:01", attachments: [doc] }, // 151: sent again
  { role: "agent", text: "Получила", ts: "2025-03-07 09:02", attachments: [] }, // 152
];

before(async () => {
  rig.writeData("agents.json", [
    { id: "anna", name: "Анна", role: "Юрист", model: "sonnet", status: "online", avatarInitial: "А", color: "#6d5ef8",
      connector: { kind: "local", configDir: join(rig.home, "claude-anna") } },
  ]);
  mkdirSync(join(rig.dataDir, "history"), { recursive: true });
  rig.writeData("history/anna.json", history);
  await rig.start();
  page = await rig.page({ height: 700 });
  await rig.open(page);
  await page.waitForSelector("#messages .msg-row");
});

after(() => rig.stop());

async function until(check, what, ms = 10000) {
  const end = Date.now() + scaled(ms);
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((ok) => setTimeout(ok, 50));
  }
  assert.fail(`timed out waiting for ${what}`);
}

// The first row in view and its distance from the list's top.
const probe = () => page.evaluate(() => {
  const area = document.getElementById("chat-area");
  const top = area.getBoundingClientRect().top;
  const r = [...document.querySelectorAll("#messages .msg-row[data-msg-idx]")].find((x) => x.getBoundingClientRect().bottom > top);
  return { idx: r.dataset.msgIdx, text: r.querySelector(".bubble")?.innerText ?? "", offset: r.getBoundingClientRect().top - top };
});

async function standStill() {
  let last = -1;
  await until(async () => {
    const top = await page.evaluate(() => document.getElementById("chat-area").scrollTop);
    const still = top === last;
    last = top;
    return still;
  }, "the list to stand still");
}

test("a message with attachments sent twice shows once; deleting it names its own stored row", async () => {
  const copies = page.locator("#messages .msg-row.user", { hasText: "Вот договор" });
  assert.equal(await copies.count(), 1);
  assert.equal(await copies.getAttribute("data-hist-idx"), "151");
  await copies.hover();
  await copies.locator('[data-act="delete"]').click();
  await page.locator("#confirm-ok").click();
  await until(() => rig.readJson("history/anna.json").length === history.length - 1, "the deletion");
  const stored = rig.readJson("history/anna.json");
  // The copy that was shown is gone; the earlier one stays and is shown now.
  assert.equal(stored[150].ts, "2025-03-07 09:00");
  assert.equal(stored[151].text, "Получила");
  await page.waitForSelector('#messages .msg-row.user[data-hist-idx="150"]');
  assert.equal(await copies.count(), 1);
  assert.deepEqual(page.errors, []);
});

test("the wheel stops following; a reload while scrolled up keeps the text in view", async () => {
  await page.locator("#chat-area").hover();
  await page.mouse.wheel(0, -1200);
  await page.waitForSelector("#jump-bottom:not(.hidden)");
  await standStill();
  const before = await probe();
  // Delete a message below the one in view: the chat reloads from the history.
  const victim = page.locator(`#messages .msg-row[data-msg-idx="${Number(before.idx) + 3}"]`);
  const gone = await victim.locator(".bubble").innerText();
  await victim.hover();
  await victim.locator('[data-act="delete"]').click();
  await page.locator("#confirm-ok").click();
  await page.waitForFunction((t) => ![...document.querySelectorAll("#messages .bubble")].some((b) => b.innerText === t), gone);
  const afterwards = await probe();
  assert.equal(afterwards.text, before.text);
  assert.ok(Math.abs(afterwards.offset - before.offset) < 2, `${before.offset} -> ${afterwards.offset}`);
  assert.ok(await page.locator("#jump-bottom").isVisible());
  await rig.shot(page, "place-kept");
  assert.deepEqual(page.errors, []);
});

test("rows above the view that grow do not move the text in view", async () => {
  const before = await probe();
  // A picture above the view finishes loading: its row grows by 300 pixels.
  await page.evaluate((idx) => {
    const row = document.querySelector(`#messages .msg-row[data-msg-idx="${Number(idx) - 4}"]`);
    const pic = document.createElement("div");
    pic.style.height = "300px";
    row.querySelector(".bubble").appendChild(pic);
  }, before.idx);
  await page.waitForFunction((b) => {
    const area = document.getElementById("chat-area");
    const r = document.querySelector(`#messages .msg-row[data-msg-idx="${b.idx}"]`);
    return Math.abs(r.getBoundingClientRect().top - area.getBoundingClientRect().top - b.offset) < 2;
  }, before);
  assert.equal((await probe()).idx, before.idx);
  // Still not following: the window's own correction is not the reader's move.
  await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
  assert.ok(await page.locator("#jump-bottom").isVisible());
  // Back at the end, the list follows again and grows at the end.
  await page.locator("#jump-bottom").click();
  await page.waitForSelector("#jump-bottom.hidden", { state: "attached" });
  await page.evaluate(() => {
    const rows = document.querySelectorAll("#messages .msg-row[data-msg-idx]");
    const pic = document.createElement("div");
    pic.style.height = "400px";
    rows[rows.length - 1].querySelector(".bubble").appendChild(pic);
  });
  await page.waitForFunction(() => {
    const a = document.getElementById("chat-area");
    return a.scrollHeight - a.scrollTop - a.clientHeight < 80;
  });
  assert.deepEqual(page.errors, []);
});
