// How fast the chat feels, measured in the real page against the real core:
// from the fake claude writing a piece of the answer to that piece being in
// the page, while a long answer streams at 250 pieces a second; the longest
// main-thread tasks meanwhile; and opening a chat of 5,000 messages to its
// first paint. The figures are printed, not asserted: the goals (p95 under
// 50 ms, no task over 50 ms, first paint under 300 ms) are for a person to
// read next to the machine's load.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Rig, testBinDir, scaled } from "./rig.mjs";

const rig = new Rig("perf");
const binDir = testBinDir;
const configDir = join(rig.home, "claude-anna");
const PIECES = 1000;
let page;

const agent = (id, name, dir) => ({
  id, name, role: "Помощник", model: "sonnet", status: "online", avatarInitial: name[0], color: "#6d5ef8",
  connector: { kind: "local", configDir: dir },
});

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

const ms = (v) => `${v.toFixed(1)} ms`;

before(async () => {
  mkdirSync(configDir, { recursive: true });
  process.env.PATH = `${binDir}:${process.env.PATH}`;
  rig.writeData("agents.json", [agent("anna", "Анна", configDir), agent("big", "Борис", join(rig.home, "claude-big"))]);
  mkdirSync(join(rig.dataDir, "history"), { recursive: true });
  const words = "Сообщение из длинной переписки, чтобы строки были похожи на настоящие";
  // The reload after the answer draws a full screen of earlier rows too.
  rig.writeData("history/anna.json", Array.from({ length: 300 }, (_, i) => ({
    role: i % 2 ? "agent" : "user", text: `${words} **${i}**\n- пункт\n- ещё пункт`, ts: "2025-03-10 10:00", attachments: [],
  })));
  rig.writeData("history/big.json", Array.from({ length: 5000 }, (_, i) => ({
    role: i % 2 ? "agent" : "user",
    text: i === 4999 ? "Сообщение 4999" : `${words} **${i}**\n- пункт\n- ещё пункт`,
    ts: `2025-${String(1 + Math.floor(i / 500)).padStart(2, "0")}-10 10:${String(i % 60).padStart(2, "0")}`,
    attachments: [],
  })));
  // About 60,000 characters in 1,000 pieces, 4 ms apart, in paragraphs of 8.
  writeFileSync(join(configDir, "scenario.json"), JSON.stringify({
    steps: [
      { stamped_lines: PIECES, interval_us: 4000, clock: "realtime", suffix: "и ещё немного **текста** ответа, слово за словом", break_every: 8 },
      { line: JSON.stringify({ type: "result", is_error: false, session_id: "S1", result: "" }) },
    ],
    exit_code: 0,
  }));
  await rig.start();
  page = await rig.page();
  await rig.open(page);
  await page.waitForSelector('.agent-row.selected[data-agent="anna"]');
  await page.waitForSelector("#messages .msg-row");
});

after(() => rig.stop());

test("token to screen while a long answer streams, and the longest tasks", async () => {
  await page.evaluate(() => {
    const seen = new Set();
    const lat = [];
    const longTasks = [];
    window.__perf = { lat, longTasks };
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) longTasks.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: "longtask", buffered: false });
    const stamp = /\b(\d{19})\b/g;
    let scanned = 0;
    new MutationObserver(() => {
      const now = performance.timeOrigin + performance.now();
      const bubble = document.querySelector("#messages .msg-row.streaming .bubble");
      if (!bubble) {
        return;
      }
      const text = bubble.textContent;
      if (text.length < scanned) scanned = 0;
      stamp.lastIndex = Math.max(0, scanned - 20);
      for (let m; (m = stamp.exec(text));) {
        if (seen.has(m[1])) continue;
        seen.add(m[1]);
        lat.push(now - Number(m[1]) / 1e6);
        window.__perf.firstPieceAt ??= performance.now();
        window.__perf.lastPieceAt = performance.now();
      }
      scanned = text.length;
    }).observe(document.getElementById("messages"), { subtree: true, childList: true, characterData: true });
  });
  // Typed key by key, as a person does.
  await page.locator("#composer").click();
  await page.keyboard.type("Расскажи подробно");
  await page.locator("#composer").press("Enter");
  await page.waitForSelector("#messages .msg-row.streaming");
  await page.waitForSelector("#messages .msg-row.streaming", { state: "detached", timeout: scaled(60000) });
  const { lat, longTasks, firstPieceAt, lastPieceAt } = await page.evaluate(() => window.__perf);
  const sorted = [...lat].sort((a, b) => a - b);
  // Streaming runs from the first piece drawn to the last; before it the
  // message was typed and sent, after it the final answer is drawn as a
  // message and the chat reloaded from the history.
  const pick = (keep) => longTasks.filter(keep).map((t) => t.duration);
  const typing = pick((t) => t.start + t.duration < firstPieceAt);
  const during = pick((t) => t.start + t.duration >= firstPieceAt && t.start < lastPieceAt);
  const atEnd = pick((t) => t.start >= lastPieceAt);
  const worst = during.length ? Math.max(...during) : 0;
  console.log(`token to screen at 250 pieces/s: ${sorted.length} pieces, p50 ${ms(percentile(sorted, 50))}, `
    + `p95 ${ms(percentile(sorted, 95))}, max ${ms(sorted[sorted.length - 1] ?? NaN)} (goal: p95 under 50 ms)`);
  console.log(`main-thread tasks over 50 ms while streaming: ${during.length}, longest ${ms(worst)} (goal: none); `
    + `while typing and sending: ${typing.map(ms).join(", ") || "none"}; `
    + `after the final answer (whole reply drawn, chat reloaded): ${atEnd.map(ms).join(", ") || "none"}`);
  // Every piece reached the page while the answer streamed.
  assert.ok(sorted.length >= PIECES * 0.95, `only ${sorted.length} of ${PIECES} pieces seen while streaming`);
  const last = page.locator("#messages .msg-row.agent").last();
  assert.match(await last.locator(".bubble").innerText(), /слово за словом/);
  await rig.shot(page, "streamed-long-answer");
  assert.deepEqual(page.errors, []);
});

test("opening a chat of 5,000 messages to its first paint", async () => {
  const times = [];
  for (let round = 0; round < 3; round++) {
    await page.locator('.agent-row[data-agent="anna"]').click();
    await page.waitForSelector('.agent-row.selected[data-agent="anna"]');
    const t = await page.evaluate(() => new Promise((done) => {
      const messages = document.getElementById("messages");
      const t0 = performance.now();
      const ready = () => messages.querySelector(".msg-row:last-of-type .bubble")?.textContent === "Сообщение 4999";
      const obs = new MutationObserver(() => {
        if (!ready()) return;
        obs.disconnect();
        // The frame that shows the rows, then the task after its paint.
        requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0), 0));
      });
      obs.observe(messages, { subtree: true, childList: true });
      document.querySelector('.agent-row[data-agent="big"]').click();
    }));
    times.push(t);
  }
  const rows = await page.locator("#messages .msg-row").count();
  console.log(`opening a chat of 5,000 messages to first paint: ${times.map(ms).join(", ")} (goal: under 300 ms)`);
  assert.ok(rows <= 160, `${rows} rows drawn at first`);
  await rig.shot(page, "chat-5000");
  assert.deepEqual(page.errors, []);
});
