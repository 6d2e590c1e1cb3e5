import "./setup.mjs";
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  applyRawEntry, approvalText, approvalView, cleanReactionMap, decisionOutcome, legacyReactions, matchRawHistory,
  rawEntries, reactionKey, sendReaction, stateOutcome, toggleChip,
} from "../../../frontend/src/app/chat/bridge-rules.js";

test("reaction keys: by side and bridge time, else by place until the bridge names the message", () => {
  const cases = [
    [{ role: "user", rawTs: "1700000000123" }, 4, "user|1700000000123"],
    [{ role: "agent", rawTs: "17" }, 5, "assistant|17"],
    [{ role: "assistant", rawTs: "17" }, 5, "assistant|17"],
    [{ role: "user" }, 7, "pending:7"],
    [{ role: "agent", rawTs: "" }, 0, "pending:0"],
  ];
  for (const [m, i, want] of cases) assert.equal(reactionKey(m, i), want);
});

test("reaction lists: entries without an emoji dropped, odd counts read as 1", () => {
  const map = cleanReactionMap({
    reactions: {
      "user|1": [{ emoji: "👍", count: 2, by: ["a", "b"], mine: true }, { count: 3 }, { emoji: "", count: 1 }],
      "assistant|2": [{ emoji: "🔥" }, { emoji: "🙏", count: 0 }, { emoji: "😂", count: -4 }, { emoji: "❤️", count: "x" }],
      "assistant|3": [{ count: 9 }],
    },
    me: "a",
  });
  assert.deepEqual(map, {
    "user|1": [{ emoji: "👍", count: 2, by: ["a", "b"], mine: true }],
    "assistant|2": [
      { emoji: "🔥", count: 1, by: [], mine: false }, { emoji: "🙏", count: 1, by: [], mine: false },
      { emoji: "😂", count: 1, by: [], mine: false }, { emoji: "❤️", count: 1, by: [], mine: false },
    ],
  });
  assert.deepEqual(cleanReactionMap(null), {});
  assert.deepEqual(cleanReactionMap({ reactions: [] }), {});
});

test("toggling a chip shows the change at once", () => {
  const other = { emoji: "👍", count: 1, by: ["b"], mine: false };
  const mine = { emoji: "🔥", count: 2, by: ["a", "b"], mine: true };
  const single = { emoji: "🙏", count: 1, by: ["a"], mine: true };
  const cases = [
    ["adds a new chip", [], "❤️", true, [{ emoji: "❤️", count: 1, by: ["a"], mine: true }]],
    ["joins someone else's", [other], "👍", true, [{ emoji: "👍", count: 2, by: ["b", "a"], mine: true }]],
    ["takes mine back", [mine], "🔥", false, [{ emoji: "🔥", count: 1, by: ["b"], mine: false }]],
    ["drops the chip at 0", [other, single], "🙏", false, [other]],
  ];
  for (const [name, chips, emoji, adding, want] of cases) {
    const before = JSON.stringify(chips);
    const got = toggleChip(chips, emoji, "a");
    assert.equal(got.adding, adding, name);
    assert.deepEqual(got.chips, want, name);
    assert.equal(JSON.stringify(chips), before, `${name}: the old chips stay as they were (for a revert)`);
  }
});

test("raw history entries: time from ts, else from the id; entries without a time skipped", () => {
  const got = rawEntries([
    { role: "user", text: "a", ts: 100 },
    { role: "assistant", text: "b", id: "assistant|200|x" },
    { role: "assistant", text: "c", id: "no-bar" },
    { role: "assistant", text: "d" },
    null,
    { role: "assistant", text: "🔐 Можно?", ts: "300", kind: "confirm", confirmId: "c1", confirmState: "pending" },
  ]);
  assert.deepEqual(got.map((e) => [e.text, e.ts, e.kind]), [["a", "100", ""], ["b", "200|x", ""], ["🔐 Можно?", "300", "confirm"]]);
  assert.deepEqual(rawEntries({}), []);
});

test("raw history matched in order to the displayed messages", () => {
  const shown = [
    { role: "user", text: "Привет" },
    { role: "agent", text: "Здравствуйте" },
    { role: "user", text: "Вот файл", attachments: [{ name: "a.pdf" }] },
    { role: "agent", text: "Здравствуйте" },
    { role: "agent", kind: "notice", text: "⏳ жду" },
    { role: "user", text: "Ок " },
  ];
  const entries = rawEntries([
    { role: "user", text: "Привет", ts: "1" },
    { role: "assistant", text: "  Здравствуйте\n", ts: "2" },
    { role: "assistant", text: "не показано здесь", ts: "2b" },
    { role: "user", text: "Вот файл\n\n[Вложения от пользователя: a.pdf]", ts: "3" },
    { role: "assistant", text: "Здравствуйте", ts: "4" },
    { role: "user", text: "Ок", ts: "5" },
    // Nothing left to match: skipped.
    { role: "user", text: "Привет", ts: "6" },
  ]);
  assert.deepEqual(matchRawHistory(shown, entries).map((x) => [x.index, x.entry.ts]), [[0, "1"], [1, "2"], [2, "3"], [3, "4"], [5, "5"]]);
  // The attachment tail only counts for the user's side, and only as a tail.
  const agentTail = matchRawHistory([{ role: "agent", text: "Вот" }], rawEntries([{ role: "assistant", text: "Вот [Вложения от пользователя]", ts: "1" }]));
  assert.deepEqual(agentTail, []);
  const notTail = matchRawHistory([{ role: "user", text: "Вот" }], rawEntries([{ role: "user", text: "Вот ещё", ts: "1" }]));
  assert.deepEqual(notTail, []);
});

test("a matched entry names the message; an approval request becomes a card", () => {
  const m = { role: "agent", text: "🔐 Отправить письмо?", ts: "2025-03-05 10:00" };
  assert.deepEqual(applyRawEntry(m, { ts: "9", kind: "" }), { ...m, rawTs: "9" });
  assert.deepEqual(applyRawEntry(m, { ts: "9", kind: "confirm", confirmId: "c1", confirmState: "allowed", confirmBy: "Анна" }),
    { ...m, rawTs: "9", kind: "confirm", confirmId: "c1", confirmState: "allowed", confirmBy: "Анна" });
  assert.deepEqual(applyRawEntry({ ...m, confirmState: "denied" }, { ts: "9", kind: "confirm", confirmId: "c1" }),
    { ...m, rawTs: "9", kind: "confirm", confirmId: "c1", confirmState: "denied" });
  assert.equal(approvalText("🔐 Отправить письмо?"), "Отправить письмо?");
  assert.equal(approvalText("Без замка"), "Без замка");
});

test("what an approval card shows", () => {
  const cases = [
    ["allowed", "Анна", true, { mode: "outcome", key: "confirm.ask.allowed", by: "Анна" }],
    ["denied", null, false, { mode: "outcome", key: "confirm.ask.denied", by: "" }],
    ["expired", "", true, { mode: "outcome", key: "confirm.ask.expired", by: "" }],
    ["decided", "Пётр", true, { mode: "outcome", key: "confirm.ask.already", by: "Пётр" }],
    ["pending", null, false, { mode: "owner", key: "confirm.ask.ownerOnly" }],
    [null, null, true, { mode: "buttons", sending: false }],
    [null, null, undefined, { mode: "buttons", sending: false }],
    ["deciding", null, true, { mode: "buttons", sending: true }],
  ];
  for (const [state, by, can, want] of cases) assert.deepEqual(approvalView(state, by, can), want, String(state));
});

test("decisions and state questions", () => {
  const decisions = [
    [{ status: 200, body: { state: "allowed", decidedBy: "Анна" } }, true, { state: "allowed", by: "Анна", toast: null, release: false }],
    [{ status: 200, body: { state: "pending" } }, false, { state: "denied", by: null, toast: null, release: false }],
    [{ status: 201, body: {} }, true, { state: "allowed", by: null, toast: null, release: false }],
    [{ status: 409, body: { decidedBy: "Пётр" } }, true, { state: "decided", by: "Пётр", toast: "confirm.ask.already", release: false }],
    [{ status: 410, body: {} }, true, { state: "expired", by: null, toast: "confirm.ask.expired", release: false }],
    [{ status: 403, body: {} }, true, { state: null, by: null, toast: "confirm.ask.forbidden", release: true }],
    [{ status: 500, body: {} }, true, { state: null, by: null, toast: "confirm.ask.failed", release: true }],
    [null, true, { state: null, by: null, toast: "confirm.ask.failed", release: true }],
  ];
  for (const [reply, allow, want] of decisions) assert.deepEqual(decisionOutcome(reply, allow), want, JSON.stringify(reply));
  const states = [
    [{ status: 200, body: { state: "denied", decidedBy: "Анна" } }, { state: "denied", by: "Анна" }],
    [{ status: 200, body: { state: "pending" } }, null],
    [{ status: 404 }, { state: "expired", by: null }],
    [{ status: 410 }, { state: "expired", by: null }],
    [{ status: 502 }, null],
  ];
  for (const [reply, want] of states) assert.deepEqual(stateOutcome(reply), want, JSON.stringify(reply));
});

test("reactions kept by an older version", () => {
  assert.deepEqual(legacyReactions(JSON.stringify({
    "user|1": ["👍", "🔥"], "assistant|2": { "❤️": true, "😂": false }, "assistant|3": [{ emoji: "🙏" }],
    "pending:4": ["👍"], garbage: 1,
  })), [
    { key: "user|1", emoji: "👍" }, { key: "user|1", emoji: "🔥" }, { key: "assistant|2", emoji: "❤️" }, { key: "assistant|3", emoji: "🙏" },
  ]);
  for (const bad of ["", "nope", "[1]", "null"]) assert.deepEqual(legacyReactions(bad), []);
});

test("a reaction change: a 409 is final, other failures tried twice more 1.5 and 3 s later", async () => {
  const cases = [
    ["ok at once", [{ status: 200, body: { reactions: [{ emoji: "👍" }] } }], "ok", []],
    ["unknown message", [{ status: 409, body: {} }], "conflict", []],
    ["ok on the third try", [{ status: 500 }, "throw", { status: 200, body: { reactions: [] } }], "ok", [1500, 3000]],
    ["given up", [{ status: 502 }, { status: 502 }, "throw"], "failed", [1500, 3000]],
    ["409 on the retry", [{ status: 503 }, { status: 409 }], "conflict", [1500]],
  ];
  for (const [name, replies, outcome, waits] of cases) {
    const slept = [];
    let calls = 0;
    const got = await sendReaction(async () => {
      const r = replies[calls++];
      if (r === "throw") throw new Error("offline");
      return r;
    }, async (ms) => slept.push(ms));
    assert.equal(got.outcome, outcome, name);
    assert.deepEqual(slept, waits, name);
    assert.equal(calls, replies.length, name);
  }
});
