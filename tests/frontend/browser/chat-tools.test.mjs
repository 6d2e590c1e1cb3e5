// The chat's own tools against the real core: the share menu under an
// agent's message (clipboard, Telegram, the message's files), the in-chat
// search (a match in a message not drawn yet), export (the page goes to the
// opener) and clearing (history, drafts and rows gone).
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Rig, scaled } from "./rig.mjs";

const rig = new Rig("chat-tools");
let page;
const files = join(rig.dataDir, "files");
const report = join(files, "отчёт за квартал 2024 итоговый.pdf");
const table = join(files, "table.csv");

async function toastSays(text) {
  await page.waitForFunction((t) => document.querySelector("#toast-inner")?.textContent === t, text, { timeout: scaled(15000) });
}

const history = Array.from({ length: 300 }, (_, i) => ({
  role: i % 2 ? "agent" : "user",
  text: i === 5 ? "Здесь спрятано редкое слово, и ещё раз РЕДКОЕ" : `Сообщение ${i}`,
  ts: `2025-02-0${1 + Math.floor(i / 100)} 10:${String(i % 60).padStart(2, "0")}`,
  attachments: [],
}));
history.push({ role: "agent", text: "Отчёт готов: см. файлы", ts: "2025-02-04 11:00",
  attachments: [{ kind: "document", path: report, name: "отчёт за квартал 2024 итоговый.pdf", mime: "application/pdf" },
    { kind: "document", path: table, name: "table.csv", mime: "text/csv" }] });

before(async () => {
  mkdirSync(files, { recursive: true });
  writeFileSync(report, "%PDF-1.4\n");
  writeFileSync(table, "a,b\n1,2\n");
  rig.writeData("agents.json", [{ id: "demo", name: "Демо", role: "Агент", model: "sonnet", status: "online",
    avatarInitial: "Д", color: "#6d5ef8", connector: { kind: "mock" }, unread: 0 }]);
  mkdirSync(join(rig.dataDir, "history"), { recursive: true });
  rig.writeData("history/demo.json", history);
  await rig.start();
  page = await rig.page({ height: 760 });
  await rig.open(page);
  await page.waitForSelector('#messages .msg-row[data-msg-idx="300"]');
});

after(() => rig.stop());

test("the share menu copies, hands the text to Telegram and offers the message's files", async () => {
  const row = page.locator('#messages .msg-row[data-msg-idx="300"]');
  await row.hover();
  await row.locator('[data-act="share"]').click();
  await page.waitForSelector("#ctx-menu");
  assert.deepEqual(await page.locator("#ctx-menu .ctx-item").allInnerTexts(), [
    "content_copy\nСкопировать текст", "send\nВ Telegram", "ios_share\nПоделиться файлом",
    "folder_open\nПоказать в файловом менеджере", "open_in_new\nОткрыть", "folder\nФайловый менеджер: table.csv",
  ]);
  await rig.shot(page, "share-menu");
  await page.locator("#ctx-menu .ctx-item", { hasText: "Скопировать текст" }).click();
  assert.equal(await rig.waitAsked("clipboard"), "Отчёт готов: см. файлы");
  await toastSays("Скопировано!");

  await row.locator('[data-act="share"]').click();
  await page.locator("#ctx-menu .ctx-item", { hasText: "В Telegram" }).click();
  assert.equal(await rig.waitAsked("opened", (u) => u.startsWith("tg:")),
    "tg://msg_url?url=&text=%D0%9E%D1%82%D1%87%D1%91%D1%82%20%D0%B3%D0%BE%D1%82%D0%BE%D0%B2%3A%20%D1%81%D0%BC.%20%D1%84%D0%B0%D0%B9%D0%BB%D1%8B");

  // No share sheet on this desktop: the file is shown in the file manager instead.
  await row.locator('[data-act="share"]').click();
  await page.locator("#ctx-menu .ctx-item", { hasText: "Поделиться файлом" }).click();
  assert.equal(await rig.waitAsked("revealed"), report);
  await toastSays("Открыл в файловом менеджере — перетащи в мессенджер");

  await row.locator('[data-act="share"]').click();
  await page.locator("#ctx-menu .ctx-item", { hasText: "Открыть" }).click();
  assert.equal(await rig.waitAsked("opened", (u) => u.endsWith(".pdf")), report);
  rig.asked.length = 0;
  await row.locator('[data-act="share"]').click();
  await page.locator("#ctx-menu .ctx-item", { hasText: "table.csv" }).click();
  assert.equal(await rig.waitAsked("revealed"), table);
  // A user's message has no share button.
  assert.equal(await page.locator('#messages .msg-row.user [data-act="share"]').count(), 0);
  assert.deepEqual(page.errors, []);
});

test("search finds a message not drawn yet, counts, steps and closes", async () => {
  assert.equal(await page.locator('#messages .msg-row[data-msg-idx="5"]').count(), 0, "not drawn at first");
  await page.locator("#hdr-search").click();
  await page.waitForSelector("#chat-search:not(.hidden)");
  assert.equal(await page.locator("#chat-search-count").innerText(), "0/0");
  assert.equal(await page.locator("#chat-search-next").isDisabled(), true);
  await page.locator("#chat-search-input").fill("редкое");
  await page.waitForSelector('#messages .msg-row[data-msg-idx="5"].search-target');
  assert.equal(await page.locator("#chat-search-count").innerText(), "1/1");
  assert.equal(await page.locator('#messages .msg-row[data-msg-idx="5"] mark.search-hit').count(), 2);
  assert.equal(await page.locator("mark.search-hit.active").innerText(), "редкое");
  await rig.shot(page, "search");
  await page.locator("#chat-search-input").fill("Сообщение 29");
  assert.equal(await page.locator("#chat-search-count").innerText(), "1/11");
  await page.locator("#chat-search-input").press("Enter");
  assert.equal(await page.locator("#chat-search-count").innerText(), "2/11");
  await page.locator("#chat-search-input").press("Shift+Enter");
  await page.locator("#chat-search-input").press("Shift+Enter");
  assert.equal(await page.locator("#chat-search-count").innerText(), "11/11");
  await page.locator("#chat-search-input").fill("нет такого слова");
  assert.equal(await page.locator("#chat-search-count").innerText(), "нет");
  await page.locator("#chat-search-input").press("Escape");
  await page.waitForSelector("#chat-search.hidden", { state: "attached" });
  assert.equal(await page.locator("mark.search-hit").count(), 0);
  assert.deepEqual(page.errors, []);
});

test("export writes a page and hands it to the opener; clearing empties the chat", async () => {
  await page.locator("#hdr-more").click();
  assert.equal(await page.locator("#hdr-more").getAttribute("aria-expanded"), "true");
  // A demo agent is no bridge agent: no Telegram entry.
  assert.equal(await page.locator("#tg-sync-btn").isVisible(), false);
  await rig.shot(page, "header-menu");
  await page.locator("#hdr-export").click();
  await toastSays("Диалог экспортирован — открываю");
  const path = await rig.waitAsked("opened", (u) => u.endsWith(".html"));
  const exported = readFileSync(path, "utf8");
  assert.ok(exported.includes("<title>Демо — диалог</title>"));
  assert.ok(exported.includes("Здесь спрятано редкое слово"));
  assert.ok(exported.includes("📎 table.csv"));
  // The native side refuses a page over 20 MiB.
  await assert.rejects(rig.invoke("export_chat", { name: "x", html: "x".repeat(20 * 1024 * 1024 + 1) }), /Экспорт слишком большой \(>20 МБ\)/);

  const preview = () => page.locator('.agent-row[data-agent="demo"] .row-preview').innerText();
  assert.equal(await preview(), "Отчёт готов: см. файлы");
  await page.locator("#composer").fill("черновик");
  await page.locator("#hdr-more").click();
  await page.locator("#hdr-clear").click();
  assert.equal(await page.locator("#confirm-title").innerText(), "Удалить все сообщения этого чата?");
  assert.equal(await page.locator("#confirm-text").innerText(), "Действие необратимо — переписка будет удалена.");
  await page.locator("#confirm-ok").click();
  await toastSays("Чат очищен");
  await page.waitForSelector("#messages .chat-empty");
  assert.equal(rig.readData("history/demo.json"), null);
  assert.equal(await page.locator("#composer").inputValue(), "");
  // The sidebar no longer shows the deleted reply, also after a restart:
  // the row is back to the agent's role.
  await page.waitForFunction(() => document.querySelector('.agent-row[data-agent="demo"] .row-preview')?.innerText === "Агент");
  await page.reload();
  await page.waitForSelector('.agent-row.selected[data-agent="demo"]');
  await page.waitForSelector("#messages .chat-empty");
  assert.equal(await preview(), "Агент");
  await page.locator("#hdr-more").click();
  await page.locator("#hdr-export").click();
  await toastSays("В этом чате пока нечего экспортировать");
  // Escape closes the menu and gives the focus back to its button.
  await page.locator("#hdr-more").click();
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#hdr-more-menu").isVisible(), false);
  assert.equal(await page.evaluate(() => document.activeElement?.id), "hdr-more");
  assert.deepEqual(page.errors, []);
});
