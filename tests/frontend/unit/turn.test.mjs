// The turn chunk shared by both windows, over a stand-in of the harness's
// transport: events reach only the turn they name, a final is taken once
// whether it came as an event or was delivered, and a core without
// streaming gets one-shot sends for the rest of the window's life.
import "./setup.mjs";
import assert from "node:assert/strict";
import { test } from "node:test";

// The serve transport: calls are POSTs, events come from one EventSource.
const calls = [];
const answers = new Map(); // command -> (args) => {ok} or {err}
let source = null;
globalThis.EventSource = class {
  constructor() {
    this.listeners = new Map();
    source = this;
  }
  addEventListener(name, fn) {
    this.listeners.set(name, fn);
  }
};
globalThis.fetch = async (url, init) => {
  const cmd = decodeURIComponent(String(url).split("/__ipc/")[1]);
  const args = JSON.parse(init.body);
  calls.push({ cmd, args });
  const answer = (answers.get(cmd) ?? (() => ({ ok: null })))(args);
  return { status: 200, text: async () => JSON.stringify(answer) };
};
const fire = (event, payload) => source.listeners.get(event)?.({ data: JSON.stringify(payload) });
const tick = () => new Promise((ok) => setTimeout(ok, 0));

const { streamTurn, followTurn, streamingMissing, usesOneShot } = await import("../../../frontend/src/shared/turn.js");

function recorder() {
  const seen = [];
  const cb = {};
  for (const name of ["onStatus", "onPhase", "onReset", "onSaved", "onInserted", "onDelta", "onDone"]) {
    cb[name] = (...args) => seen.push([name, ...args]);
  }
  return { seen, cb };
}

test("a streamed turn takes only its own events, and its first final only", async () => {
  const { seen, cb } = recorder();
  const turn = streamTurn({ agentId: "anna", text: "привет", session: "S0", topic: null, clientMsgId: "m1" }, cb);
  assert.match(turn.reqId, /^sr-[0-9a-z]+-[0-9a-z]{8}$/);
  await tick();
  await tick();
  const call = calls.find((c) => c.cmd === "chat_stream");
  assert.deepEqual(call.args, { agentId: "anna", text: "привет", session: "S0", topic: null, attachments: [], reqId: turn.reqId, clientMsgId: "m1" });
  const id = turn.reqId;
  fire("chat-status", { reqId: "other", status: "thinking" });
  fire("chat-status", { reqId: id, status: "thinking" });
  fire("chat-status", { reqId: id, status: "tool", tool: "Read", phase: "reading" });
  // A saved event without the bridge's time proves nothing.
  fire("chat-saved", { reqId: id, userMsgTs: "" });
  fire("chat-saved", { reqId: id });
  fire("chat-saved", { reqId: id, userMsgTs: "1700" });
  fire("chat-delta", { reqId: id, delta: "Раз " });
  fire("chat-reset", { reqId: id });
  fire("chat-delta", { reqId: "other", delta: "чужое" });
  fire("chat-delta", { reqId: id, delta: "Два" });
  fire("chat-inserted", { reqId: id });
  const final = { reqId: id, fullText: "Два", sessionId: "S1", isError: false, attachments: [], userMsgTs: "1700", msgTs: "1800", dropped: false, inserted: true, interrupted: false };
  fire("chat-done", final);
  // The same final again (a repeat, or the reconciliation) changes nothing.
  fire("chat-done", final);
  assert.equal(turn.deliver(final), false);
  fire("chat-delta", { reqId: id, delta: "после" });
  assert.deepEqual(seen, [
    ["onStatus", "thinking", ""],
    ["onPhase", "reading", "Read"],
    ["onSaved", "1700"],
    ["onDelta", "Раз "],
    ["onReset"],
    ["onDelta", "Два"],
    ["onInserted"],
    ["onDone", "Два", "S1", false, [], { userRawTs: "1700", rawTs: "1800", inserted: true, interrupted: false }, false],
  ]);
});

test("a delivered final counts once, only for its own request, and the event after it is ignored", async () => {
  const { seen, cb } = recorder();
  const turn = followTurn("sr-x-1", cb);
  assert.equal(turn.deliver({ reqId: "sr-x-2", fullText: "чужой" }), false);
  assert.equal(turn.deliver({ reqId: "sr-x-1", fullText: "ответ", isError: false }), true);
  fire("chat-done", { reqId: "sr-x-1", fullText: "ответ ещё раз" });
  assert.equal(seen.length, 1);
  assert.equal(seen[0][1], "ответ");
  assert.equal(turn.finished, true);
});

test("a failed call ends the turn as an error; a missing streaming command switches to one-shot sends for good", async () => {
  answers.set("chat_stream", () => ({ err: "Агент не найден: bob" }));
  let r = recorder();
  streamTurn({ agentId: "bob", text: "x" }, r.cb);
  await tick();
  await tick();
  await tick();
  assert.deepEqual(r.seen.at(-1).slice(0, 4), ["onDone", "Агент не найден: bob", null, true]);
  assert.equal(usesOneShot(), false);

  answers.set("chat_stream", () => ({ err: "Command chat_stream not found" }));
  answers.set("send_message", () => ({ ok: { text: "  Готово\n", userRawTs: "11", rawTs: "12", attachments: [] } }));
  r = recorder();
  streamTurn({ agentId: "anna", text: "сделай", topic: "t1", clientMsgId: "m2" }, r.cb);
  for (let i = 0; i < 6; i++) await tick();
  assert.equal(usesOneShot(), true);
  assert.deepEqual(calls.at(-1), { cmd: "send_message", args: { agentId: "anna", text: "сделай", attachments: [], topic: "t1", clientMsgId: "m2" } });
  // Thinking, writing, the stored question, the whole (trimmed) reply as one
  // piece, and the final.
  assert.deepEqual(r.seen.map((s) => s.slice(0, 2)), [["onStatus", "thinking"], ["onStatus", "writing"], ["onSaved", "11"], ["onDelta", "Готово"], ["onDone", "Готово"]]);
  assert.deepEqual(r.seen.at(-1).slice(1, 4), ["Готово", null, false]);
  assert.deepEqual(r.seen.at(-1)[5], { userRawTs: "11", rawTs: "12", inserted: false, interrupted: false });

  // Later turns go one-shot at once, under a one-shot request id.
  const before = calls.filter((c) => c.cmd === "chat_stream").length;
  const later = streamTurn({ agentId: "anna", text: "ещё" }, recorder().cb);
  for (let i = 0; i < 6; i++) await tick();
  assert.match(later.reqId, /^fallback-\d+-[0-9a-z]{6}$/);
  assert.equal(calls.filter((c) => c.cmd === "chat_stream").length, before);
});

test("what counts as a missing streaming command", () => {
  const cases = [
    ["Command chat_stream not found", true],
    ["chat_stream not allowed on window pill", true],
    ["unknown command: chat_stream", true],
    ["Agent not found", false],
    ["chat_stream: timeout", false],
  ];
  for (const [text, want] of cases) assert.equal(streamingMissing(text), want, text);
});
