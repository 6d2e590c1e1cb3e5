// A long conversation: the newest 80 messages are drawn first, and 80 more
// come in above when the list is scrolled near its top, without moving the
// text in view.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Rig } from "./rig.mjs";

const rig = new Rig("chat-paging");
let page;

before(async () => {
  mkdirSync(join(rig.dataDir, "avatars"), { recursive: true });
  const picture = join(rig.dataDir, "avatars", "anna.png");
  writeFileSync(picture, Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64"));
  rig.writeData("agents.json", [
    { id: "anna", name: "Анна", role: "Юрист", model: "sonnet", status: "online", avatarInitial: "А", color: "#6d5ef8",
      avatarPath: picture, connector: { kind: "local", configDir: join(rig.home, "claude-anna") } },
  ]);
  mkdirSync(join(rig.dataDir, "history"), { recursive: true });
  const history = Array.from({ length: 500 }, (_, i) => ({
    role: i % 2 ? "agent" : "user", text: `Сообщение ${i}`, ts: `2025-03-${String(1 + Math.floor(i / 50)).padStart(2, "0")} 10:${String(i % 60).padStart(2, "0")}`, attachments: [],
  }));
  rig.writeData("history/anna.json", history);
  await rig.start();
  page = await rig.page();
  await rig.open(page);
  await page.waitForSelector("#messages .msg-row");
});

after(() => rig.stop());

test("500 messages: the newest 80 first, 80 more near the top, the view kept in place", async () => {
  const rows = page.locator("#messages .msg-row");
  assert.equal(await rows.count(), 80);
  assert.equal(await rows.first().getAttribute("data-msg-idx"), "420");
  assert.equal(await rows.last().locator(".bubble").innerText(), "Сообщение 499");
  // Scroll so that row 425 sits at the top, within 600 pixels of the start.
  const top = await page.evaluate(() => {
    const area = document.getElementById("chat-area");
    const row = document.querySelector('#messages .msg-row[data-msg-idx="425"]');
    area.scrollTop = row.offsetTop - area.offsetTop;
    return row.getBoundingClientRect().top - area.getBoundingClientRect().top;
  });
  await page.waitForFunction(() => document.querySelectorAll("#messages .msg-row").length === 160);
  const after = await page.evaluate(() => document.querySelector('#messages .msg-row[data-msg-idx="425"]').getBoundingClientRect().top
    - document.getElementById("chat-area").getBoundingClientRect().top);
  assert.ok(Math.abs(after - top) < 2, `${top} -> ${after}`);
  assert.equal(await rows.first().getAttribute("data-msg-idx"), "340");
  // Away from the end, the jump button takes the list back there.
  await page.waitForSelector("#jump-bottom:not(.hidden)");
  assert.equal(await page.locator("#jump-bottom").getAttribute("title"), "К последнему сообщению");
  await page.locator("#jump-bottom").click();
  await page.waitForSelector("#jump-bottom.hidden", { state: "attached" });
  assert.ok(await page.evaluate(() => {
    const a = document.getElementById("chat-area");
    return a.scrollHeight - a.scrollTop - a.clientHeight < 80;
  }));
  assert.deepEqual(page.errors, []);
});

test("the agent's picture stands beside each of its replies", async () => {
  await page.waitForSelector("#messages.has-pic");
  const look = await page.locator("#messages .msg-row.agent .msg-avatar").last().evaluate((e) => ({
    image: getComputedStyle(e).backgroundImage.slice(0, 33), colour: getComputedStyle(e).color,
  }));
  assert.deepEqual(look, { image: 'url("data:image/png;base64,iVBORw', colour: "rgba(0, 0, 0, 0)" });
  assert.deepEqual(page.errors, []);
});
