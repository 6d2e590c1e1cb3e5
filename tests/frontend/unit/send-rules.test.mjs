// The pure rules of sending: the outbox as read back and what a flush does
// with each entry, the delivery marks and their order, how a turn's final is
// read, the watchdog's texts, and a reply's text as it is spoken.
import "./setup.mjs";
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  DAY_MS, addKey, afterUnsure, cleanOutbox, flushAction, foundInHistory, pendingFor, removeKey, unsureKey,
} from "../../../frontend/src/app/chat/outbox-rules.js";
import { deliveryMark, markMayReplace, messageKey, messageTime } from "../../../frontend/src/app/chat/mark-rules.js";
import { finalWord, readFinal, speakableText, watchdogText } from "../../../frontend/src/app/chat/turn-rules.js";

test("outbox entries as read back, and what a chat still waits for", () => {
  const now = 10 * DAY_MS;
  const kept = cleanOutbox([
    { agentId: "a", text: "x", mid: "m1" },
    { agentId: "", text: "x", mid: "m2" },
    { agentId: "a", text: 5, mid: "m3" },
    { agentId: "a", text: "old", mid: "m4", failed: true, createdAt: 0 },
    { agentId: "a", text: "new", mid: "m5", failed: true, createdAt: now - 1000 },
    { agentId: "a", text: "no mid" },
  ], now);
  assert.deepEqual(kept.map((e) => e.text), ["x", "new", "no mid"]);
  assert.ok(kept[2].mid);
  assert.equal(cleanOutbox(null).length, 0);
  // Only the 50 newest failed entries stay; unfailed ones all stay.
  const many = Array.from({ length: 60 }, (_, i) => ({ agentId: "a", text: `f${i}`, mid: `f${i}`, failed: true, createdAt: now - i * 1000 }));
  const cleaned = cleanOutbox([...many, { agentId: "a", text: "live", mid: "l" }], now);
  assert.equal(cleaned.filter((e) => e.failed).length, 50);
  assert.ok(cleaned.some((e) => e.mid === "f0") && !cleaned.some((e) => e.mid === "f55"));
  assert.ok(cleaned.some((e) => e.mid === "l"));
  const pending = pendingFor([{ agentId: "a", text: "1", mid: "m1", topic: null }, { agentId: "a", text: "2", mid: "m2" },
    { agentId: "a", text: "3", mid: "m3", topic: "t" }, { agentId: "b", text: "4", mid: "m4" }], "a", null, [{ mid: "m1" }]);
  assert.deepEqual(pending.map((e) => e.text), ["2"]);
});

test("what a flush does with each outbox entry", () => {
  const now = 100 * DAY_MS;
  const young = now - 60000;
  const old = now - 25 * 3600 * 1000;
  const file = [{ name: "a.pdf" }];
  const cases = [
    ["found in the history", { createdAt: old, dispatched: true }, true, "delivered"],
    ["never handed over, young", { createdAt: young }, false, "send"],
    ["never handed over, 25 hours old", { createdAt: old }, false, "expire"],
    ["handed over, provable, not found", { createdAt: young, dispatched: true, confirmable: true }, false, "send"],
    ["handed over, provable, not found, old", { createdAt: old, dispatched: true, confirmable: true }, false, "expire"],
    ["handed over, not provable", { createdAt: young, dispatched: true, confirmable: false }, false, "unsure"],
    ["handed over with files", { createdAt: young, dispatched: true, confirmable: true, attachments: file }, false, "unsure"],
    ["handed over, provability unknown, young", { createdAt: young, dispatched: true }, false, "wait"],
    ["handed over, provability unknown, old", { createdAt: old, dispatched: true }, false, "unsure"],
  ];
  for (const [name, entry, inHistory, want] of cases) assert.equal(flushAction(entry, { inHistory, now }), want, name);
});

test("the history proves delivery by mid and bridge time, or by mid alone for a handed-over message to a local agent", () => {
  const history = [
    { role: "user", text: "a", mid: "m1", serverTs: "1700" },
    { role: "user", text: "b", mid: "m2" },
    { role: "agent", text: "c", mid: "m3", serverTs: "1800" },
  ];
  const cases = [
    [{ mid: "m1", confirmable: true }, true],
    [{ mid: "m2", confirmable: true }, false],
    [{ mid: "m2", confirmable: false, dispatched: true }, true],
    // Put back for a retry: stored, but it never reached the agent.
    [{ mid: "m2", confirmable: false, dispatched: false }, false],
    [{ mid: "m3", confirmable: true }, false],
    [{ mid: "m9", confirmable: false }, false],
  ];
  for (const [entry, want] of cases) assert.equal(foundInHistory(entry, history), want, JSON.stringify(entry));
});

test("unsure keys, the entry left after an unsure verdict, and the per-chat key stores", () => {
  const files = [{ name: "a.pdf" }, { name: "b.png" }];
  assert.equal(unsureKey({ mid: "m1", text: "hi" }), "m1");
  assert.equal(unsureKey({ mid: "m1", text: "hi", attachments: files }), JSON.stringify(["hi", "a.pdf"]));
  assert.equal(unsureKey({ mid: "m1", text: "hi", attachments: files, whole: true }), JSON.stringify(["hi", "a.pdf", "b.png"]));
  assert.equal(afterUnsure({ mid: "m1", text: "hi" }), null);
  assert.equal(afterUnsure({ mid: "m1", text: "hi", attachments: files, whole: true }), null);
  assert.deepEqual(afterUnsure({ mid: "m1", text: "hi", attachments: files, dispatched: true }),
    { mid: "m1", text: "", attachments: [{ name: "b.png" }], dispatched: false });
  assert.equal(messageKey({ mid: "m1", text: "hi" }), "m1");
  assert.equal(messageKey({ mid: "m1", text: "hi", attachments: files }), JSON.stringify(["hi", "a.pdf", "b.png"]));
  let store = {};
  for (let i = 0; i < 25; i++) store = addKey(store, "anna", `k${i}`);
  store = addKey(store, "anna", "k10");
  assert.equal(store.anna.length, 20);
  assert.equal(store.anna.at(-1), "k10");
  assert.ok(!store.anna.includes("k4"));
  store = removeKey(store, "anna", "k10");
  assert.ok(!store.anna.includes("k10"));
  assert.deepEqual(removeKey({ b: ["x"] }, "b", "x"), {});
});

test("the delivery mark of a user message: the first rule that applies", () => {
  const now = new Date(2026, 11, 13, 12, 0).getTime();
  const cases = [
    ["failed outbox entry", { entry: { failed: true, dispatched: false } }, "error"],
    ["waiting in the outbox", { entry: { dispatched: false } }, "waiting"],
    ["in the queue of this window", { entry: { dispatched: false }, inFlight: true, queued: true }, "queued"],
    ["file send failed", { fileFailed: true }, "error"],
    ["file send failed, then replied", { fileFailed: true, repliedAfter: true, beforeLastReply: true }, "read"],
    ["unsure", { unsure: true, beforeLastReply: true }, "unsure"],
    ["running, no reply yet", { entry: { dispatched: true }, running: true }, "working"],
    ["inserted follower", { entry: { dispatched: true }, inserted: true }, "inserted"],
    ["before the last reply", { beforeLastReply: true }, "read"],
    ["last after the reply, recent", { lastAfterReply: true, ts: "2026-12-13 11:45" }, "working"],
    ["last after the reply, time unreadable", { lastAfterReply: true, ts: "" }, "working"],
    ["last after the reply, old, bridge time", { lastAfterReply: true, ts: "2026-12-13 10:00", rawTs: "17" }, "delivered"],
    ["old, with bridge time", { ts: "2026-12-12 10:00", serverTs: "17" }, "delivered"],
    ["old, nothing else known", { ts: "2026-12-12 10:00" }, "sent"],
  ];
  for (const [name, facts, want] of cases) assert.equal(deliveryMark(facts, now), want, name);
  assert.equal(messageTime("12:30", now), new Date(2026, 11, 13, 12, 30).getTime());
  assert.ok(Number.isNaN(messageTime("вчера", now)));
});

test("a shown mark only gives way to a higher one, with its exceptions", () => {
  const cases = [
    ["waiting", "queued", true], ["queued", "sent", true], ["sent", "delivered", true], ["delivered", "working", true],
    ["working", "read", true], ["read", "working", false], ["delivered", "sent", false], ["sent", "waiting", true], ["working", "waiting", true],
    ["read", "error", true], ["read", "unsure", true], ["error", "working", true], ["unsure", "sent", true],
    ["working", "delivered", true], ["working", "sent", true], ["inserted", "sent", true], ["inserted", "working", true],
    ["working", "inserted", true], ["working", "queued", false], [undefined, "sent", true],
  ];
  for (const [shown, next, want] of cases) assert.equal(markMayReplace(shown, next), want, `${shown} -> ${next}`);
});

test("how a turn's final is read", () => {
  const cases = [
    ["dropped error after activity", { isError: true, dropped: true, fullText: "x", streamed: "", started: true }, "pending", ""],
    ["dropped error with text", { isError: true, dropped: true, fullText: "x", streamed: "so far", started: false }, "pending", ""],
    ["dropped error before anything", { isError: true, dropped: true, fullText: "x", streamed: "", started: false }, "error", "x"],
    ["plain error", { isError: true, fullText: "boom", streamed: "part" }, "error", "boom"],
    ["answer from the stream", { fullText: "full", streamed: "streamed" }, "answer", "streamed"],
    ["answer from the final", { fullText: "full", streamed: "  " }, "answer", "full"],
  ];
  for (const [name, input, kind, text] of cases) assert.deepEqual(readFinal(input), { kind, text }, name);
  assert.equal(finalWord({ kind: "answer", inserted: true }), "вставлено в ход");
  assert.equal(finalWord({ kind: "answer", interrupted: true }), "ход прерван");
  assert.equal(finalWord({ kind: "error" }), "ошибка");
  assert.equal(finalWord({ kind: "answer" }), "ответ");
});

test("the watchdog's texts name its minutes, online and offline, in both languages", () => {
  assert.equal(watchdogText(true, "ru"), "Агент работает больше 31 мин и ответа так и не прислал. Попробуйте разбить задачу на части.");
  assert.equal(watchdogText(false, "ru"), "Ответа нет уже 31 мин: связь потеряна. Агент продолжает работать — ответ появится, когда связь вернётся.");
  assert.equal(watchdogText(true, "en"), "The agent has been working for over 31 minutes and sent no reply. Try splitting the task into smaller parts.");
  assert.equal(watchdogText(false, "en"), "No reply for 31 minutes — the connection is down. The agent keeps working; the reply will show up once you're back online.");
});

test("a reply as it is spoken", () => {
  const cases = [
    ["code blocks go, inline code keeps its text", "Вот:\n```js\nlet x = 1;\n```\nи `npm test`.", "Вот: и npm test."],
    ["links keep their text, addresses go", "См. [договор](https://x.ru/a) и https://y.ru или www.z.ru.", "См. договор и или"],
    ["bold, italic, headings, quotes, bullets", "# Итог\n> **важно** и _тихо_\n- раз\n* два\n1. три", "Итог важно и тихо раз два три"],
    ["emoji, arrows and marks become blanks", "✅ Готово → дальше • пункт 🚀!", "Готово дальше пункт !"],
    ["white space folds", "  a \n\n\t b  ", "a b"],
  ];
  for (const [name, input, want] of cases) assert.equal(speakableText(input), want, name);
  const long = "Первое предложение. " + "слово ".repeat(150);
  assert.equal(speakableText(long), "Первое предложение.");
  const noStop = "а".repeat(700);
  assert.equal(speakableText(noStop).length, 600);
});
