import "./setup.mjs";
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  badgeText, dropRepeated, firstRendered, firstUnreadIndex, followAfterScroll, newLineAfterReload, placeIndex, placeKey,
  keepLocalNotices, recentEntry, repeatsLastNotice, stopLinkIndexes,
} from "../../../frontend/src/app/chat/list-rules.js";
import { previewShown, recordRecent } from "../../../frontend/src/app/agent-view.js";

const u = (text, extra = {}) => ({ role: "user", text, ts: "2025-03-05 10:00", ...extra });
const a = (text, extra = {}) => ({ role: "agent", text, ts: "2025-03-05 10:01", ...extra });

test("place keys: side, time and the first 40 characters", () => {
  assert.equal(placeKey(u("короткий")), "user|2025-03-05 10:00|короткий");
  const long = "я".repeat(50);
  assert.equal(placeKey(a(long)), `agent|2025-03-05 10:01|${"я".repeat(40)}`);
  assert.equal(placeKey({ role: "agent" }), "agent||");
});

test("where a reload puts the reader back", () => {
  const list = [u("a"), a("b"), u("a"), a("c"), u("a")];
  const at = (key, index) => placeIndex(list, { key, index });
  const cases = [
    ["same key nearest to the old index", placeKey(u("a")), 3, 2],
    ["ties go to the earlier", placeKey(u("a")), 1, 0],
    ["only one such row", placeKey(a("c")), 0, 3],
    ["no such key: the row at the old index", placeKey(a("gone")), 1, 1],
    ["no such key, old index past the end: none", placeKey(a("gone")), 9, null],
  ];
  for (const [name, key, index, want] of cases) assert.equal(at(key, index), want, name);
  assert.equal(placeIndex(list, null), null);
});

test("the first unread message: counted from the end on the agent's side", () => {
  const list = [u("1"), a("2"), a("3"), u("4"), a("5"), a("⏳ Сообщение в очереди")];
  const cases = [[0, null], [undefined, null], [1, 4], [2, 2], [3, 1], [10, 1]];
  for (const [count, want] of cases) assert.equal(firstUnreadIndex(list, count), want, String(count));
});

test("which row is drawn first", () => {
  const cases = [
    ["newest 80", { length: 500 }, 420],
    ["short chat", { length: 30 }, 0],
    ["as many as before a reload", { length: 505, drawnBefore: 160 }, 345],
    ["unread further up: from 5 before it", { length: 500, firstUnread: 300 }, 295],
    ["unread within the newest 80: unchanged", { length: 500, firstUnread: 450 }, 420],
    ["unread near the start", { length: 500, firstUnread: 2 }, 0],
    ["never after the saved place", { length: 500, placeAt: 100 }, 100],
    ["saved place already drawn", { length: 500, placeAt: 450 }, 420],
  ];
  for (const [name, args, want] of cases) assert.equal(firstRendered(args), want, name);
});

test("the new-messages line after a reload of the same chat", () => {
  const side = (ids, users = []) => ids.map((id) => ({ role: users.includes(id) ? "user" : "agent" }));
  const cases = [
    ["opened at unread: kept at its message", { ids: ["a", "b", "c", "d"], oldIds: ["a", "b", "c"], keptId: "b", atEnd: false }, 1],
    ["kept message gone: arrivals below instead", { ids: ["a", "c", "d"], oldIds: ["a", "b", "c"], keptId: "b", atEnd: false }, 2],
    ["scrolled up: the first arrival", { ids: ["a", "b", "c", "d", "e"], oldIds: ["a", "b", "c"], atEnd: false }, 3],
    ["at the end: none", { ids: ["a", "b", "c", "d"], oldIds: ["a", "b", "c"], atEnd: true }, null],
    ["nothing new: none", { ids: ["a", "b"], oldIds: ["a", "b", "c"], atEnd: false }, null],
    ["the user's own new message is not an arrival", { ids: ["a", "q", "r"], oldIds: ["a"], atEnd: false, users: ["q"] }, 2],
    ["only the user's own: none", { ids: ["a", "q"], oldIds: ["a"], atEnd: false, users: ["q"] }, null],
    ["first load: none", { ids: ["a"], oldIds: null, atEnd: false }, null],
  ];
  for (const [name, args, want] of cases) assert.equal(newLineAfterReload({ ...args, list: side(args.ids, args.users) }), want, name);
});

test("a user message with attachments sent again hides its earlier copy", () => {
  const f = (name) => ({ attachments: [{ name, path: `/f/${name}` }] });
  const cases = [
    ["repeat hides the first", [u("x", { ...f("a.pdf"), histIndex: 0 }), u("x", { ...f("a.pdf"), histIndex: 1 })], [1]],
    ["a reply between keeps both", [u("x", { ...f("a.pdf"), histIndex: 0 }), a("ok", { histIndex: 1 }), u("x", { ...f("a.pdf"), histIndex: 2 })], [0, 1, 2]],
    ["a notice between does not count as a reply",
      [u("x", { ...f("a.pdf"), histIndex: 0 }), a("⏳ ждём", { histIndex: 1 }), u("x", { ...f("a.pdf"), histIndex: 2 })], [1, 2]],
    ["other attachment names keep both", [u("x", { ...f("a.pdf"), histIndex: 0 }), u("x", { ...f("b.pdf"), histIndex: 1 })], [0, 1]],
    ["other text keeps both", [u("x", { ...f("a.pdf"), histIndex: 0 }), u("y", { ...f("a.pdf"), histIndex: 1 })], [0, 1]],
    ["plain text repeats stay", [u("x", { histIndex: 0 }), u("x", { histIndex: 1 })], [0, 1]],
    ["three copies leave the last", [u("x", { ...f("a"), histIndex: 0 }), u("x", { ...f("a"), histIndex: 1 }), u("x", { ...f("a"), histIndex: 2 })], [2]],
  ];
  for (const [name, list, kept] of cases) {
    // Each kept row keeps the index of its stored message, which is what deletion names.
    assert.deepEqual(dropRepeated(list).map((m) => m.histIndex), kept, name);
  }
});

test("when the list stops following its end", () => {
  const base = { follow: true, now: 10000, gestureAt: 0, top: 500, placedTop: null };
  const cases = [
    ["at the end: follows", { ...base, atEnd: true, follow: false }, true],
    ["a gesture 300 ms before: stops", { ...base, atEnd: false, gestureAt: 9700 }, false],
    ["a gesture exactly 700 ms before: stops", { ...base, atEnd: false, gestureAt: 9300 }, false],
    ["the window's own scroll: unchanged", { ...base, atEnd: false, gestureAt: 0, placedTop: 500 }, true],
    ["moved by itself: stops", { ...base, atEnd: false, gestureAt: 0, placedTop: 800 }, false],
    ["an old gesture and no placement: stops", { ...base, atEnd: false, gestureAt: 9000 }, false],
  ];
  for (const [name, args, want] of cases) assert.equal(followAfterScroll(args), want, name);
});

test("the jump button's badge", () => {
  const cases = [[0, 10, ""], [3, 10, "3"], [15, 10, "10"], [150, 500, "99+"], [99, 500, "99"], [5, 0, ""], [-2, 5, ""]];
  for (const [count, total, want] of cases) assert.equal(badgeText(count, total), want, `${count}/${total}`);
});

test("the queue notice's stop link: http agents, after the last reply, when it names interrupting", () => {
  const q = a("⏳ Сообщение в очереди. Напишите «Прервать», чтобы остановить");
  const plain = a("⏳ Сообщение в очереди");
  const list = [q, u("1"), a("ответ"), q, plain, a("⏳️ Сообщение в очереди — прервать")];
  assert.deepEqual([...stopLinkIndexes(list, true)], [3, 5]);
  assert.deepEqual([...stopLinkIndexes(list, false)], []);
});

test("the sidebar's note of the last message: its own time to the minute, else this minute, and the preview", () => {
  const now = new Date(2026, 11, 13, 12, 0, 45).getTime();
  const at = (y, mo, d, h, mi) => Math.floor(new Date(y, mo - 1, d, h, mi).getTime() / 1000);
  // The preview is kept as the record says (whose message, files alone);
  // the words for these are the sidebar's, in the window's language.
  const cases = [
    [u("Привет,\n  как  дела?"), { ts: at(2025, 3, 5, 10, 0), text: "Привет, как дела?", role: "user", filesOnly: false }, "Вы: Привет, как дела?", "You: Привет, как дела?"],
    [a("Готово"), { ts: at(2025, 3, 5, 10, 1), text: "Готово", role: "agent", filesOnly: false }, "Готово", "Готово"],
    [a("", { attachments: [{ name: "отчёт.pdf" }] }), { ts: at(2025, 3, 5, 10, 1), text: "", role: "agent", filesOnly: true }, "файл", "file"],
    // The window's own rows carry the time of day only: today at that minute.
    [u("", { ts: "11:59", attachments: [{ name: "a.png" }] }), { ts: at(2026, 12, 13, 11, 59), text: "", role: "user", filesOnly: true }, "Вы: файл", "You: file"],
    [u("Без времени", { ts: "" }), { ts: at(2026, 12, 13, 12, 0), text: "Без времени", role: "user", filesOnly: false }, "Вы: Без времени", "You: Без времени"],
    [a("Вот команда:\n```bash\nmake test\n```"), { ts: at(2025, 3, 5, 10, 1), text: "Вот команда: make test", role: "agent", filesOnly: false }, "Вот команда: make test", "Вот команда: make test"],
    // An agent's reply that begins with the user's word is not the user's.
    [a("Вы: правы, исправлю"), { ts: at(2025, 3, 5, 10, 1), text: "Вы: правы, исправлю", role: "agent", filesOnly: false }, "Вы: правы, исправлю", "Вы: правы, исправлю"],
    [a("файл"), { ts: at(2025, 3, 5, 10, 1), text: "файл", role: "agent", filesOnly: false }, "файл", "файл"],
  ];
  for (const [m, want, ru, en] of cases) {
    const entry = recentEntry(m, now);
    assert.deepEqual(entry, want, JSON.stringify(m));
    // Stored and read back as the sidebar does.
    const kept = JSON.parse(JSON.stringify(recordRecent({}, "x", entry.ts, entry.text, entry).x));
    assert.deepEqual([previewShown(kept, "ru"), previewShown(kept, "en")], [ru, en], JSON.stringify(m));
  }
});

test("a stored reply of the same minute replaces the note of the file message sent before it", () => {
  // The file message waits in the outbox (a time of day), then the stored
  // reply comes with the history's minute: it is not older, so it shows.
  const now = new Date(2026, 11, 13, 12, 0, 50).getTime();
  let recent = recordRecent({}, "anna", recentEntry(u("", { ts: "12:00", attachments: [{ name: "a.png" }] }), now).ts, "Вы: файл");
  const reply = recentEntry(a("Файл получил", { ts: "2026-12-13 12:00" }), now + 5000);
  recent = recordRecent(recent, "anna", reply.ts, reply.text);
  assert.equal(recent.anna.text, "Файл получил");
  // An older history loaded late does not win.
  const old = recentEntry(a("Давний ответ", { ts: "2026-12-13 11:58" }), now);
  assert.equal(recordRecent(recent, "anna", old.ts, old.text).anna.text, "Файл получил");
});

test("the window's own failure notices outlive a reload of the same chat, after the message they followed", () => {
  const ids = (list) => list.map((m) => m.text);
  const fail = (text) => ({ role: "agent", kind: "error", local: true, text, ts: "12:00" });
  const cases = [
    // A stored reply arrived after the failed message: the notice stays right after that message.
    [[u("a"), fail("⚠️ 1")], [u("a"), a("b")], ["a", "⚠️ 1", "b"]],
    // Its message is gone (deleted): the notice goes to the end; one before everything stays first.
    [[fail("⚠️ 0"), u("a"), u("x"), fail("⚠️ 2")], [u("a"), a("b")], ["⚠️ 0", "a", "b", "⚠️ 2"]],
    // Notices of the stored history itself and the window's other notices are not carried.
    [[u("a"), a("⏳ wait", { kind: "notice", local: true }), a("e", { kind: "error" })], [u("a")], ["a"]],
  ];
  for (const [before, now, want] of cases) assert.deepEqual(ids(keepLocalNotices(before, now, ids)), want);
  const list = [u("a")];
  assert.equal(keepLocalNotices([u("a")], list, ids), list);
});

test("a failure told again right under its own notice adds none", () => {
  const notice = (text) => ({ role: "agent", kind: "error", text, local: true });
  const cases = [
    [[u("Дойдёт?"), notice("⚠️ Связь пропала.")], "⚠️ Связь пропала.", true],
    [[u("Дойдёт?"), notice("⚠️ Связь пропала.")], "⚠️ Агент не ответил.", false],
    [[u("Дойдёт?"), notice("⚠️ Связь пропала."), u("Ещё одно")], "⚠️ Связь пропала.", false],
    [[u("Дойдёт?"), { ...notice("⚠️ Связь пропала."), local: false }], "⚠️ Связь пропала.", false],
    [[], "⚠️ Связь пропала.", false],
  ];
  for (const [list, text, repeats] of cases) assert.equal(repeatsLastNotice(list, text), repeats, JSON.stringify([list.at(-1), text]));
});
