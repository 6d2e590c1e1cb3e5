// Sending against a local agent run by the fake claude: a second message
// and a stop word during a running turn, a final whose event was lost and
// that reconciliation fetches, the outbox across a reload and a restart of
// the application, a message older than a day, unsure deliveries, the
// watchdog that turns a long turn into a wait for its reply, and the
// failures of agent servers told once per cause, without internet advice for
// one on this computer.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createServer } from "node:http";
import { after, before, test } from "node:test";
import { NOT_AVAILABLE, Rig, sourceDir, testBinDir, scaled } from "./rig.mjs";

const rig = new Rig("send");
const binDir = testBinDir;
const configDir = join(rig.home, "claude-anna");
let page;

const text = (t) => JSON.stringify({ type: "assistant", message: { content: [{ type: "text", text: t }] } });
const result = (session) => JSON.stringify({ type: "result", is_error: false, session_id: session, result: "" });
const scenario = (steps) => writeFileSync(join(configDir, "scenario.json"), JSON.stringify({ steps, exit_code: 0 }));
// A turn that answers once the test has seen what must happen while it runs:
// its run waits for the file `gate`, which release(gate) creates.
const held = (gate) => ({ wait_file: gate, limit_ms: scaled(60000) });
const release = (gate) => writeFileSync(join(configDir, gate), "");
const calls = () => {
  try {
    return readFileSync(join(configDir, "fake-claude-calls.jsonl"), "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l));
  } catch {
    return [];
  }
};
const until = async (check, ms = 20000) => {
  const end = Date.now() + scaled(ms);
  while (!(await check())) {
    if (Date.now() > end) throw new Error("condition not met in time");
    await new Promise((ok) => setTimeout(ok, 50));
  }
};
const outbox = (p = page) => p.evaluate(() => JSON.parse(localStorage.getItem("novra.outbox:local") || "[]"));
const replyShown = (p, t) => p.waitForFunction((want) => [...document.querySelectorAll("#messages .msg-row.agent .bubble")]
  .some((b) => b.innerText === want), t, { timeout: scaled(30000) });
const userRow = (p, t) => p.locator("#messages .msg-row.user", { hasText: t }).last();

async function send(p, t) {
  await p.locator("#composer").fill(t);
  await p.locator("#composer").press("Enter");
}

before(async () => {
  mkdirSync(configDir, { recursive: true });
  process.env.PATH = `${binDir}:${process.env.PATH}`;
  rig.writeData("agents.json", [
    { id: "anna", name: "Анна", role: "Юрист", model: "sonnet", status: "online", avatarInitial: "А", color: "#6d5ef8",
      connector: { kind: "local", configDir } },
  ]);
  mkdirSync(join(rig.dataDir, "history"), { recursive: true });
  rig.writeData("history/anna.json", [{ role: "agent", text: "Здравствуйте.", ts: "2025-03-05 10:00", attachments: [] }]);
  await rig.start();
  page = await rig.page();
  await rig.open(page);
  await page.waitForSelector('.agent-row.selected[data-agent="anna"]');
  await page.waitForSelector("#messages .msg-row");
});

after(() => rig.stop());

test("a second message waits in the chat's queue while a turn runs, then goes in order", async () => {
  scenario([held("go-first"), { line: text("Первый ответ.") }, { line: result("S1") }]);
  await send(page, "Первый вопрос");
  await page.waitForSelector("#messages .msg-row.streaming .turn-label");
  // The bubble shows the agent's own picture, pulsing.
  const picture = page.locator("#messages .msg-row.streaming .msg-head .avatar.pulse");
  assert.equal(await picture.innerText(), "А");
  assert.match(await picture.getAttribute("style"), /background:#6d5ef8/);
  assert.equal(await userRow(page, "Первый вопрос").getAttribute("data-mark"), "working");
  await send(page, "Второй вопрос");
  const second = userRow(page, "Второй вопрос");
  await page.waitForFunction(() => [...document.querySelectorAll("#messages .msg-row.user")].at(-1)?.dataset.mark === "queued");
  assert.equal(await second.locator(".msg-status").innerText(), "🕓 В очереди");
  await rig.shot(page, "queued");
  const before = calls().length;
  scenario([{ line: text("Второй ответ.") }, { line: result("S2") }]);
  release("go-first");
  await replyShown(page, "Первый ответ.");
  await replyShown(page, "Второй ответ.");
  const made = calls().slice(before);
  assert.equal(made.length, 1);
  assert.equal(made[0].argv.at(-1), "Второй вопрос");
  // The second turn went on with the session the first gave back.
  assert.equal(made[0].argv[made[0].argv.indexOf("--resume") + 1], "S1");
  await page.waitForFunction(() => [...document.querySelectorAll("#messages .msg-row.user")].every((r) => r.dataset.mark === "read"));
  assert.deepEqual(await outbox(), []);
  assert.match(rig.logText(), /\[ui\/turn\] anna: окно приняло финал хода \(reqId sr-[0-9a-z]+-[0-9a-z]{8}, ответ, через \d+ с после отправки\)/);
  await rig.shot(page, "in-order");
  assert.deepEqual(page.errors, []);
});

test("a stop word goes out at once while a turn runs", async () => {
  scenario([held("go-long"), { line: text("Долго думал.") }, { line: result("S3") }]);
  await send(page, "Длинная задача");
  const bubble = page.locator("#messages .msg-row.streaming");
  await bubble.waitFor();
  await until(() => calls().at(-1)?.argv.at(-1) === "Длинная задача");
  // Put into a turn already running there: the message says it was taken in.
  await rig.invoke("test_emit", { event: "chat-inserted", payload: { reqId: await bubble.getAttribute("data-req"), agentId: "anna" } });
  await page.waitForFunction(() => [...document.querySelectorAll("#messages .msg-row.user")].at(-1)?.dataset.mark === "inserted");
  assert.equal(await userRow(page, "Длинная задача").locator(".msg-status").innerText(), "📥 Агент увидит после текущего шага");
  scenario([{ line: text("Останавливаюсь.") }, { line: result("S4") }]);
  await send(page, "Стоп!");
  // Started while the first turn still runs: the stop word did not wait.
  await until(() => calls().at(-1)?.argv.at(-1) === "Стоп!", 3000);
  assert.equal(await page.locator("#messages .msg-row.streaming").count(), 1);
  await rig.shot(page, "stop-word");
  release("go-long");
  await replyShown(page, "Долго думал.");
  await replyShown(page, "Останавливаюсь.");
  assert.match(rig.logText(), /окно приняло финал сообщения, отправленного во время хода \(reqId sr-\S+, ответ\)/);
  assert.deepEqual(await outbox(), []);
  assert.deepEqual(page.errors, []);
});

test("a final whose event never arrives is fetched by reconciliation and applied once", async () => {
  assert.deepEqual(await rig.dropEvents(["chat-done"]), ["chat-done"]);
  try {
    scenario([{ line: text("Событие потерялось.") }, { line: result("S5") }]);
    await send(page, "Без финала");
    // The reconciliation runs every 8 seconds; the reply may have streamed
    // into the bubble well before.
    await replyShown(page, "Событие потерялось.");
    await rig.shot(page, "final-fetched");
    await page.waitForFunction(() => !document.querySelector("#messages .msg-row.streaming"), null, { timeout: scaled(20000) });
    await until(() => /финал хода забран у хоста — событие до окна не дошло \(reqId sr-\S+, через \d+ с после отправки\)/.test(rig.logText()));
  } finally {
    await rig.dropEvents([]);
  }
  assert.deepEqual(await outbox(), []);
  // The repeats of the final that arrive later change nothing.
  await page.focus("#composer");
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await new Promise((ok) => setTimeout(ok, 500));
  const shown = await page.locator("#messages .msg-row.agent .bubble", { hasText: "Событие потерялось." }).count();
  assert.equal(shown, 1);
  const reqId = /финал хода забран у хоста — событие до окна не дошло \(reqId (\S+),/.exec(rig.logText())[1];
  assert.equal(rig.logText().split(`окно приняло финал хода (reqId ${reqId}, ответ`).length - 1, 1);
  assert.deepEqual(page.errors, []);
});

test("a message written offline survives a reload and a restart, and goes out after them", async () => {
  const before = calls().length;
  await page.evaluate(() => window.__setOnline(false));
  await send(page, "Сквозь перезапуск");
  const row = userRow(page, "Сквозь перезапуск");
  await row.waitFor();
  assert.equal(await row.getAttribute("data-mark"), "waiting");
  assert.equal(await page.locator("#toast-inner").innerText(), "Нет сети — сообщение уйдёт при подключении");
  await rig.shot(page, "offline-waiting");
  await rig.restartHarness();
  assert.equal(calls().length, before);
  scenario([{ line: text("Пережило перезапуск.") }, { line: result("S6") }]);
  // The page comes back online with the restarted application.
  await page.goto(rig.url);
  await page.waitForSelector('.agent-row.selected[data-agent="anna"]');
  await userRow(page, "Сквозь перезапуск").waitFor();
  await replyShown(page, "Пережило перезапуск.");
  await page.waitForFunction(() => JSON.parse(localStorage.getItem("novra.outbox:local") || "[]").length === 0);
  assert.equal(calls().length, before + 1);
  assert.equal(rig.readJson("history/anna.json").filter((m) => m.text === "Сквозь перезапуск").length, 1);
  assert.match(rig.logText(), /anna: очередь: отправляю снова \(mid \S+, попытка 1\)/);
  assert.deepEqual(page.errors, []);
});

test("an entry older than a day expires with a toast and a retry, and the retry sends it", async () => {
  const created = Date.now() - 25 * 3600 * 1000;
  const stale = { agentId: "anna", text: "Вчерашнее", ts: "10:00", topic: null, mid: "mstale1", tries: 0, createdAt: created };
  const unsure = { agentId: "anna", text: "Неизвестно", ts: "10:01", topic: null, mid: "munsure1", tries: 1, createdAt: created, dispatched: true, confirmable: false };
  const p = await rig.page({ storage: { "novra.outbox:local": JSON.stringify([stale, unsure]) } });
  await rig.open(p);
  await p.waitForSelector('.agent-row.selected[data-agent="anna"]');
  const staleRow = userRow(p, "Вчерашнее");
  await staleRow.waitFor();
  // The flush 2 seconds after start judges both entries.
  await p.waitForFunction(() => [...document.querySelectorAll("#messages .msg-row.user")].find((r) => r.innerText.includes("Вчерашнее"))?.dataset.mark === "error");
  assert.equal(await p.locator("#toast-inner").innerText(), "Сообщение пролежало без связи слишком долго и не отправлено — отправьте заново");
  assert.equal(await staleRow.locator(".msg-status").innerText(), "⚠ Не доставлено · Повторить");
  const left = await outbox(p);
  assert.deepEqual(left.map((e) => [e.mid, Boolean(e.failed)]), [["mstale1", true]]);
  // The handed-over entry that the history cannot prove is "unsure".
  const unsureKeys = await p.evaluate(() => JSON.parse(localStorage.getItem("novra.unsure:local")));
  assert.deepEqual(unsureKeys, { anna: ["munsure1"] });
  await rig.shot(p, "expired");
  scenario([{ line: text("Получил вчерашнее.") }, { line: result("S7") }]);
  await staleRow.locator(".msg-resend").click();
  await replyShown(p, "Получил вчерашнее.");
  await p.waitForFunction(() => JSON.parse(localStorage.getItem("novra.outbox:local") || "[]").length === 0);
  assert.equal(calls().at(-1).argv.at(-1), "Вчерашнее");
  assert.deepEqual(p.errors, []);
  await p.context().close();
});

test("a turn without a final for 31 minutes: awaited when its question was stored, failed when not", async () => {
  const p = await rig.page({ clock: true });
  // The events the page has handled, by name: the clock may only jump once
  // the page knows the question is stored.
  await p.addInitScript(() => {
    window.__handled = {};
    const add = EventSource.prototype.addEventListener;
    EventSource.prototype.addEventListener = function (name, handler, ...rest) {
      const counted = function (...args) {
        try {
          return handler.apply(this, args);
        } finally {
          window.__handled[name] = (window.__handled[name] ?? 0) + 1;
        }
      };
      return add.call(this, name, counted, ...rest);
    };
  });
  await rig.open(p);
  await p.waitForSelector('.agent-row.selected[data-agent="anna"]');
  await p.waitForSelector("#messages .msg-row");
  scenario([held("go-watched"), { line: text("Ответ после сторожа.") }, { line: result("S8") }]);
  await send(p, "Очень долгая задача");
  const bubble = p.locator("#messages .msg-row.streaming");
  await bubble.waitFor();
  const reqId = await bubble.getAttribute("data-req");
  // The native side of a remote agent says the question is stored.
  await rig.invoke("test_emit", { event: "chat-saved", payload: { reqId, agentId: "anna", userMsgTs: "1765620000000" } });
  await p.waitForFunction(() => window.__handled["chat-saved"] >= 1);
  await p.clock.fastForward("31:01");
  await p.waitForSelector('#messages .msg-row.streaming[data-req="await:anna"]');
  assert.equal(await p.locator("#messages .msg-row.streaming .turn-label").innerText(), "работает…");
  await rig.shot(p, "awaiting");
  await until(() => rig.logText().includes(`anna: сторож очереди сработал через 31 мин (reqId ${reqId}, мост записал вопрос: да)`));
  await p.clock.resume();
  release("go-watched");
  await replyShown(p, "Ответ после сторожа.");
  await p.waitForFunction(() => !document.querySelector("#messages .msg-row.streaming"), null, { timeout: scaled(30000) });
  await until(() => rig.logText().includes(`anna: финал хода пришёл после сторожа (reqId ${reqId}, ответ)`));

  // Without a stored question the turn fails with the watchdog's text.
  scenario([held("go-unwatched"), { line: text("Всё-таки ответил.") }, { line: result("S9") }]);
  await send(p, "Ещё одна долгая");
  await p.waitForSelector("#messages .msg-row.streaming");
  await p.clock.fastForward("31:01");
  const notice = p.locator("#messages .msg-row.notice-error").last();
  await notice.waitFor();
  assert.equal(await notice.locator(".notice-text").innerText(),
    "Агент работает больше 31 мин и ответа так и не прислал. Попробуйте разбить задачу на части.");
  assert.equal(await userRow(p, "Ещё одна долгая").getAttribute("data-mark"), "error");
  await rig.shot(p, "watchdog-failed");
  await p.clock.resume();
  // The final that comes after the watchdog is still applied.
  release("go-unwatched");
  await replyShown(p, "Всё-таки ответил.");
  assert.deepEqual(p.errors, []);
  await p.context().close();
});

test("a turn the pill started is followed in the open chat to its end", async () => {
  scenario([held("go-pill"), { line: text("Ответ для пилюли.") }, { line: result("S10") }]);
  await rig.invoke("chat_stream", { agentId: "anna", text: "Из пилюли", session: null, topic: null, attachments: [], reqId: "pill-1", clientMsgId: "m-pill-1" });
  await rig.invoke("test_emit", { event: "pill-turn", payload: { agentId: "anna", topic: null, reqId: "pill-1" }, window: "main" });
  await page.waitForSelector('#messages .msg-row.streaming[data-req="pill-1"]');
  await rig.shot(page, "pill-turn");
  release("go-pill");
  await replyShown(page, "Ответ для пилюли.");
  await page.waitForFunction(() => !document.querySelector("#messages .msg-row.streaming"), null, { timeout: scaled(30000) });
  await until(() => rig.logText().includes("ход из пилюли: anna (reqId pill-1)"));
  assert.deepEqual(page.errors, []);
});

test("a message with files that could not be sent keeps an error mark with a retry", async () => {
  const files = [
    { kind: "file", path: join(rig.home, "нет-такого-1.pdf"), name: "договор.pdf", mime: "application/pdf" },
    { kind: "file", path: join(rig.home, "нет-такого-2.png"), name: "схема.png", mime: "image/png" },
  ];
  const entry = { agentId: "anna", text: "Посмотри файлы", ts: "10:05", topic: null, mid: "mfiles1", tries: 0, createdAt: Date.now(), attachments: files };
  const p = await rig.page({ storage: { "novra.outbox:local": JSON.stringify([entry]) } });
  await rig.open(p);
  await p.waitForSelector('.agent-row.selected[data-agent="anna"]');
  const row = userRow(p, "Посмотри файлы");
  await row.waitFor();
  // The flush 2 seconds after start sends it; the send fails.
  await p.waitForFunction(() => [...document.querySelectorAll("#messages .msg-row.user")].find((r) => r.innerText.includes("Посмотри файлы"))?.dataset.mark === "error", null, { timeout: scaled(30000) });
  assert.equal(await row.locator(".msg-status").innerText(), "⚠ Не доставлено · Повторить");
  await p.locator("#messages .msg-row.notice-error").last().waitFor();
  const fails = await p.evaluate(() => JSON.parse(localStorage.getItem("novra.filefails:local")));
  assert.deepEqual(fails, { anna: [JSON.stringify(["Посмотри файлы", "договор.pdf", "схема.png"])] });
  const left = await outbox(p);
  assert.equal(left.length, 1);
  assert.equal(left[0].failed, true);
  assert.match(rig.logText(), /anna: отправка файлов не удалась \(mid mfiles1\)/);
  await rig.shot(p, "files-failed");
  assert.deepEqual(p.errors, []);
  await p.context().close();
});

test("a message with two files reaches a local agent in one turn and its reply is shown", async (t) => {
  try {
    await rig.invoke("send_files_to_agent", { agentId: "nobody", attachments: [], message: "", topic: null, clientMsgId: null });
  } catch (e) {
    if (e === NOT_AVAILABLE) return t.skip("sending files is not in this build");
  }
  const a = await rig.invoke("save_file", { dataBase64: Buffer.from("пункт 1").toString("base64"), name: "договор.txt" });
  const b = await rig.invoke("save_file", { dataBase64: Buffer.from("пункт 2").toString("base64"), name: "приложение.txt" });
  writeFileSync(join(configDir, "scenario.json"), JSON.stringify({
    steps: [{ line: JSON.stringify({ type: "result", is_error: false, session_id: "S11", result: "Оба файла прочитал." }) }], exit_code: 0,
  }));
  const before = calls().length;
  const entry = { agentId: "anna", text: "Сравни файлы", ts: "10:06", topic: null, mid: "mfiles2", tries: 0, createdAt: Date.now(), attachments: [a, b] };
  const p = await rig.page({ storage: { "novra.outbox:local": JSON.stringify([entry]) } });
  await rig.open(p);
  await p.waitForSelector('.agent-row.selected[data-agent="anna"]');
  await replyShown(p, "Оба файла прочитал.");
  await p.waitForFunction(() => JSON.parse(localStorage.getItem("novra.outbox:local") || "[]").length === 0);
  const made = calls().slice(before);
  assert.equal(made.length, 1);
  for (const f of [a, b]) assert.ok(made[0].argv.at(-1).includes(f.path));
  const stored = rig.readJson("history/anna.json").filter((m) => m.text === "Сравни файлы");
  assert.equal(stored.length, 1);
  assert.deepEqual(stored[0].attachments.map((x) => x.name), ["договор.txt", "приложение.txt"]);
  await rig.shot(p, "files-sent");
  assert.deepEqual(p.errors, []);
  await p.context().close();
});

test("a failed file send: a renewed session is told as it is and not delivered, a late answer leaves its fate unknown", async () => {
  const file = await rig.invoke("save_file", { dataBase64: Buffer.from("пункт 3").toString("base64"), name: "акт.txt" });
  const cases = [
    // Nothing says the message was stored: no "went through" sentence, and
    // the entry stays for a retry.
    { err: "Error: session expired", mid: "mfiles3", text: "Глянь акт", said: /session expired/, mark: "error", status: "⚠ Не доставлено · Повторить", kept: [["mfiles3", true]] },
    // The agent may have the file: unknown, not failed.
    { err: "Агент не уложился в отведённое время", mid: "mfiles4", text: "Сверь акт", said: /^Агент не успел ответить за отведённое время/, mark: "unsure", status: "❔ Не знаем, дошло · Повторить", kept: [] },
  ];
  for (const c of cases) {
    writeFileSync(join(configDir, "scenario.json"), JSON.stringify({ steps: [{ err: c.err }], exit_code: 1 }));
    const entry = { agentId: "anna", text: c.text, ts: "10:07", topic: null, mid: c.mid, tries: 0, createdAt: Date.now(), attachments: [file] };
    const p = await rig.page({ storage: { "novra.outbox:local": JSON.stringify([entry]) } });
    await rig.open(p);
    await p.waitForSelector('.agent-row.selected[data-agent="anna"]');
    const row = userRow(p, c.text);
    await row.waitFor();
    const notice = p.locator("#messages .msg-row.notice-error").last();
    await notice.waitFor({ timeout: scaled(30000) });
    const said = await notice.locator(".notice-text").innerText();
    assert.match(said, c.said, c.err);
    assert.doesNotMatch(said, /сообщение прошло/, c.err);
    await p.waitForFunction(([t, mark]) => [...document.querySelectorAll("#messages .msg-row.user")].find((r) => r.innerText.includes(t))?.dataset.mark === mark, [c.text, c.mark]);
    assert.equal(await row.locator(".msg-status").innerText(), c.status, c.err);
    assert.deepEqual((await outbox(p)).map((e) => [e.mid, Boolean(e.failed)]), c.kept, c.err);
    await rig.shot(p, `files-${c.mark}`);
    assert.deepEqual(p.errors, []);
    await p.context().close();
  }
});

// An agent server stand-in: a streamed turn that stores the question, says
// it runs a command and then waits until it is asked to stop; or ends
// otherwise: "breakOff" without a final once the test calls breakOff(),
// "fail" soon with an error.
async function startAgentServer({ end = "hold" } = {}) {
  const held = [];
  const breaking = [];
  const seen = [];
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      seen.push({ path: req.url, body });
      if (req.url === "/a/stream") {
        res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
        res.write('event: saved\ndata: {"userMsgTs":"1765620000001"}\n\n');
        res.write('event: phase\ndata: {"phase":"command","tool":"Bash"}\n\n');
        if (end === "breakOff") breaking.push(res);
        else if (end === "fail") setTimeout(() => res.end('event: error\ndata: {"error":"Агент упал на шаге 2"}\n\n'), 500);
        else held.push(res);
      } else if (req.url === "/a/interrupt") {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ interrupted: true }));
        for (const r of held.splice(0)) r.end('event: error\ndata: {"error":"Ход остановлен","interrupted":true}\n\n');
      } else {
        res.writeHead(404, { "Content-Type": "application/json" });
        res.end("{}");
      }
    });
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return {
    url: `http://127.0.0.1:${server.address().port}/a`,
    seen,
    // Ends the streams that break off, once one has come.
    async breakOff() {
      await until(() => breaking.length > 0);
      for (const r of breaking.splice(0)) r.end();
    },
    close: () => new Promise((ok) => { for (const r of [...held, ...breaking]) r.destroy(); server.close(ok); }),
  };
}

test("the bubble of an agent server's turn stops it, and the chat says the turn was interrupted", async () => {
  const agentServer = await startAgentServer();
  try {
    await rig.invoke("add_agent", { agent: { id: "srv", name: "Сервер", role: "", model: "sonnet", status: "online", avatarInitial: "С", color: "#6d5ef8",
      connector: { kind: "http", url: agentServer.url } } });
    const p = await rig.page();
    await rig.open(p);
    await p.locator('.agent-row[data-agent="srv"]').click();
    await p.waitForSelector('.agent-row.selected[data-agent="srv"]');
    await send(p, "Запусти долгую команду");
    const stop = p.locator("#messages .msg-row.streaming .turn-stop");
    await stop.waitFor();
    assert.equal(await stop.innerText(), "Прервать");
    await p.waitForFunction(() => document.querySelector("#messages .msg-row.streaming .turn-label")?.innerText === "выполняет команду…");
    // The stored question has the bridge's time: delivered, then in work.
    await p.waitForFunction(() => ["working", "delivered"].includes([...document.querySelectorAll("#messages .msg-row.user")].at(-1)?.dataset.mark));
    await rig.shot(p, "stop-link");
    await stop.click();
    await p.waitForFunction(() => document.querySelector("#toast-inner")?.innerText === "Останавливаю агента.");
    const notice = p.locator("#messages .msg-row.notice", { hasText: "Ход прерван." });
    await notice.waitFor({ timeout: scaled(20000) });
    assert.equal(await p.locator("#messages .msg-row.streaming").count(), 0);
    assert.ok(agentServer.seen.some((r) => r.path === "/a/interrupt"));
    await until(() => rig.logText().includes("srv: «Прервать» — interrupted"));
    assert.match(rig.logText(), /srv: окно приняло финал хода \(reqId sr-\S+, ход прерван, через \d+ с после отправки\)/);
    // The notice stays: the chat is reloaded only when the history changed.
    await new Promise((ok) => setTimeout(ok, 1000));
    assert.equal(await notice.count(), 1);
    await rig.shot(p, "interrupted");
    assert.deepEqual(p.errors, []);
    await p.context().close();
  } finally {
    await agentServer.close();
  }
});

test("a turn that broke off after it started waits for its reply, its bubble replaced by the wait's at once", async () => {
  const agentServer = await startAgentServer({ end: "breakOff" });
  try {
    await rig.invoke("add_agent", { agent: { id: "brk", name: "Обрыв", role: "", model: "sonnet", status: "online", avatarInitial: "О", color: "#6d5ef8",
      connector: { kind: "http", url: agentServer.url } } });
    const p = await rig.page();
    await rig.open(p);
    await p.locator('.agent-row[data-agent="brk"]').click();
    await p.waitForSelector('.agent-row.selected[data-agent="brk"]');
    // Whether the chat was ever without a progress bubble once the turn
    // had one.
    await p.evaluate(() => {
      window.__bubbleGap = false;
      let seen = false;
      new MutationObserver(() => {
        const has = Boolean(document.querySelector("#messages .msg-row.streaming"));
        if (has) seen = true;
        else if (seen) window.__bubbleGap = true;
      }).observe(document.querySelector("#messages"), { childList: true, subtree: true });
    });
    await send(p, "Считай долго");
    await p.waitForSelector('#messages .msg-row.streaming[data-req^="sr-"]');
    await agentServer.breakOff();
    const wait = p.locator('#messages .msg-row.streaming[data-req="await:brk"]');
    await wait.waitFor({ timeout: scaled(20000) });
    assert.equal(await wait.locator(".turn-label").innerText(), "работает…");
    assert.equal(await p.evaluate(() => window.__bubbleGap), false);
    assert.equal(await p.locator('#messages .msg-row.streaming[data-req^="sr-"]').count(), 0);
    assert.equal(await p.locator("#messages .msg-row.notice-error").count(), 0);
    // The question was stored: no error, and the outbox lets it go.
    assert.ok(["working", "delivered"].includes(await userRow(p, "Считай долго").getAttribute("data-mark")));
    assert.deepEqual(await outbox(p), []);
    assert.match(rig.logText(), /brk: окно приняло финал хода \(reqId sr-\S+, ожидание, через \d+ с после отправки\)/);
    await rig.shot(p, "broke-off-awaiting");
    assert.deepEqual(p.errors, []);
    await p.context().close();
  } finally {
    await agentServer.close();
  }
});

test("a turn that failed after its question was stored leaves the message of unknown fate, with a retry", async () => {
  const agentServer = await startAgentServer({ end: "fail" });
  try {
    await rig.invoke("add_agent", { agent: { id: "fal", name: "Сбой", role: "", model: "sonnet", status: "online", avatarInitial: "С", color: "#6d5ef8",
      connector: { kind: "http", url: agentServer.url } } });
    const p = await rig.page();
    await rig.open(p);
    await p.locator('.agent-row[data-agent="fal"]').click();
    await p.waitForSelector('.agent-row.selected[data-agent="fal"]');
    await send(p, "Сделай отчёт");
    const notice = p.locator("#messages .msg-row.notice-error").last();
    await notice.waitFor({ timeout: scaled(20000) });
    assert.equal(await notice.locator(".notice-text").innerText(), "Агент упал на шаге 2");
    const row = userRow(p, "Сделай отчёт");
    await p.waitForFunction(() => [...document.querySelectorAll("#messages .msg-row.user")].at(-1)?.dataset.mark === "unsure");
    assert.equal(await row.locator(".msg-status").innerText(), "❔ Не знаем, дошло · Повторить");
    assert.deepEqual(await outbox(p), []);
    await rig.shot(p, "failed-after-saved");
    assert.deepEqual(p.errors, []);
    await p.context().close();
  } finally {
    await agentServer.close();
  }
});

// An agent server that takes a second message into the turn it runs: the
// first stream waits for release(); the second says it was inserted.
async function startInsertingServer() {
  const streams = [];
  const server = createServer((req, res) => {
    req.resume();
    req.on("end", () => {
      if (req.url !== "/a/stream") {
        res.writeHead(404, { "Content-Type": "application/json" });
        return res.end("{}");
      }
      const n = streams.length + 1;
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      res.write(`event: saved\ndata: {"userMsgTs":"176562000010${n}"}\n\n`);
      res.write(n === 1 ? 'event: phase\ndata: {"phase":"reading"}\n\n' : "event: vstavleno\ndata: {}\n\n");
      streams.push(res);
    });
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return {
    url: `http://127.0.0.1:${server.address().port}/a`,
    count: () => streams.length,
    release() {
      streams[0].end('event: delta\ndata: {"text":"Учёл оба сообщения."}\n\nevent: done\ndata: {"msgTs":"1765620000200"}\n\n');
      streams[1].end('event: done\ndata: {"vstavleno":true}\n\n');
    },
    close: () => new Promise((ok) => { for (const r of streams) r.destroy(); server.close(ok); }),
  };
}

test("a second message to an agent server joins the running turn and shows it was taken in", async () => {
  const agentServer = await startInsertingServer();
  try {
    await rig.invoke("add_agent", { agent: { id: "ins", name: "Сервер-2", role: "", model: "sonnet", status: "online", avatarInitial: "С", color: "#6d5ef8",
      connector: { kind: "http", url: agentServer.url } } });
    const p = await rig.page();
    await rig.open(p);
    await p.locator('.agent-row[data-agent="ins"]').click();
    await p.waitForSelector('.agent-row.selected[data-agent="ins"]');
    await send(p, "Проверь договор");
    await p.waitForSelector("#messages .msg-row.streaming");
    await until(() => agentServer.count() === 1);
    // Stored by the server, so the next message may start at once.
    await send(p, "И приложение тоже");
    await until(() => agentServer.count() === 2);
    const second = userRow(p, "И приложение тоже");
    await p.waitForFunction(() => [...document.querySelectorAll("#messages .msg-row.user")].at(-1)?.dataset.mark === "inserted");
    assert.equal(await second.locator(".msg-status").innerText(), "📥 Агент увидит после текущего шага");
    assert.equal(await p.locator("#messages .msg-row.streaming").count(), 1);
    await rig.shot(p, "inserted");
    agentServer.release();
    await replyShown(p, "Учёл оба сообщения.");
    await p.waitForFunction(() => !document.querySelector("#messages .msg-row.streaming"), null, { timeout: scaled(20000) });
    await until(() => /ins: окно приняло финал сообщения, отправленного во время хода \(reqId sr-\S+, вставлено в ход\)/.test(rig.logText()));
    assert.deepEqual(await outbox(p), []);
    assert.deepEqual(p.errors, []);
    await p.context().close();
  } finally {
    await agentServer.close();
  }
});

test("a finished answer is spoken when the agent's voice replies are on", async () => {
  const resources = join(rig.home, "resources");
  execFileSync(join(binDir, "speech_resources"), [resources]);
  await rig.invoke("set_agent_setting", { agentId: "anna", key: "voice_replies", value: true });
  await rig.restartHarness({ NOVRA_RESOURCE_DIR: resources });
  const p = await rig.page();
  // The spoken file goes through the page's audio context: its bytes are
  // decoded and a source started.
  await p.addInitScript(() => {
    window.__played = [];
    const decode = AudioContext.prototype.decodeAudioData;
    AudioContext.prototype.decodeAudioData = function (data, ...rest) {
      window.__played.push(String.fromCharCode(...new Uint8Array(data.slice(0, 4))));
      return decode.call(this, data, ...rest);
    };
    const start = AudioBufferSourceNode.prototype.start;
    AudioBufferSourceNode.prototype.start = function (...args) {
      window.__played.push(`started ${this.buffer.duration > 0}`);
      return start.apply(this, args);
    };
  });
  await rig.open(p);
  await p.waitForSelector('.agent-row.selected[data-agent="anna"]');
  scenario([{ line: text("**Готово** ✅ Подробности: https://example.ru/report") }, { line: result("S12") }]);
  await send(p, "Скажи вслух");
  await replyShown(p, "Готово ✅ Подробности: https://example.ru/report");
  await p.waitForFunction(() => window.__played.length === 2, null, { timeout: scaled(20000) });
  assert.deepEqual(await p.evaluate(() => window.__played), ["RIFF", "started true"]);
  assert.deepEqual(p.errors, []);
  await p.context().close();
});

test("an agent server on this computer that is not running: one notice that says so, no internet advice", async () => {
  // A port nothing listens on.
  const probe = createServer();
  await new Promise((ok) => probe.listen(0, "127.0.0.1", ok));
  const port = probe.address().port;
  await new Promise((ok) => probe.close(ok));
  await rig.invoke("add_agent", { agent: { id: "down", name: "Выключен", role: "", model: "sonnet", status: "online", avatarInitial: "В", color: "#6d5ef8",
    connector: { kind: "http", url: `http://127.0.0.1:${port}/a` } } });
  const p = await rig.page();
  await rig.open(p);
  await p.locator('.agent-row[data-agent="down"]').click();
  await p.waitForSelector('.agent-row.selected[data-agent="down"]');
  await send(p, "Ты тут?");
  const notices = p.locator("#messages .msg-row.notice");
  await notices.first().waitFor({ timeout: 30000 });
  // Whatever follows the failure (status checks, the network watch, the
  // outbox) has time to add more.
  await new Promise((ok) => setTimeout(ok, 5000));
  const said = await notices.locator(".notice-text").allInnerTexts();
  assert.deepEqual(said, ["Агент на этом компьютере не отвечает. Проверьте, что он запущен, и повторите."]);
  const shown = await p.evaluate(() => document.body.innerText);
  assert.doesNotMatch(shown, /интернет/i);
  assert.equal(await p.locator("#offline-banner:not(.hidden)").count(), 0);
  // The message is not delivered and can be sent again by hand.
  await p.waitForFunction(() => [...document.querySelectorAll("#messages .msg-row.user")].at(-1)?.dataset.mark === "error");
  await rig.shot(p, "local-server-down");
  assert.deepEqual(p.errors, []);
  await p.context().close();
});

test("a message that fails again each time it is retried keeps one notice per cause", async () => {
  // A name that never resolves here: the network's failure, retried from
  // the outbox whenever the network comes back.
  await rig.invoke("add_agent", { agent: { id: "far", name: "Далёкий", role: "", model: "sonnet", status: "online", avatarInitial: "Д", color: "#6d5ef8",
    connector: { kind: "http", url: "http://agent.example.test/a" } } });
  const p = await rig.page();
  await rig.open(p);
  await p.locator('.agent-row[data-agent="far"]').click();
  await p.waitForSelector('.agent-row.selected[data-agent="far"]');
  const ends = () => rig.logText().split("far: окно приняло финал хода").length - 1;
  await send(p, "Дойдёт?");
  await until(() => ends() >= 1, 30000);
  for (let n = 2; n <= 3; n++) {
    await p.evaluate(() => {
      window.__setOnline(false);
      window.__setOnline(true);
    });
    await until(() => ends() >= n, 30000);
  }
  await p.waitForFunction(() => !document.querySelector("#messages .msg-row.streaming"));
  const said = await p.locator("#messages .msg-row.notice .notice-text").allInnerTexts();
  assert.deepEqual(said, ["Связь пропала. Проверьте интернет и повторите."]);
  await rig.shot(p, "one-notice");
  assert.deepEqual(p.errors, []);
  await p.context().close();
});

// What the real assistant printed when it refused, kept as it came (as root:
// its error output; not signed in: its stream of lines). The window tells
// why and what to do, then the assistant's own line under it. A reply that
// only quotes those words, followed by a failure of another kind, is told as
// that failure.
test("an assistant that refuses to work, as root or not signed in, is told why and what to do, its own line under it", async () => {
  const golden = (name) => readFileSync(join(sourceDir, "tests", "turns", "golden", name), "utf8");
  const quoting = "Claude CLI на этом компьютере не выполнил вход в аккаунт — так окно говорит, когда claude пишет:\n" +
    "Not logged in · Please run /login\n--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons";
  const cfg = join(rig.home, "claude-refusing");
  mkdirSync(cfg, { recursive: true });
  await rig.invoke("add_agent", { agent: { id: "refusing", name: "Отказник", role: "", model: "sonnet", status: "online", avatarInitial: "О", color: "#6d5ef8",
    connector: { kind: "local", configDir: cfg } } });
  const p = await rig.page();
  await rig.open(p);
  await p.locator('.agent-row[data-agent="refusing"]').click();
  await p.waitForSelector('.agent-row.selected[data-agent="refusing"]');
  const cases = [
    { steps: [{ err: golden("assistant-as-root.stderr") }],
      said: ["Claude CLI отказался работать от имени root: агентам NOVRA Raveve нужен флаг --dangerously-skip-permissions, а под root и sudo он запрещён. Закройте приложение и запустите его от имени обычного пользователя, не через sudo.",
        "--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons"] },
    { steps: golden("assistant-not-signed-in.stream-json").trim().split("\n").map((line) => ({ line })),
      said: [`Claude CLI на этом компьютере не выполнил вход в аккаунт. Откройте терминал, запустите claude и войдите (для папки этого агента: CLAUDE_CONFIG_DIR=${cfg} claude), затем отправьте сообщение снова.`,
        "Not logged in · Please run /login"] },
    { steps: [
      { line: JSON.stringify({ type: "assistant", message: { content: [{ type: "text", text: quoting }] } }) },
      { line: JSON.stringify({ type: "result", is_error: true, session_id: "S-credit", result: "Credit balance is too low" }) }],
      said: [quoting.split("\n")[0]] },
  ];
  let n = 0;
  for (const c of cases) {
    writeFileSync(join(cfg, "scenario.json"), JSON.stringify({ steps: c.steps, exit_code: 1 }));
    await send(p, `Привет ${++n}`);
    await p.waitForFunction((k) => document.querySelectorAll("#messages .msg-row.notice-error").length >= k, n, { timeout: scaled(30000) });
    const shown = await p.locator("#messages .msg-row.notice-error .notice-text").last().innerText();
    assert.deepEqual(shown.split("\n"), c.said);
  }
  await rig.shot(p, "assistant-refused");
  assert.deepEqual(p.errors, []);
  await p.context().close();
});
