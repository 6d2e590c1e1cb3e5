import "./setup.mjs";
import assert from "node:assert/strict";
import { test } from "node:test";
import { classifyLive, classifyWorkspace, coalescer, onceMore, parseSseBlock, syncRunner } from "../../../frontend/src/app/chat/live-rules.js";

test("server-sent event blocks", () => {
  const cases = [
    ["event: deleted\ndata: {\"histId\":\"a\"}", { event: "deleted", data: { histId: "a" } }],
    ["event:reaction\ndata:{\"key\":\"user|1\"}", { event: "reaction", data: { key: "user|1" } }],
    [": keep-alive\nevent: read\ndata: {\"by\":\"u\",\n", { event: "read", data: '{"by":"u",' }],
    ["data: {\"a\":\ndata: 1}", { event: "", data: { a: 1 } }],
    ["event: messages\r\ndata: [1,2]\r\n", { event: "messages", data: [1, 2] }],
    [": only a comment", { event: "", data: null }],
    ["event: cleared", { event: "cleared", data: null }],
    ["", { event: "", data: null }],
    [undefined, { event: "", data: null }],
  ];
  for (const [block, want] of cases) assert.deepEqual(parseSseBlock(block), want, JSON.stringify(block));
});

test("live payloads: which event, for which chat", () => {
  const sub = "lawyer|";
  const frame = (block, s = sub) => ({ sub: s, kind: "frame", block });
  const cases = [
    [{ sub, kind: "open", block: "" }, "messages", "lawyer"],
    [frame("event: cleared\ndata: {}"), "cleared", "lawyer"],
    [frame('event: deleted\ndata: {"histId":"lawyer@t2","entry":{"role":"user","text":"x","ts":"1"}}'), "deleted", "lawyer@t2"],
    // A deletion without a role in its entry is read as new messages.
    [frame('event: deleted\ndata: {"entry":{"text":"x"}}'), "messages", "lawyer"],
    [frame('event: deleted\ndata: {"histId":""}'), "messages", "lawyer"],
    [frame('event: reaction\ndata: {"key":"user|1","reactions":[]}'), "reaction", "lawyer"],
    [frame('event: read\ndata: {"by":"me","unread":0}'), "read", "lawyer"],
    [frame("event: agents\ndata: {}"), "agents", "lawyer"],
    [frame('event: message\ndata: {"text":"hi"}'), "messages", "lawyer"],
    [frame("data: not json"), "messages", "lawyer"],
  ];
  for (const [payload, type, histId] of cases) {
    const got = classifyLive(payload, sub, "lawyer");
    assert.equal(got?.type, type, payload.block);
    assert.equal(got?.histId, histId, payload.block);
  }
  assert.equal(classifyLive(frame("event: cleared", "sales|"), sub, "lawyer"), null);
  assert.equal(classifyLive({ sub, kind: "closed" }, sub, "lawyer"), null);
  assert.equal(classifyLive(null, sub, "lawyer"), null);
});

test("workspace payloads", () => {
  assert.deepEqual(classifyWorkspace({ sub: "@workspace", kind: "open" }), { event: "open", data: null });
  assert.deepEqual(classifyWorkspace({ kind: "frame", block: 'event: confirmation.changed\ndata: {"id":"c1","state":"allowed"}' }),
    { event: "confirmation.changed", data: { id: "c1", state: "allowed" } });
  assert.deepEqual(classifyWorkspace({ kind: "frame", block: "event: office.changed" }), { event: "office.changed", data: {} });
});

function fakeTimers() {
  let now = 0;
  let seq = 0;
  const due = new Map();
  return {
    setTimeout(fn, ms) {
      due.set(++seq, { at: now + ms, fn });
      return seq;
    },
    clearTimeout(id) {
      due.delete(id);
    },
    advance(ms) {
      now += ms;
      for (const [id, t] of [...due].sort((a, b) => a[1].at - b[1].at)) {
        if (t.at <= now && due.has(id)) {
          due.delete(id);
          t.fn();
        }
      }
    },
  };
}

test("a burst of frames runs the reload once, 350 ms after the last", () => {
  const timers = fakeTimers();
  let runs = 0;
  const c = coalescer(350, () => runs++, timers);
  c.poke();
  timers.advance(300);
  c.poke(); // restarts the wait
  timers.advance(300);
  assert.equal(runs, 0);
  assert.ok(c.pending);
  timers.advance(50);
  assert.equal(runs, 1);
  assert.ok(!c.pending);
  c.poke();
  c.cancel();
  timers.advance(1000);
  assert.equal(runs, 1);
});

test("synchronisation runs of one chat never overlap and callers share the combined answer", async () => {
  const started = [];
  const gates = [];
  let active = 0;
  let most = 0;
  const answers = { a: [false, true], b: [false] };
  const run = (key) => {
    started.push(key);
    active++;
    most = Math.max(most, active);
    return new Promise((ok) => gates.push(() => {
      active--;
      ok(answers[key].shift());
    }));
  };
  const request = syncRunner(run);
  const first = request("a");
  const second = request("a"); // while the first runs: one more run afterwards
  const third = request("a"); // folded into the same extra run
  const other = request("b"); // another chat runs on its own
  assert.deepEqual(started, ["a", "b"]);
  gates.shift()(); // a: no change
  await new Promise((ok) => setImmediate(ok));
  assert.deepEqual(started, ["a", "b", "a"]);
  gates.shift()(); // b
  gates.shift()(); // a again: changed
  assert.deepEqual(await Promise.all([first, second, third, other]), [true, true, true, false]);
  assert.equal(most, 2);
  // A failing run counts as no change; the next request starts afresh.
  const failing = syncRunner(() => Promise.reject(new Error("offline")));
  assert.equal(await failing("a"), false);
});

test("a reload asked for while it runs runs once more at its end", async () => {
  let runs = 0;
  let release;
  const go = onceMore(() => {
    runs++;
    return new Promise((ok) => (release = ok));
  });
  const p = go();
  go();
  go();
  assert.equal(runs, 1);
  release();
  await new Promise((ok) => setImmediate(ok));
  assert.equal(runs, 2);
  release();
  await p;
  assert.equal(runs, 2);
});
