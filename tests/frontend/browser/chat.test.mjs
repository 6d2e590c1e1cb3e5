// The chat view against a local agent run by the fake claude: the stored
// history drawn with its days and escaped text, a message sent from the
// composer and its reply streamed in, and a stored message deleted by its
// place in the history.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Rig, testBinDir, scaled } from "./rig.mjs";

const rig = new Rig("chat");
const binDir = testBinDir;
const configDir = join(rig.home, "claude-anna");
let page;

const text = (t) => JSON.stringify({ type: "assistant", message: { content: [{ type: "text", text: t }] } });
const result = (session) => JSON.stringify({ type: "result", is_error: false, session_id: session, result: "" });

function scenario(steps) {
  writeFileSync(join(configDir, "scenario.json"), JSON.stringify({ steps, exit_code: 0 }));
}

const history = [
  { role: "user", text: "Проверь <b>договор</b>", ts: "2025-03-05 10:00", attachments: [] },
  { role: "agent", text: "Готово: **два риска**\n```txt\nпункт 4 < пункт 7\n```", ts: "2025-03-05 10:02", attachments: [] },
  { role: "user", text: "Спасибо", ts: "2025-03-06 09:30", attachments: [] },
];

before(async () => {
  mkdirSync(configDir, { recursive: true });
  process.env.PATH = `${binDir}:${process.env.PATH}`;
  rig.writeData("agents.json", [
    { id: "anna", name: "Анна", role: "Юрист", model: "sonnet", status: "online", avatarInitial: "А", color: "#6d5ef8",
      connector: { kind: "local", configDir } },
  ]);
  mkdirSync(join(rig.dataDir, "history"), { recursive: true });
  rig.writeData("history/anna.json", history);
  await rig.start();
  page = await rig.page();
  await rig.open(page);
  await page.waitForSelector('.agent-row.selected[data-agent="anna"]');
  await page.waitForSelector("#messages .msg-row");
});

after(() => rig.stop());

test("the stored history is drawn with day separators, roles, times and escaped text", async () => {
  const seps = await page.locator("#messages .day-sep").allInnerTexts();
  assert.deepEqual(seps, ["5 марта", "6 марта"]);
  const rows = page.locator("#messages .msg-row");
  assert.equal(await rows.count(), 3);
  assert.equal(await rows.nth(0).getAttribute("class"), "msg-row user");
  assert.equal(await rows.nth(0).locator(".bubble").innerText(), "Проверь <b>договор</b>");
  assert.equal(await rows.nth(0).locator(".msg-time").innerText(), "10:00");
  assert.equal(await rows.nth(1).locator(".msg-author").innerText(), "Анна");
  // The agent's picture: without an image, its initial on its colour.
  const pic = rows.nth(1).locator(".msg-head .msg-avatar");
  assert.equal(await pic.innerText(), "А");
  assert.equal(await pic.evaluate((e) => getComputedStyle(e).backgroundColor), "rgb(109, 94, 248)");
  assert.equal(await rows.nth(1).locator(".bubble b").innerText(), "два риска");
  assert.equal(await rows.nth(1).locator(".code-lang").innerText(), "txt");
  assert.equal(await rows.nth(1).locator("pre code").innerText(), "пункт 4 < пункт 7");
  await rig.shot(page, "history");
  assert.deepEqual(page.errors, []);
});

test("a message from the composer streams its reply and lands in the history", async () => {
  scenario([
    { sleep_ms: 2000 },
    { line: text("Смотрю ") },
    { sleep_ms: 1500 },
    { line: text("договор.") },
    { line: result("S1") },
  ]);
  // Rows already on screen are kept through the reload after the turn.
  await page.evaluate(() => { window.__firstRow = document.querySelector('#messages .msg-row[data-hist-idx="0"]'); });
  const input = page.locator("#composer");
  await input.fill("Что с договором?");
  assert.equal(await page.locator("#send-btn").isDisabled(), false);
  await input.press("Enter");
  assert.equal(await input.inputValue(), "");
  await page.waitForSelector("#messages .msg-row.user >> text=Что с договором?");
  await page.waitForSelector("#messages .msg-row.streaming .turn-label");
  assert.match(await page.locator("#messages .msg-row.streaming .turn-label").innerText(), /^(Анна думает…|анализирует запрос…)$/);
  await rig.shot(page, "thinking");
  await page.waitForSelector("#messages .msg-row.streaming >> text=Смотрю");
  await page.evaluate(() => { window.__streamed = document.querySelector("#messages .msg-row.streaming"); });
  await rig.shot(page, "streaming");
  await page.waitForFunction(() => !document.querySelector("#messages .msg-row.streaming")
    && [...document.querySelectorAll("#messages .msg-row.agent .bubble")].some((b) => b.innerText === "Смотрю договор."));
  // After the turn the chat is the stored history again, each row with its index.
  await page.waitForFunction(() => document.querySelectorAll("#messages .msg-row[data-hist-idx]").length === 5);
  // The streamed bubble became the stored reply's row where it stood, with
  // what a stored row has (its index, time and delete action) and nothing of
  // the turn; the first row is the element it was.
  const kept = await page.evaluate(() => {
    const reply = document.querySelector('#messages .msg-row[data-hist-idx="4"]');
    return {
      first: window.__firstRow === document.querySelector('#messages .msg-row[data-hist-idx="0"]'),
      streamed: window.__streamed === reply,
      cls: reply.className,
      text: reply.querySelector(".bubble").innerText,
      status: reply.querySelectorAll(".turn-status, .avatar").length,
      time: /^\d{1,2}:\d{2}$/.test(reply.querySelector(".msg-time")?.innerText ?? ""),
      del: Boolean(reply.querySelector('[data-act="delete"]')),
      req: reply.hasAttribute("data-req"),
    };
  });
  assert.deepEqual(kept, { first: true, streamed: true, cls: "msg-row agent", text: "Смотрю договор.", status: 0, time: true, del: true, req: false });
  const stored = rig.readJson("history/anna.json");
  assert.equal(stored.length, 5);
  assert.equal(stored[3].text, "Что с договором?");
  assert.equal(stored[4].text, "Смотрю договор.");
  const calls = readFileSync(join(configDir, "fake-claude-calls.jsonl"), "utf8").trim().split("\n");
  assert.equal(JSON.parse(calls.at(-1)).argv.at(-1), "Что с договором?");
  await rig.shot(page, "replied");
  assert.deepEqual(page.errors, []);
});

test("a failed turn shows an error notice", async () => {
  writeFileSync(join(configDir, "scenario.json"), JSON.stringify({ steps: [{ err: "boom: kaputt" }], exit_code: 3 }));
  await page.locator("#composer").fill("Ещё раз");
  await page.locator("#send-btn").click();
  await page.waitForSelector("#messages .msg-row.notice-error", { timeout: scaled(30000) });
  assert.equal(await page.locator("#messages .msg-row.streaming").count(), 0);
  // The message is not shown as in work: it was not delivered, and can be
  // sent again from the outbox entry kept for it.
  const row = page.locator("#messages .msg-row.user", { hasText: "Ещё раз" }).last();
  await page.waitForFunction(() => [...document.querySelectorAll("#messages .msg-row.user")].at(-1)?.dataset.mark === "error");
  assert.equal(await row.locator(".msg-status").innerText(), "⚠ Не доставлено · Повторить");
  const kept = JSON.parse(await page.evaluate(() => localStorage.getItem("novra.outbox:local")));
  assert.deepEqual(kept.map((e) => [e.text, e.failed]), [["Ещё раз", true]]);
  // The turn went on with the session the previous one gave back.
  const argv = JSON.parse(readFileSync(join(configDir, "fake-claude-calls.jsonl"), "utf8").trim().split("\n").at(-1)).argv;
  assert.equal(argv[argv.indexOf("--resume") + 1], "S1");
  await rig.shot(page, "failed");
});

test("deleting a stored message names its place in the history", async () => {
  await page.reload();
  await page.waitForSelector("#messages .msg-row[data-hist-idx]");
  const before = rig.readJson("history/anna.json");
  const row = page.locator('#messages .msg-row[data-hist-idx="2"]');
  assert.equal(await row.locator(".bubble").innerText(), "Спасибо");
  await row.hover();
  await row.locator('[data-act="delete"]').click();
  await page.locator("#confirm-ok").click();
  await page.waitForFunction(() => ![...document.querySelectorAll("#messages .bubble")].some((b) => b.innerText === "Спасибо"));
  const now = rig.readJson("history/anna.json");
  assert.equal(now.length, before.length - 1);
  assert.ok(!now.some((m) => m.text === "Спасибо"));
  assert.equal(await page.locator("#toast-inner").innerText(), "Сообщение удалено");
  assert.deepEqual(page.errors, []);
});

test("a draft stays with its chat across a reload, and sending clears it", async () => {
  await page.locator("#composer").fill("Черновик письма");
  await page.reload();
  await page.waitForSelector('.agent-row.selected[data-agent="anna"]');
  await page.waitForFunction(() => document.querySelector("#composer").value === "Черновик письма");
  assert.equal(await page.locator("#send-btn").isDisabled(), false);
  scenario([{ line: text("Принято.") }, { line: result("S2") }]);
  await page.locator("#send-btn").click();
  await page.waitForFunction(() => [...document.querySelectorAll("#messages .msg-row.agent .bubble")].some((b) => b.innerText === "Принято."));
  const drafts = await page.evaluate(() => localStorage.getItem("novra.composer.drafts:local"));
  assert.deepEqual(JSON.parse(drafts), {});
  assert.equal(await page.locator("#send-btn").isDisabled(), true);
  assert.deepEqual(page.errors, []);
});

test("a message written offline waits in the outbox and goes out when the network returns", async () => {
  scenario([{ line: text("Дошло.") }, { line: result("S3") }]);
  const calls = () => readFileSync(join(configDir, "fake-claude-calls.jsonl"), "utf8").trim().split("\n").length;
  const before = calls();
  await page.evaluate(() => window.__setOnline(false));
  await page.locator("#composer").fill("Без сети");
  await page.locator("#composer").press("Enter");
  const row = page.locator("#messages .msg-row.user", { hasText: "Без сети" });
  await row.waitFor();
  assert.equal(await row.getAttribute("data-mark"), "waiting");
  assert.equal(await row.locator(".msg-status").innerText(), "🕓 Ждёт отправки");
  assert.equal(await page.locator("#toast-inner").innerText(), "Нет сети — сообщение уйдёт при подключении");
  // (The failed message of an earlier test stays, failed, for its retry.)
  const outbox = JSON.parse(await page.evaluate(() => localStorage.getItem("novra.outbox:local"))).filter((e) => !e.failed);
  assert.equal(outbox.length, 1);
  assert.equal(outbox[0].text, "Без сети");
  assert.equal(outbox[0].agentId, "anna");
  assert.equal(calls(), before);
  await rig.shot(page, "offline");
  await page.evaluate(() => window.__setOnline(true));
  await page.waitForFunction(() => [...document.querySelectorAll("#messages .msg-row.agent .bubble")].some((b) => b.innerText === "Дошло."));
  await page.waitForFunction(() => JSON.parse(localStorage.getItem("novra.outbox:local")).every((e) => e.failed));
  await page.waitForFunction(() => [...document.querySelectorAll("#messages .msg-row.user")].at(-1)?.dataset.mark === "read");
  assert.equal(calls(), before + 1);
  assert.equal(rig.readJson("history/anna.json").filter((m) => m.text === "Без сети").length, 1);
  assert.deepEqual(page.errors, []);
});

test("a renewed session without a stored-message answer is an ordinary failure with a retry", async () => {
  // A local turn gives no "chat-saved", so the window cannot tell that the
  // message went through and must not say so.
  writeFileSync(join(configDir, "scenario.json"), JSON.stringify({ steps: [{ err: "Error: session expired" }], exit_code: 1 }));
  await page.locator("#composer").fill("Сессия");
  await page.locator("#composer").press("Enter");
  const notice = page.locator("#messages .msg-row.notice-error").last();
  await notice.waitFor({ timeout: scaled(30000) });
  assert.equal(await notice.locator(".notice-text").innerText(), "Error: session expired");
  const row = page.locator("#messages .msg-row.user", { hasText: "Сессия" });
  assert.equal(await row.getAttribute("data-mark"), "error");
  assert.equal(await row.locator(".msg-resend").innerText(), "Повторить");
  const outbox = JSON.parse(await page.evaluate(() => localStorage.getItem("novra.outbox:local"))).filter((e) => e.text === "Сессия");
  assert.equal(outbox.length, 1);
  assert.equal(outbox[0].failed, true);
  await rig.shot(page, "session");
  scenario([{ line: text("Теперь дошло.") }, { line: result("S4") }]);
  await row.locator(".msg-resend").click();
  await page.waitForFunction(() => [...document.querySelectorAll("#messages .msg-row.agent .bubble")].some((b) => b.innerText === "Теперь дошло."));
  await page.waitForFunction(() => !JSON.parse(localStorage.getItem("novra.outbox:local")).some((e) => e.text === "Сессия"));
  // Reloaded from the stored history, the chat keeps the window's own
  // failure notice after the message it was about.
  await page.waitForFunction(() => [...document.querySelectorAll("#messages .msg-row.agent[data-hist-idx] .bubble")].some((b) => b.innerText === "Теперь дошло."));
  const order = await page.evaluate(() => [...document.querySelectorAll("#messages .msg-row")].slice(-3).map((r) => r.querySelector(".bubble, .notice-text").innerText));
  assert.deepEqual(order, ["Сессия", "Error: session expired", "Теперь дошло."]);
  assert.deepEqual(page.errors, []);
});

test("the command menu fills in a prompt, and a reply carries its quote", async () => {
  const input = page.locator("#composer");
  await input.fill("/п");
  await page.waitForSelector("#slash-menu:not(.hidden)");
  assert.deepEqual(await page.locator("#slash-menu .slash-item b").allInnerTexts(), ["/план", "/перевод"]);
  assert.deepEqual(await page.locator("#slash-menu .slash-item span").allInnerTexts(), ["Пошаговый план действий", "Перевести текст на английский"]);
  await input.press("ArrowDown");
  assert.equal(await page.locator("#slash-menu .slash-item.active b").innerText(), "/перевод");
  await rig.shot(page, "slash");
  await input.press("Enter");
  assert.equal(await input.inputValue(), "Переведи на английский: ");
  const caret = await input.evaluate((el) => [el.selectionStart, el.selectionEnd, el.value.length]);
  assert.deepEqual(caret, [caret[2], caret[2], caret[2]]);
  const menuHidden = () => page.locator("#slash-menu").evaluate((m) => m.classList.contains("hidden"));
  assert.ok(await menuHidden());
  // Up from the first wraps to the last; Escape closes; Tab and a mouse press choose too.
  const picks = [
    [async () => input.press("Tab"), "Сделай короткий сводный отчёт по последней задаче: что сделано, результат, что дальше."],
    [async () => page.locator("#slash-menu .slash-item", { hasText: "/статус" }).click(), "Кратко: чем ты сейчас занят и что у тебя в работе?"],
  ];
  for (const [pick, prompt] of picks) {
    await input.fill("/");
    await page.waitForSelector("#slash-menu:not(.hidden)");
    assert.equal(await page.locator("#slash-menu .slash-item").count(), 6);
    await input.press("ArrowUp");
    assert.equal(await page.locator("#slash-menu .slash-item.active b").innerText(), "/перевод");
    await input.press("ArrowDown");
    await pick();
    assert.equal(await input.inputValue(), prompt);
    assert.ok(await menuHidden());
  }
  await input.fill("/ит");
  await page.waitForSelector("#slash-menu:not(.hidden)");
  await input.press("Escape");
  assert.ok(await menuHidden());
  assert.equal(await input.inputValue(), "/ит");
  await input.fill("");
  const answer = page.locator("#messages .msg-row.agent", { hasText: "Теперь дошло." }).last();
  await answer.hover();
  await answer.locator('[data-act="reply"]').click();
  assert.equal(await page.locator("#reply-bar-title").innerText(), "Ответ Анна");
  assert.equal(await page.locator("#reply-bar-text").innerText(), "Теперь дошло.");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "composer");
  await rig.shot(page, "reply");
  // Closed, the quote is forgotten; the reply action fills it again.
  await page.locator("#reply-bar-close").click();
  assert.ok(await page.locator("#reply-bar").evaluate((b) => b.classList.contains("hidden")));
  await answer.hover();
  await answer.locator('[data-act="reply"]').click();
  scenario([{ line: text("Понял.") }, { line: result("S5") }]);
  await input.fill("Точно?");
  await input.press("Enter");
  assert.ok(await page.locator("#reply-bar").evaluate((b) => b.classList.contains("hidden")));
  await page.waitForFunction(() => [...document.querySelectorAll("#messages .msg-row.agent .bubble")].some((b) => b.innerText === "Понял."));
  const argv = JSON.parse(readFileSync(join(configDir, "fake-claude-calls.jsonl"), "utf8").trim().split("\n").at(-1)).argv;
  assert.equal(argv.at(-1), "> Теперь дошло.\n\nТочно?");
  assert.deepEqual(page.errors, []);
});

test("the field grows with its text up to 128 pixels and shrinks back", async () => {
  const input = page.locator("#composer");
  const height = () => input.evaluate((el) => el.getBoundingClientRect().height);
  const one = await height();
  await input.fill("строка\n".repeat(3));
  const four = await height();
  assert.ok(four > one, `${four} > ${one}`);
  await input.fill("строка\n".repeat(30));
  assert.equal(Math.round(await height()), 128);
  await input.fill("");
  assert.equal(await height(), one);
});

test("an emoji replaces the selection and the caret follows it", async () => {
  const input = page.locator("#composer");
  await input.fill("Отлично работа");
  await input.evaluate((el) => el.setSelectionRange(7, 8));
  await page.locator("#emoji-btn").click();
  assert.equal(await page.locator("#emoji-menu button").count(), 32);
  await rig.shot(page, "emoji");
  await page.locator('#emoji-menu [data-emoji="🔥"]').click();
  assert.equal(await input.inputValue(), "Отлично🔥работа");
  assert.equal(await input.evaluate((el) => el.selectionStart), 9);
  const menuHidden = () => page.locator("#emoji-menu").evaluate((m) => m.classList.contains("hidden"));
  assert.ok(await menuHidden());
  // Escape closes the menu; a key on a focused emoji chooses it like a click.
  await page.locator("#emoji-btn").click();
  assert.equal(await menuHidden(), false);
  await page.keyboard.press("Escape");
  assert.ok(await menuHidden());
  await page.locator("#emoji-btn").click();
  await input.evaluate((el) => el.setSelectionRange(el.value.length, el.value.length));
  await page.locator('#emoji-menu [data-emoji="✅"]').focus();
  await page.keyboard.press("Enter");
  assert.equal(await input.inputValue(), "Отлично🔥работа✅");
  assert.ok(await menuHidden());
  await input.fill("");
});

test("deleting the only message leaves the empty-chat text", async () => {
  rig.writeData("history/anna.json", [{ role: "user", text: "Одно", ts: "2025-03-05 10:00", attachments: [] }]);
  // A failed message of an earlier test would stay in the chat for its retry.
  await page.evaluate(() => localStorage.removeItem("novra.outbox:local"));
  await page.reload();
  const row = page.locator('#messages .msg-row[data-hist-idx="0"]');
  await row.waitFor();
  await row.hover();
  await row.locator('[data-act="delete"]').click();
  await page.locator("#confirm-ok").click();
  await page.waitForSelector("#messages .chat-empty");
  assert.equal(await page.locator("#messages .chat-empty").innerText(),
    "forum\nНачните диалог — напишите сообщение, прикрепите файл или запишите голос.");
  assert.deepEqual(rig.readJson("history/anna.json") ?? [], []);
  await rig.shot(page, "empty");
  assert.deepEqual(page.errors, []);
});

test("a turn still running after a reload is followed to its end", async () => {
  // The agent goes on only once the page has picked the turn up again, however
  // long the reload takes.
  scenario([{ line: text("Долгий ") }, { wait_file: "go-on-6" }, { line: text("ответ.") }, { line: result("S6") }]);
  await rig.invoke("chat_stream", { agentId: "anna", text: "Долгая задача", session: null, topic: null, attachments: [], reqId: "outside-1", clientMsgId: "m-outside" });
  for (let i = 0; i < 200 && !(await rig.invoke("get_live_stream", { agentId: "anna", topic: null })); i++) {
    await new Promise((ok) => setTimeout(ok, 25));
  }
  await page.reload();
  await page.waitForSelector('#messages .msg-row.streaming[data-req="outside-1"]');
  writeFileSync(join(configDir, "go-on-6"), "");
  await page.waitForFunction(() => [...document.querySelectorAll("#messages .msg-row.agent .bubble")].some((b) => b.innerText === "Долгий ответ.")
    && !document.querySelector("#messages .msg-row.streaming"), null, { timeout: scaled(30000) });
  assert.deepEqual(page.errors, []);
});

test("a streamed reply keeps its blank lines as it streams, drawn as the stored reply is after a reload", async () => {
  // Paragraphs, a list and a code block, split where a stream splits them:
  // blank lines between prose are empty lines, those beside a fence are not.
  const pieces = ["Первый абзац.\n", "\nВторой ", "абзац.\n\n\nПосле двух пустых.\n\n- пункт\n", "- ещё\n\n",
    "```txt\nкод\n\nкод\n```\n\n", "Итог."];
  const steps = pieces.map((p) => ({ line: text(p) }));
  // The agent goes on only once the half-written reply was measured.
  scenario([...steps.slice(0, 3), { wait_file: "go-on-7" }, ...steps.slice(3), { line: result("S7") }]);
  await page.locator("#composer").fill("Разложи по абзацам");
  await page.locator("#composer").press("Enter");
  // Where each piece of text stands below the first line, and how tall the
  // text is.
  const layout = (row) => {
    const box = row.querySelector(".stream-body") ?? row.querySelector(".bubble");
    const lines = [];
    const walk = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      if (!n.textContent.trim()) continue;
      const r = document.createRange();
      r.selectNodeContents(n);
      lines.push([n.textContent, r.getBoundingClientRect().top]);
    }
    const first = lines[0]?.[1] ?? 0;
    const bottom = box.lastElementChild ? Math.max(...[...box.querySelectorAll("*")].map((e) => e.getBoundingClientRect().bottom)) : first;
    return { lines: lines.map(([t, y]) => [t, Math.round(y - first)]), height: Math.round(bottom - first) };
  };
  const measure = (selector) => page.evaluate(([f, sel]) => {
    const row = [...document.querySelectorAll(sel)].find((r) => (r.querySelector(".stream-body") ?? r.querySelector(".bubble")).innerText.startsWith("Первый абзац."));
    return new Function(`return (${f})`)()(row);
  }, [layout.toString(), selector]);
  await page.waitForFunction(() => document.querySelector("#messages .msg-row.streaming .stream-body")?.innerText.includes("После двух пустых."));
  const streaming = await measure("#messages .msg-row.streaming");
  writeFileSync(join(configDir, "go-on-7"), "");
  await page.waitForFunction(() => !document.querySelector("#messages .msg-row.streaming")
    && [...document.querySelectorAll("#messages .msg-row.agent .bubble")].some((b) => b.innerText.startsWith("Первый абзац.") && b.innerText.endsWith("Итог.")), null, { timeout: 30000 });
  const streamed = await measure("#messages .msg-row.agent");
  await page.reload();
  await page.waitForSelector("#messages .msg-row[data-hist-idx]");
  const stored = await measure("#messages .msg-row.agent");
  assert.deepEqual(streamed, stored);
  // While it streamed, the part already there stood where it stands now.
  assert.deepEqual(streaming.lines, stored.lines.slice(0, streaming.lines.length));
  assert.ok(stored.lines.find(([t]) => t === "Второй абзац.")[1] > stored.lines.find(([t]) => t === "Первый абзац.")[1] + 20, "an empty line between paragraphs");
  assert.deepEqual(page.errors, []);
});
