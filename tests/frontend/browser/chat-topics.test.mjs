// A bridge agent's topics and Telegram sync against the fake bridge through
// the real core: the selector lists the general chat and the topics with
// their marks, opens one, creates, renames and archives topics (archiving
// the open one returns to the general chat); the header menu's Telegram
// sync shows the conversation from Telegram, says when there is none, and
// passes the session it got back the next time.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startFakeBridge } from "./fake-bridge.mjs";
import { Rig, scaled } from "./rig.mjs";

const rig = new Rig("chat-topics");
let bridge;
let page;

async function toastSays(text) {
  await page.waitForFunction((t) => document.querySelector("#toast-inner")?.textContent === t, text, { timeout: scaled(15000) });
}

before(async () => {
  bridge = await startFakeBridge();
  bridge.conv.topics.lawyer = [{ id: "t1", title: "Договор поставки" }, { id: "t2", title: "Старое", archived: true }];
  rig.writeData("session.json", {
    bridgeUrl: bridge.base, login: "anna", sessionToken: "s-1", refreshToken: "r-1",
    expiresAt: "2099-01-01T00:00:00Z", tenant: { id: "t1", name: "Ромашка" },
  });
  rig.writeData("agents.json", []);
  mkdirSync(join(rig.dataDir, "history"), { recursive: true });
  rig.writeData("history/lawyer.json", [{ role: "user", text: "Здесь", ts: "2025-03-05 10:00", attachments: [] }]);
  await rig.start();
  page = await rig.page();
  await rig.open(page);
  await page.waitForSelector('.agent-row.selected[data-agent="lawyer"]');
});

after(async () => {
  await rig.stop();
  await bridge?.stop();
});

test("the topic selector lists, opens, creates, renames and archives topics", async () => {
  await page.waitForSelector("#topic-btn:not(.hidden)");
  assert.equal(await page.locator("#topic-label").innerText(), "Общий чат");
  await page.locator("#topic-btn").click();
  await page.waitForSelector("#topic-menu:not(.hidden) [data-topic]");
  assert.deepEqual(await page.locator("#topic-menu .topic-title").allInnerTexts(), ["Общий чат", "Договор поставки"]);
  assert.equal(await page.locator("#topic-menu .topic-row.checked .topic-title").innerText(), "Общий чат");
  await rig.shot(page, "topic-menu");
  await page.locator('#topic-menu [data-topic="t1"]').click();
  assert.equal(await page.locator("#topic-label").innerText(), "Договор поставки");
  await page.locator("#topic-btn").click();
  assert.equal(await page.locator("#topic-menu .topic-row.checked .topic-title").innerText(), "Договор поставки");
  await page.locator("#topic-btn").click();

  // A new topic opens at once.
  await page.locator("#topic-btn").click();
  await page.locator("#topic-menu [data-topic-new]").click();
  await page.locator("#prompt-modal input").fill("Клиент X");
  await page.locator('#prompt-modal [data-act="ok"]').click();
  await page.waitForFunction(() => document.querySelector("#topic-label").textContent === "Клиент X");
  assert.deepEqual(JSON.parse(bridge.seen("POST", "/api/agents/lawyer/topics")[0].body), { title: "Клиент X" });

  // Rename through the topic's own menu.
  await page.locator("#topic-btn").click();
  await page.locator('#topic-menu [data-topic-more="t3"]').click();
  await page.locator("#ctx-menu .ctx-item", { hasText: "Переименовать" }).click();
  assert.equal(await page.locator("#prompt-modal input").inputValue(), "Клиент X");
  await page.locator("#prompt-modal input").fill("Клиент Y");
  await page.locator("#prompt-modal input").press("Enter");
  await page.waitForFunction(() => document.querySelector("#topic-label").textContent === "Клиент Y");
  assert.deepEqual(JSON.parse(bridge.seen("PATCH", "/api/agents/lawyer/topics/t3")[0].body), { title: "Клиент Y" });

  // Archiving the open topic goes back to the general chat.
  await page.locator("#topic-btn").click();
  await page.locator('#topic-menu [data-topic-more="t3"]').click();
  await page.locator("#ctx-menu .ctx-item", { hasText: "Архивировать" }).click();
  assert.equal(await page.locator("#confirm-title").innerText(), "Архивировать тему?");
  assert.equal(await page.locator("#confirm-text").innerText(), "Тема пропадёт из списка, история сохранится.");
  await page.locator("#confirm-ok").click();
  await page.waitForFunction(() => document.querySelector("#topic-label").textContent === "Общий чат");
  assert.equal(bridge.seen("DELETE", "/api/agents/lawyer/topics/t3").length, 1);
  await page.locator("#topic-btn").click();
  assert.deepEqual(await page.locator("#topic-menu .topic-title").allInnerTexts(), ["Общий чат", "Договор поставки"]);
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#topic-menu").isVisible(), false);
  assert.deepEqual(page.errors, []);
});

test("Telegram sync shows the conversation from Telegram and keeps its session", async () => {
  const TG = "/api/agents/lawyer/telegram";
  // No conversation yet: the bridge's 404 says so and the chat stays.
  await page.locator("#hdr-more").click();
  assert.ok(await page.locator("#tg-sync-btn").isVisible());
  await page.locator("#tg-sync-btn").click();
  await toastSays("У агента пока нет разговора в Telegram");
  assert.equal(await page.locator("#messages .msg-row").count(), 1);

  bridge.conv.telegram.lawyer = { status: 200, body: { sessionId: "tg-7", entries: [
    { role: "user", text: "Привет из Telegram", ts: "2025-03-05T09:00:00" },
    { role: "assistant", text: "Здравствуйте, **Анна**", ts: "2025-03-05T09:01:00" },
  ] } };
  await page.locator("#hdr-more").click();
  await page.locator("#tg-sync-btn").click();
  await toastSays("Подтянул 2 сообщения из Telegram — продолжайте здесь");
  assert.deepEqual(await page.locator("#messages .msg-row .bubble").allInnerTexts(), ["Привет из Telegram", "Здравствуйте, Анна"]);
  assert.equal(await page.locator("#messages .msg-row.agent .msg-time").innerText(), "09:01");
  await rig.shot(page, "telegram-sync");
  assert.equal(bridge.seen("GET", TG)[1].query, "");

  // The next sync leaves out the session it already showed.
  bridge.conv.telegram.lawyer = { status: 200, body: { sessionId: "tg-8", entries: [] } };
  await page.locator("#hdr-more").click();
  await page.locator("#tg-sync-btn").click();
  await toastSays("У агента пока нет разговора в Telegram");
  assert.equal(bridge.seen("GET", TG)[2].query, "?excludeSession=tg-7");
  assert.equal(await page.locator("#messages .msg-row").count(), 2, "an empty answer leaves the chat as it was");

  bridge.conv.telegram.lawyer = { status: 500, body: { error: "boom" } };
  await page.locator("#hdr-more").click();
  await page.locator("#tg-sync-btn").click();
  await toastSays("Telegram-синк: HTTP 500");
  assert.deepEqual(page.errors, []);
});
