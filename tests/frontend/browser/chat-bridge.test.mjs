// A bridge chat (an agent of kind "http") against the fake bridge: the chat
// opens at its unread messages with the "new messages" line, reactions and
// approval cards; the live stream's frames (reactions, deletions, new
// messages, agent list changes) and the workspace stream's approval changes
// reach the open chat, and a failure of the window itself goes away when
// messages arrive. Everything goes through the real core to the fake
// bridge: unread counts, read marks, reactions, raw history, approvals, the
// agent list, both streams, the history synchronisation (new messages and
// deletions made elsewhere reach the local history file), the local side of
// a deletion elsewhere and stopping a turn.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { BRIDGE_AGENTS, startFakeBridge } from "./fake-bridge.mjs";
import { Rig, scaled } from "./rig.mjs";

const rig = new Rig("chat-bridge");
let bridge;
let page;

const filler = Array.from({ length: 40 }, (_, i) => ({
  role: i % 2 ? "agent" : "user", text: `Раньше ${i}`, ts: `2025-03-04 09:${String(i).padStart(2, "0")}`, attachments: [],
}));
// Synchronised before: the messages the bridge holds carry its times.
const history = [
  ...filler,
  { role: "user", text: "Проверь договор", ts: "2025-03-05 10:00", serverTs: "900", attachments: [] }, // 40
  { role: "agent", text: "Нашла два риска", ts: "2025-03-05 10:02", serverTs: "1000", attachments: [] }, // 41
  { role: "user", text: "Что с пунктом 4?", ts: "2025-03-05 10:05", attachments: [] }, // 42
  { role: "agent", text: "🔐 Разрешите отправить письмо контрагенту?", ts: "2025-03-05 10:06", serverTs: "1002", attachments: [] }, // 43
  { role: "agent", text: "Пункт 4 противоречит пункту 7", ts: "2025-03-05 10:07", serverTs: "1003", attachments: [] }, // 44
  { role: "agent", text: "🔐 Разрешите удалить черновик?", ts: "2025-03-05 10:08", serverTs: "1004", attachments: [] }, // 45
  { role: "user", text: "Спасибо", ts: "2025-03-05 10:09", attachments: [] }, // 46
  { role: "agent", kind: "notice", text: "⏳ Сообщение в очереди. Чтобы прервать текущую работу, нажмите «Прервать».", ts: "2025-03-05 10:10", serverTs: "1006", attachments: [] }, // 47
];
const raw = [
  { role: "user", text: "Проверь договор", ts: "900" },
  { role: "assistant", text: "Нашла два риска", ts: "1000" },
  { role: "user", text: "Что с пунктом 4?", id: "user|1001" },
  { role: "assistant", text: "🔐 Разрешите отправить письмо контрагенту?", ts: "1002", kind: "confirm", confirmId: "c1" },
  { role: "assistant", text: "Пункт 4 противоречит пункту 7", ts: "1003" },
  { role: "assistant", text: "🔐 Разрешите удалить черновик?", ts: "1004", kind: "confirm", confirmId: "c2" },
  { role: "assistant", text: "⏳ Сообщение в очереди. Чтобы прервать текущую работу, нажмите «Прервать».", ts: "1006", kind: "notice" },
];

let unreadAnswered;
const unreadKnown = new Promise((ok) => (unreadAnswered = ok));

async function unreadFirst(p) {
  // The chat is drawn once the unread counts are known, as when they come
  // back first.
  await p.route("**/__ipc/bridge_unread", async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response });
    setTimeout(unreadAnswered, 100);
  });
  await p.route("**/__ipc/get_history", async (route) => {
    await unreadKnown;
    await route.continue();
  });
}

// What the fake bridge was asked, with parsed bodies.
const asked = (method, path) => bridge.seen(method, path).map((r) => (r.body ? JSON.parse(r.body) : null));
const REACTIONS = "/api/agents/lawyer/reactions";
const HISTORY = "/api/agents/lawyer/history";
// The synchronisation's reads of what came since its last point.
const syncReads = () => bridge.seen("GET", HISTORY).filter((r) => r.query.includes("after=")).length;
// The local history file as role, text and bridge time.
const stored = () => rig.readJson("history/lawyer.json").map((m) => [m.role, m.text, m.serverTs ?? null]);

async function until(check, what, ms = 10000) {
  const end = Date.now() + scaled(ms);
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((ok) => setTimeout(ok, 50));
  }
  assert.fail(`timed out waiting for ${what}`);
}

const row = (i) => page.locator(`#messages .msg-row[data-msg-idx="${i}"]`);

before(async () => {
  bridge = await startFakeBridge();
  Object.assign(bridge.conv, {
    unread: { lawyer: 2 },
    raw: { lawyer: raw },
    reactions: { lawyer: { "assistant|1003": [{ emoji: "👍", count: 2, by: ["b", "c"] }, { count: 5 }] } },
    known: { lawyer: ["assistant|1000", "assistant|1003"] },
    confirms: { c1: { state: "pending" }, c2: { state: "pending" } },
  });
  rig.writeData("session.json", {
    bridgeUrl: bridge.base, login: "anna", sessionToken: "s-1", refreshToken: "r-1",
    expiresAt: "2099-01-01T00:00:00Z", tenant: { id: "t1", name: "Ромашка" },
  });
  rig.writeData("agents.json", []);
  mkdirSync(join(rig.dataDir, "history"), { recursive: true });
  rig.writeData("history/lawyer.json", history);
  await rig.start();
  page = await rig.page({ height: 700 });
  await unreadFirst(page);
  await rig.open(page);
  await page.waitForSelector('.agent-row.selected[data-agent="lawyer"]');
  await page.waitForSelector("#messages .msg-row");
});

after(async () => {
  await rig.stop();
  await bridge?.stop();
});

test("the chat opens at its unread messages, with reactions, approval cards and the stop link", async () => {
  await page.waitForSelector("#messages .new-line");
  // The line stands right before the first of the two unread agent messages,
  // and the chat is not marked read while they are not all seen.
  assert.equal(await page.locator("#messages .new-line").innerText(), "Новые сообщения");
  assert.equal(await page.evaluate(() => document.querySelector("#messages .new-line").nextElementSibling.dataset.msgIdx), "44");
  assert.ok(await page.locator("#messages .new-line").isVisible());
  assert.equal(bridge.seen("POST", "/api/agents/lawyer/read").length, 0);
  // Reactions of the bridge on the message it names "assistant|1003".
  await page.waitForSelector('#messages .msg-row[data-msg-idx="44"] .react-chip');
  assert.deepEqual(await row(44).locator(".react-chip").allTextContents(), ["👍2"]);
  assert.equal(await row(44).locator(".react-chip").getAttribute("title"), "Поставить реакцию");
  // The raw history turned the two requests into cards; the bridge lets this user decide.
  await page.waitForSelector('#messages .msg-row.approval[data-confirm-id="c1"] .confirm-allow');
  assert.equal(await row(43).locator(".approval-text span:not(.icon)").innerText(), "Разрешите отправить письмо контрагенту?");
  assert.deepEqual(await row(45).locator(".confirm-buttons button").allInnerTexts(), ["Разрешить", "Отказать"]);
  // The cards' states are asked once each, right after they are drawn.
  await until(() => bridge.seen("GET", "/api/confirmations/c1").length >= 1 && bridge.seen("GET", "/api/confirmations/c2").length >= 1,
    "the approval states asked");
  assert.equal(bridge.seen("GET", "/api/confirmations/c1").length, 1);
  assert.equal(bridge.seen("GET", "/api/confirmations/c2").length, 1);
  // The queue notice after the last reply offers to stop the agent.
  assert.equal(await page.locator("#messages .notice-stop").count(), 1);
  assert.equal(await row(47).locator(".notice-stop").innerText(), "Прервать");
  // One live subscription, for this chat.
  await until(() => bridge.listeners("lawyer") === 1, "the live stream of the chat");
  // Opening the chat synchronised it with the bridge, which kept the point
  // to read on from and changed nothing.
  await until(() => {
    try {
      return rig.readJson("history/lawyer.sync").seq === 7;
    } catch {
      return false;
    }
  }, "the synchronisation point");
  assert.deepEqual(stored(), history.map((m) => [m.role, m.text, m.serverTs ?? null]));
  await rig.shot(page, "opened-at-unread");
  assert.deepEqual(page.errors, []);
});

test("reactions: added at once, a message unknown to the bridge reverts, taken back, replaced by a live frame", async () => {
  await row(41).scrollIntoViewIfNeeded();
  await row(41).hover();
  await row(41).locator('[data-act="react"]').click();
  await page.waitForSelector(".react-picker");
  assert.deepEqual(await page.locator(".react-picker .react-pick").allInnerTexts(), ["👍", "❤️", "🔥", "😂", "👏", "🙏"]);
  await page.locator('.react-picker .react-pick[data-emoji="🔥"]').click();
  await page.waitForSelector('#messages .msg-row[data-msg-idx="41"] .react-chip.mine');
  assert.equal(await page.locator(".react-picker").count(), 0);
  await until(() => asked("POST", REACTIONS).length === 1, "the reaction sent");
  assert.deepEqual(asked("POST", REACTIONS)[0], { emoji: "🔥", id: "assistant|1000" });
  assert.equal(await row(41).locator(".react-chip").getAttribute("title"), "Убрать реакцию");
  await rig.shot(page, "reaction-added");

  // The bridge does not know this message (409): the chip goes away again.
  await row(42).hover();
  await row(42).locator('[data-act="react"]').click();
  await page.locator('.react-picker .react-pick[data-emoji="👍"]').click();
  await until(() => asked("POST", REACTIONS).length === 2, "the second reaction sent");
  assert.equal(asked("POST", REACTIONS)[1].id, "user|1001");
  await page.waitForFunction(() => !document.querySelector('#messages .msg-row[data-msg-idx="42"] .react-chip'));

  // Clicking my own chip takes the reaction back.
  await row(41).locator(".react-chip.mine").click();
  await page.waitForFunction(() => !document.querySelector('#messages .msg-row[data-msg-idx="41"] .react-chip'));
  await until(() => asked("DELETE", REACTIONS).length === 1, "the removal sent");
  assert.deepEqual(asked("DELETE", REACTIONS)[0], { emoji: "🔥", id: "assistant|1000" });

  // A live frame replaces the chips of its key.
  bridge.push("lawyer", "reaction", { key: "assistant|1003", reactions: [{ emoji: "❤️", count: 3 }, { count: 2 }] });
  await page.waitForFunction(() => document.querySelector('#messages .msg-row[data-msg-idx="44"] .react-chip')?.textContent === "❤️3");
  assert.equal(await row(44).locator(".react-chip").count(), 1);

  // A message the bridge has not named yet keeps the emoji on its row; once
  // the raw history names it (asked again 3 seconds later) the emoji goes out.
  const rawAsked = bridge.seen("GET", "/api/agents/lawyer/history").length;
  await row(46).hover();
  await row(46).locator('[data-act="react"]').click();
  await page.locator('.react-picker .react-pick[data-emoji="👏"]').click();
  await page.waitForSelector('#messages .msg-row[data-msg-idx="46"] .react-chip.mine');
  assert.ok(!asked("POST", REACTIONS).some((b) => b.emoji === "👏"));
  // It stands before the queue notice, where the bridge held it all along: a
  // synchronisation does not read it as news (it would add it again after the
  // notice, the last message this computer has with the bridge's time).
  raw.splice(raw.length - 1, 0, { role: "user", text: "Спасибо", ts: "1005", early: true });
  bridge.conv.known.lawyer.push("user|1005");
  await until(() => asked("POST", REACTIONS).some((b) => b.emoji === "👏"), "the kept reaction sent");
  assert.ok(bridge.seen("GET", "/api/agents/lawyer/history").length > rawAsked);
  assert.equal(asked("POST", REACTIONS).find((b) => b.emoji === "👏").id, "user|1005");
  await page.waitForSelector('#messages .msg-row[data-msg-idx="46"] .react-chip.mine');
  await rig.shot(page, "reactions");

  // The bridge's answer still counts when the chat was reloaded (by a
  // synchronisation) while the reaction was on its way.
  let releaseAdd;
  const addHeld = new Promise((ok) => (releaseAdd = ok));
  const holdAdd = async (route) => {
    await addHeld;
    await route.continue();
  };
  await page.route("**/__ipc/bridge_reaction_add", holdAdd);
  await row(41).hover();
  await row(41).locator('[data-act="react"]').click();
  await page.locator('.react-picker .react-pick[data-emoji="🙏"]').click();
  await page.waitForSelector('#messages .msg-row[data-msg-idx="41"] .react-chip.mine');
  const listed = bridge.seen("GET", REACTIONS).length;
  // One synchronisation says the history changed (a quiet reload, which asks
  // the bridge for the chips before it has the reaction); the later ones say
  // nothing changed, so only the answer can bring the chip back.
  let syncs = 0;
  const syncAnswer = (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: syncs++ === 0 }) });
  await page.route("**/__ipc/bridge_sync_history", syncAnswer);
  bridge.push("lawyer", "message", {});
  await until(() => bridge.seen("GET", REACTIONS).length > listed, "the reactions asked again by the reload");
  await page.waitForFunction(() => !document.querySelector('#messages .msg-row[data-msg-idx="41"] .react-chip'));
  const posted = asked("POST", REACTIONS).length;
  releaseAdd();
  await until(() => asked("POST", REACTIONS).length > posted, "the held reaction sent");
  await page.waitForSelector('#messages .msg-row[data-msg-idx="41"] .react-chip.mine', { timeout: scaled(5000) });
  assert.equal(await row(41).locator(".react-chip").textContent(), "🙏");
  assert.equal(bridge.seen("GET", REACTIONS).length, listed + 1);
  await page.unroute("**/__ipc/bridge_reaction_add", holdAdd);
  await page.unroute("**/__ipc/bridge_sync_history", syncAnswer);
  assert.deepEqual(page.errors, []);
});

test("approval cards: a refused decision releases the card, an allowed one shows who decided, a workspace frame settles another", async () => {
  let release;
  const held = new Promise((ok) => (release = ok));
  // The first decision is held, then refused (403); the second goes through.
  bridge.conv.decideReplies = [() => held.then(() => ({ status: 403, body: { error: "forbidden" } }))];
  await row(43).scrollIntoViewIfNeeded();
  await row(43).locator(".confirm-allow").click();
  await page.waitForSelector('#messages .msg-row[data-msg-idx="43"] .confirm-allow[disabled]');
  assert.equal(await row(43).locator(".confirm-allow").innerText(), "Отправляем…");
  await rig.shot(page, "approval-sending");
  release();
  await page.waitForFunction(() => document.getElementById("toast-inner")?.innerText === "Разрешать может только тот, кто вошёл по логину и паролю");
  await page.waitForSelector('#messages .msg-row[data-msg-idx="43"] .confirm-allow:not([disabled])');
  await row(43).locator(".confirm-allow").click();
  await page.waitForSelector('#messages .msg-row[data-msg-idx="43"] .confirm-outcome');
  assert.equal(await row(43).locator(".confirm-outcome").innerText(), "Разрешено · anna");
  assert.deepEqual(asked("POST", "/api/confirmations/c1/decide"), [{ allow: true }, { allow: true }]);

  bridge.conv.confirms.c2 = { state: "denied", decidedBy: "Пётр" };
  bridge.push("@workspace", "confirmation.changed", { id: "c2", state: "denied", decidedBy: "Пётр" });
  await page.waitForSelector('#messages .msg-row[data-msg-idx="45"] .confirm-outcome');
  assert.equal(await row(45).locator(".confirm-outcome").innerText(), "Отказано · Пётр");
  await rig.shot(page, "approvals");
  assert.deepEqual(page.errors, []);
});

test("live frames: the stop link, a deletion elsewhere, new messages while scrolled up, the agent list", async () => {
  // The queue notice's stop link stops the agent's current work.
  await page.locator("#messages .notice-stop").click();
  await page.waitForFunction(() => document.getElementById("toast-inner")?.innerText === "Останавливаю агента.");
  assert.deepEqual(asked("POST", "/api/agents/lawyer/interrupt"), [{}]);

  // Deleted on the bridge from another device: the local history drops it
  // and the chat reloads.
  const gone = bridge.deleteEntry("lawyer", (e) => e.role === "user" && e.text === "Спасибо");
  assert.equal(gone.ts, "1005");
  bridge.push("lawyer", "deleted", { histId: "lawyer", entry: gone });
  await page.waitForFunction(() => ![...document.querySelectorAll("#messages .bubble")].some((b) => b.innerText === "Спасибо"));
  assert.ok(!stored().some((m) => m[1] === "Спасибо"));
  await rig.shot(page, "deleted");

  // Scrolled up by the wheel: the list stops following and keeps its place
  // when new messages arrive through a synchronisation.
  await page.locator("#chat-area").hover();
  await page.mouse.wheel(0, -1500);
  await page.waitForSelector("#jump-bottom:not(.hidden)");
  // The wheel may scroll smoothly: wait until the list stands still.
  let last = -1;
  await until(async () => {
    const top = await page.evaluate(() => document.getElementById("chat-area").scrollTop);
    const still = top === last;
    last = top;
    return still;
  }, "the list to stand still");
  const probe = () => page.evaluate(() => {
    const area = document.getElementById("chat-area");
    const top = area.getBoundingClientRect().top;
    const r = [...document.querySelectorAll("#messages .msg-row[data-msg-idx]")].find((x) => x.getBoundingClientRect().bottom > top);
    return { text: r.innerText, offset: r.getBoundingClientRect().top - top };
  });
  const before = await probe();
  const syncsBefore = syncReads();
  raw.push({ role: "assistant", text: "Готов новый вариант", ts: "1020" }, { role: "assistant", text: "И письмо к нему", ts: "1021" });
  bridge.push("lawyer", "message", { text: "Готов новый вариант" });
  bridge.push("lawyer", "message", { text: "И письмо к нему" });
  bridge.push("lawyer", "message", { text: "И письмо к нему" });
  await page.waitForFunction(() => [...document.querySelectorAll("#messages .bubble")].some((b) => b.innerText === "И письмо к нему"));
  // Three frames, one synchronisation (the turn reconciliation may add its
  // own); it read only what came since its point, and the deletion stays.
  assert.ok(syncReads() - syncsBefore >= 1 && syncReads() - syncsBefore <= 2, String(syncReads() - syncsBefore));
  assert.deepEqual(stored().slice(-3), [
    ["agent", "⏳ Сообщение в очереди. Чтобы прервать текущую работу, нажмите «Прервать».", "1006"],
    ["agent", "Готов новый вариант", "1020"], ["agent", "И письмо к нему", "1021"]]);
  assert.ok(!stored().some((m) => m[1] === "Спасибо"));
  const afterwards = await probe();
  assert.equal(afterwards.text, before.text);
  assert.ok(Math.abs(afterwards.offset - before.offset) < 2, `${before.offset} -> ${afterwards.offset}`);
  assert.ok(await page.locator("#jump-bottom").isVisible());
  assert.ok(await page.locator("#jump-bottom-badge").isHidden());
  // The chat was opened at its unread messages: the line stays there.
  assert.equal(await page.evaluate(() => document.querySelector("#messages .new-line").nextElementSibling.innerText.includes("Пункт 4 противоречит")), true);
  await rig.shot(page, "arrived-while-scrolled-up");

  // The agent list changed on the bridge.
  bridge.setAgents(BRIDGE_AGENTS.map((a) => (a.id === "lawyer" ? { ...a, name: "Ольга Петровна" } : a)));
  bridge.push("lawyer", "agents", {});
  await page.waitForFunction(() => document.querySelector('.agent-row[data-agent="lawyer"] .row-name')?.textContent === "Ольга Петровна");
  await page.waitForFunction(() => document.getElementById("chat-title").innerText.startsWith("Ольга Петровна"));
  assert.equal(await page.locator("#composer").getAttribute("placeholder"), "Написать Ольга Петровна...");
  // Arrivals after the last reply: the queue notice no longer offers to stop.
  assert.equal(await page.locator("#messages .notice-stop").count(), 0);

  assert.deepEqual(page.errors, []);
});

test("a message deleted here is deleted on the bridge by its time", async () => {
  const target = page.locator("#messages .msg-row[data-hist-idx]", { has: page.locator(".bubble", { hasText: "Готов новый вариант" }) });
  await target.scrollIntoViewIfNeeded();
  await target.hover();
  await target.locator('[data-act="delete"]').click();
  await page.locator("#confirm-ok").click();
  await page.waitForFunction(() => ![...document.querySelectorAll("#messages .bubble")].some((b) => b.innerText === "Готов новый вариант"));
  assert.equal(await page.locator("#toast-inner").innerText(), "Сообщение удалено");
  assert.deepEqual(asked("DELETE", `${HISTORY}/message`), [{ role: "assistant", text: "Готов новый вариант", ts: "1020" }]);
  assert.ok(!raw.some((e) => e.text === "Готов новый вариант"));
  assert.ok(!stored().some((m) => m[1] === "Готов новый вариант"));
  assert.deepEqual(page.errors, []);
});

test("a user who may not decide sees who does instead of the buttons", async () => {
  // The request reaches this computer by the synchronisation when the chat opens.
  raw.push({ role: "assistant", text: "🔐 Разрешите назначить созвон?", ts: "1010", kind: "confirm", confirmId: "c3" });
  bridge.conv.confirms.c3 = { state: "pending" };
  bridge.conv.canConfirm = false;
  // While the other chat's history is on its way, nothing of this one is
  // left on screen to act on.
  let releaseSales;
  const salesHeld = new Promise((ok) => (releaseSales = ok));
  const holdSales = async (route) => {
    if (JSON.parse(route.request().postData() ?? "{}").agentId === "sales") await salesHeld;
    await route.fallback();
  };
  await page.route("**/__ipc/get_history", holdSales);
  await page.locator('.agent-row[data-agent="sales"]').click();
  await page.waitForSelector('.agent-row.selected[data-agent="sales"]');
  assert.equal(await page.locator("#messages .msg-row").count(), 0);
  releaseSales();
  await page.unroute("**/__ipc/get_history", holdSales);
  await page.locator('.agent-row[data-agent="lawyer"]').click();
  const card = page.locator('#messages .msg-row.approval[data-confirm-id="c3"]');
  await card.locator(".confirm-outcome").waitFor();
  assert.equal(await card.locator(".confirm-outcome").innerText(), "Решение принимает владелец");
  assert.equal(await card.locator("button").count(), 0);
  // The synchronisation brought it with its bridge time; what was deleted stays deleted.
  assert.deepEqual(stored().at(-1), ["agent", "🔐 Разрешите назначить созвон?", "1010"]);
  assert.ok(!stored().some((m) => m[1] === "Готов новый вариант"));
  // Decided cards show their outcome, asked again of the bridge.
  await page.waitForFunction(() => document.querySelector('#messages .msg-row.approval[data-confirm-id="c2"] .confirm-outcome')?.innerText === "Отказано · Пётр");
  await rig.shot(page, "approval-owner-only");
  assert.deepEqual(page.errors, []);
});

test("a failure of the window itself shows as a red notice until messages arrive from the bridge", async () => {
  await page.route("**/__ipc/chat_stream", (route) => route.fulfill({
    status: 200, contentType: "application/json", body: JSON.stringify({ err: "мост ответил 500: внутренняя ошибка" }),
  }));
  await page.locator("#composer").fill("Ещё вопрос");
  await page.locator("#composer").press("Enter");
  const notice = page.locator("#messages .msg-row.notice-error.local-notice");
  await notice.waitFor();
  assert.match(await notice.innerText(), /мост ответил 500/);
  await rig.shot(page, "local-failure");
  bridge.push("lawyer", "message", { text: "Ответ пришёл в другом окне" });
  await notice.waitFor({ state: "detached" });
  assert.deepEqual(page.errors, []);
});
