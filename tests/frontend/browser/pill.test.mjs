// The pill page beside the main window, in one browser context (shared local
// storage) against the real core: the global hot key (pressed through the
// harness) starts a recording from Chromium's fake microphone playing speech
// made by espeak-ng, stops it, the recogniser's stand-in answers, the text
// is corrected and sent to a local agent (the fake claude), and the main
// window follows the turn. Then the addressee picker and what goes wrong:
// no agents, a refused microphone, a recording too short, noise, the
// recogniser missing or failing, an agent gone before the send.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Rig, sourceDir, testBinDir, scaled } from "./rig.mjs";

const rig = new Rig("pill");
const HOTKEY = "CmdOrCtrl+Shift+Space";
const annaDir = join(rig.home, "claude-anna");
const borisDir = join(rig.home, "claude-boris");
const speechWav = join(rig.home, "speech.wav");
const resDir = join(rig.home, "res");
const whisperDir = join(resDir, "resources", "whisper");
let win; // {context, main, pill}

const agent = (id, name, connector, extra = {}) => ({ id, name, role: "Агент", model: "sonnet", status: "online",
  avatarInitial: name[0], color: "#6d5ef8", connector, ...extra });
const AGENTS = [
  agent("demo", "Демо", { kind: "mock" }),
  agent("anna", "Анна", { kind: "local", configDir: annaDir }),
  agent("boris", "Борис", { kind: "local", configDir: borisDir }, { color: "#f5f5f5" }),
];

const text = (t) => JSON.stringify({ type: "assistant", message: { content: [{ type: "text", text: t }] } });
const result = (session) => JSON.stringify({ type: "result", is_error: false, session_id: session, result: "" });
const whisper = (scenario) => writeFileSync(join(whisperDir, "whisper-cli.scenario.json"), JSON.stringify(scenario));
const whisperCalls = () => {
  const f = join(whisperDir, "whisper-cli.calls.jsonl");
  return existsSync(f) ? readFileSync(f, "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l)) : [];
};
const claudeCalls = (dir) => {
  const f = join(dir, "fake-claude-calls.jsonl");
  return existsSync(f) ? readFileSync(f, "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l)) : [];
};

const p = () => win.pill;
const mode = () => p().locator("#pill").getAttribute("data-mode");
const waitMode = (m, timeout = 20000) => p().waitForSelector(`#pill[data-mode="${m}"]`, { timeout: scaled(timeout) });
async function waitActivity(a, timeout = 20000) {
  try {
    await p().waitForSelector(`#pill[data-activity="${a}"]`, { timeout });
  } catch (e) {
    const now = await p().evaluate(() => [document.querySelector("#pill").dataset.mode, document.querySelector("#pill").dataset.activity, document.querySelector("#result-text").textContent]);
    throw new Error(`${e.message}\nthe pill: ${JSON.stringify(now)}`);
  }
}
const resultText = () => p().locator("#result-text").innerText();
// An outcome line of mode done, then the pill closing itself.
const outcome = (text) => p().waitForFunction((t) => document.querySelector("#pill").dataset.mode === "done" &&
  document.querySelector("#result-text").textContent === t, text);
const closed = (timeout = 10000) => p().waitForSelector('#pill[data-mode="recording"][data-activity="idle"]', { timeout });

// Waits (bounded) for a condition outside the page.
async function until(check, ms = 10000) {
  const end = Date.now() + scaled(ms);
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`not reached in ${ms} ms: ${check}`);
    await new Promise((ok) => setTimeout(ok, 20));
  }
}

// A press of the hot key reaches the page as "pill-toggle".
async function press() {
  assert.equal(await rig.pressHotkey(HOTKEY), true, "the pill's hot key is registered");
}

// Records about a second of the fake microphone and stops with the hot key.
async function recordOnce() {
  await press();
  await waitActivity("recording");
  await p().waitForFunction(() => /^0:0[1-9]$/.test(document.querySelector("#timer-text").textContent));
  await press();
}

before(async () => {
  for (const d of [annaDir, borisDir]) mkdirSync(d, { recursive: true });
  writeFileSync(join(annaDir, "scenario.json"), JSON.stringify({
    steps: [{ wait_file: "go", limit_ms: 60000 }, { line: text("Хорошо, позвоню Анне завтра утром.") }, { line: result("S1") }], exit_code: 0,
  }));
  writeFileSync(join(borisDir, "scenario.json"), JSON.stringify({ steps: [{ line: text("Принято.") }, { line: result("S2") }], exit_code: 0 }));
  // Speech for the fake microphone, made here rather than kept in the
  // repository.
  execFileSync("espeak-ng", ["-v", "ru", "-s", "140", "-w", speechWav, "Позвони Анне завтра. Позвони Анне завтра."]);
  execFileSync(join(testBinDir, "speech_resources"), [resDir, "--text", "Позвони Анне завтра"]);
  process.env.PATH = `${testBinDir}:${process.env.PATH}`;
  process.env.NOVRA_RESOURCE_DIR = resDir;
  rig.writeData("agents.json", AGENTS);
  await rig.start({
    browserArgs: ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", `--use-file-for-fake-audio-capture=${speechWav}`],
  });
  win = await rig.windows();
  await rig.open(win.main);
  await win.main.waitForSelector('.agent-row.selected[data-agent="anna"]');
  await rig.openPill(win.pill);
});

after(() => rig.stop());

test("the hot key records, the recognised text is corrected and sent, and the main window follows the turn", async () => {
  // Idle: the bar with the current agent, the first one that is not a demo.
  assert.equal(await mode(), "recording");
  assert.equal(await p().locator("#addr-name").innerText(), "Анна");
  assert.equal(await p().locator("#addr").getAttribute("title"), "Анна. Нажмите, чтобы выбрать другого агента");

  await press();
  await waitActivity("recording");
  assert.ok(await p().locator("#rec-dot.live").count());
  // Speech is heard, so the hint over the bars goes away.
  await p().waitForSelector('#meter[data-hint="none"]', { timeout: scaled(10000) });
  await rig.shot(p(), "recording");
  await p().waitForFunction(() => /^0:0[1-9]$/.test(document.querySelector("#timer-text").textContent));
  await press();
  await waitMode("text");
  assert.equal(await p().locator("#text-body").innerText(), "Позвони Анне завтра");
  assert.equal(await p().evaluate(() => document.activeElement?.id), "text-body");
  // The recogniser got the names of the listed agents as its hint, the demo
  // agent left out.
  const call = whisperCalls().at(-1);
  assert.equal(call.args[call.args.indexOf("--prompt") + 1], "Анна, Борис");
  await rig.shot(p(), "text");

  // A correction, typed where the caret stands (at the end).
  await p().keyboard.type(" утром");
  assert.equal(await p().locator("#text-body").innerText(), "Позвони Анне завтра утром");

  // The hot key in mode text sends.
  const pillTurn = win.main.evaluate(() => new Promise((ok) => {
    const seen = setInterval(() => {
      const row = [...document.querySelectorAll("#messages .msg-row.agent.streaming")];
      if (row.length) {
        clearInterval(seen);
        ok(true);
      }
    }, 20);
  }));
  const notified = [];
  p().on("request", (r) => {
    if (r.url().endsWith("/__ipc/notify_native")) notified.push(JSON.parse(r.postData()));
  });
  await press();
  await waitMode("done");
  await p().waitForFunction(() => document.querySelector("#result-text").textContent === "Отправлено: Анна");
  assert.ok(await p().locator("#result.ok").count());
  await rig.shot(p(), "sent");
  // The main window shows the pill's turn running in the open chat.
  await pillTurn;
  await rig.shot(win.main, "main-follows-running");
  writeFileSync(join(annaDir, "go"), "");
  await win.main.waitForFunction(() => [...document.querySelectorAll("#messages .msg-row.agent:not(.streaming) .bubble")]
    .some((b) => b.innerText.includes("Хорошо, позвоню Анне завтра утром.")));
  await win.main.waitForFunction(() => [...document.querySelectorAll("#messages .msg-row.user .bubble")]
    .some((b) => b.innerText.trim() === "Позвони Анне завтра утром"));
  await rig.shot(win.main, "main-follows");
  // The reply comes as a desktop notification with only a title and a body.
  await until(() => notified.length);
  assert.deepEqual(notified, [{ title: "Анна", body: "Хорошо, позвоню Анне завтра утром." }]);

  // A successful send closes the pill (back to the idle bar) and remembers
  // the agent.
  await p().waitForSelector('#pill[data-mode="recording"][data-activity="idle"]');
  assert.equal(await p().locator("#text-body").innerText(), "");
  assert.equal(await p().evaluate(() => localStorage.getItem("novra.pill.agent")), "anna");
  assert.deepEqual(JSON.parse(await p().evaluate(() => localStorage.getItem("novra.pill.recent"))), ["anna"]);
  assert.equal(claudeCalls(annaDir).length, 1);
  assert.deepEqual(win.pill.errors, []);
  assert.deepEqual(win.main.errors, []);
});

test("the picker: recent agents first, search in any case, arrows and Enter, never the demo agent", async () => {
  const heights = [];
  const onResize = (r) => {
    if (r.url().endsWith("/__ipc/pill_resize")) heights.push(JSON.parse(r.postData()).height);
  };
  p().on("request", onResize);
  await recordOnce();
  await waitMode("text");
  // Mode text fits its one line: 14 + the bar + the text + 6 + the footer.
  const fit = await p().evaluate(() => 14 + document.querySelector("#bar").offsetHeight + document.querySelector("#text-body").scrollHeight + 6 + document.querySelector("#text-foot").offsetHeight);
  await until(() => heights.includes(fit));
  assert.ok(heights.includes(72) && heights.includes(fit), JSON.stringify({ heights, fit }));
  await p().locator("#addr").click();
  await waitMode("agents");
  await until(() => heights.at(-1) === 380);
  assert.equal(heights.at(-1), 380);
  p().off("request", onResize);
  assert.equal(await p().evaluate(() => document.activeElement?.id), "agent-search");
  const rows = () => p().locator("#agent-list .agent-row .agent-name").allTextContents();
  const labels = () => p().locator("#agent-list .group-label").allTextContents();
  assert.deepEqual(await labels(), ["Недавние", "Все агенты"]);
  assert.deepEqual(await rows(), ["Анна", "Борис"]);
  assert.ok(await p().locator('#agent-list .agent-row.active[data-id="anna"] .icon').count());
  // Borис's pale colour takes dark letters.
  assert.equal(await p().locator('#agent-list .agent-row[data-id="boris"] .avatar').evaluate((el) => getComputedStyle(el).color), "rgb(10, 13, 16)");
  await rig.shot(p(), "picker");

  // Arrow up with nothing highlighted takes the last row.
  await p().keyboard.press("ArrowUp");
  assert.equal(await p().locator("#agent-list .agent-row.kb").getAttribute("data-id"), "boris");
  await p().keyboard.press("ArrowDown");
  assert.equal(await p().locator("#agent-list .agent-row.kb").getAttribute("data-id"), "boris");

  await p().locator("#agent-search").fill("БОР");
  assert.deepEqual(await labels(), []);
  assert.deepEqual(await rows(), ["Борис"]);
  assert.equal(await p().locator("#agent-list .agent-row.kb").getAttribute("data-id"), "boris");
  await p().locator("#agent-search").fill("демо");
  assert.ok(await p().locator("#agent-empty").isVisible());
  await p().locator("#agent-search").fill("бор");
  await p().keyboard.press("Enter");
  // Back to the text, now addressed to Борис.
  await waitMode("text");
  assert.equal(await p().locator("#addr-name").innerText(), "Борис");
  assert.equal(await p().evaluate(() => localStorage.getItem("novra.pill.agent")), "boris");

  await p().keyboard.press("Enter");
  await p().waitForFunction(() => document.querySelector("#result-text").textContent === "Отправлено: Борис");
  await p().waitForSelector('#pill[data-mode="recording"][data-activity="idle"]');
  assert.deepEqual(JSON.parse(await p().evaluate(() => localStorage.getItem("novra.pill.recent"))), ["boris", "anna"]);
  assert.equal(claudeCalls(borisDir).length, 1);
  assert.deepEqual(win.pill.errors, []);
});

test("a stored addressee that is gone falls back to a recent one, then the first agent, never the demo agent", async () => {
  const cases = [
    { stored: "gone", recent: ["gone", "boris", "anna"], want: "Борис" },
    { stored: "demo", recent: ["demo"], want: "Анна" },
    { stored: "gone", recent: "not json", want: "Анна" },
  ];
  for (const c of cases) {
    await p().evaluate(({ stored, recent }) => {
      localStorage.setItem("novra.pill.agent", stored);
      localStorage.setItem("novra.pill.recent", typeof recent === "string" ? recent : JSON.stringify(recent));
    }, c);
    await p().reload();
    await p().waitForFunction((want) => document.querySelector("#addr-name").textContent === want, c.want);
  }
});

test("the agent is the one chosen when sending: one removed meanwhile fails the send, which comes back to the text with the same message id", async () => {
  await p().evaluate(() => localStorage.setItem("novra.pill.agent", "boris"));
  await p().reload();
  await p().waitForFunction(() => document.querySelector("#addr-name").textContent === "Борис");
  await recordOnce();
  await waitMode("text");
  // Борис leaves the list after the pill read it.
  rig.writeData("agents.json", AGENTS.filter((a) => a.id !== "boris"));
  const sent = [];
  p().on("request", (r) => {
    if (r.url().endsWith("/__ipc/chat_stream")) sent.push(JSON.parse(r.postData()));
  });
  await p().keyboard.press("Enter");
  await p().waitForFunction(() => document.querySelector("#pill").dataset.mode === "done" && document.querySelector("#result-text").textContent.startsWith("Не отправилось: "));
  assert.equal(await resultText(), "Не отправилось: Агент 'boris' не найден");
  await rig.shot(p(), "send-failed");
  // After 2.4 s the text is back for another try.
  await waitMode("text", 10000);
  assert.equal(await p().locator("#text-body").innerText(), "Позвони Анне завтра");
  await p().keyboard.press("Enter");
  await p().waitForFunction(() => document.querySelector("#pill").dataset.mode === "done" && document.querySelector("#result-text").textContent.startsWith("Не отправилось: "));
  assert.equal(sent.length, 2);
  assert.equal(sent[0].agentId, "boris");
  assert.match(sent[0].clientMsgId, /^pill-[0-9a-z]+$/);
  assert.equal(sent[1].clientMsgId, sent[0].clientMsgId);
  // The list is read again before the next recording: Анна is the one left.
  rig.writeData("agents.json", AGENTS);
  await p().keyboard.press("Escape");
  await waitMode("recording");
});

// A send whose turn fails (here the assistant refuses, as it does for root)
// is not delivered, whichever window sent it: the main window marks it so,
// with a retry, whether its chat was open or not and whether the turn failed
// before or after the pill said it was sent; it stays so after a restart
// and after the next message; and the sidebar's line under the agent shows
// the message, the newest of the history.
test("a failed send is marked not delivered whichever window sent it, its chat open or not, and after a restart", async () => {
  const refusal = readFileSync(join(sourceDir, "tests", "turns", "golden", "assistant-as-root.stderr"), "utf8");
  const refuse = (gate) => writeFileSync(join(annaDir, "scenario.json"), JSON.stringify({
    steps: [...(gate ? [{ wait_file: gate, limit_ms: scaled(60000) }] : []), { err: refusal }], exit_code: 1,
  }));
  const m = win.main;
  const userRow = (t) => m.locator("#messages .msg-row.user", { has: m.locator(".bubble", { hasText: t }) }).last();
  const markOf = (t) => m.evaluate((want) => [...document.querySelectorAll("#messages .msg-row.user")]
    .findLast((r) => r.querySelector(".bubble")?.innerText.trim() === want)?.dataset.mark ?? null, t);
  const notDelivered = async (t) => {
    await until(async () => (await markOf(t)) === "error", 30000);
    assert.equal(await userRow(t).locator(".msg-status").innerText(), "⚠ Не доставлено · Повторить", t);
  };
  const preview = () => m.locator('.agent-row[data-agent="anna"] .row-preview').innerText();
  const openChat = async (id) => {
    await m.locator(`.agent-row[data-agent="${id}"]`).click();
    await m.waitForSelector(`.agent-row.selected[data-agent="${id}"]`);
  };
  // From the pill: a recording, a word typed after the recognised text (so
  // that each send is a message of its own), Enter; then the pill closed
  // whatever it said.
  const fromPill = async (word, gate) => {
    const t = `Позвони Анне завтра ${word}`;
    await recordOnce();
    await waitMode("text");
    await p().keyboard.type(` ${word}`);
    await p().keyboard.press("Enter");
    await p().waitForFunction(() => /^(Не отправилось|Отправлено: Анна)/.test(document.querySelector("#result-text").textContent)
      && document.querySelector("#pill").dataset.mode === "done");
    if (gate) writeFileSync(join(annaDir, gate), "");
    await p().keyboard.press("Escape");
    await closed(scaled(10000));
    return t;
  };
  await p().evaluate(() => localStorage.setItem("novra.pill.agent", "anna"));
  await p().reload();
  await p().waitForFunction(() => document.querySelector("#addr-name").textContent === "Анна");
  await openChat("anna");

  const failed = [];
  const cases = [
    { name: "from the pill, the chat open, the turn failing at once", chat: "anna", send: () => fromPill("раз") },
    { name: "from the pill, the chat open, the turn failing after the pill said it was sent", chat: "anna", gate: "go-two",
      send: () => fromPill("два", "go-two") },
    { name: "from the pill, another chat open", chat: "boris", send: () => fromPill("три") },
    { name: "from the main window", chat: "anna", send: async () => {
      await m.locator("#composer").fill("Позвони Анне завтра четыре");
      await m.locator("#composer").press("Enter");
      return "Позвони Анне завтра четыре";
    } },
  ];
  for (const c of cases) {
    refuse(c.gate);
    await openChat(c.chat);
    const t = await c.send();
    failed.push(t);
    try {
      await until(async () => (await preview()) === `Вы: ${t}`, 20000);
      if (c.chat !== "anna") await openChat("anna");
      await notDelivered(t);
    } catch (e) {
      throw new Error(`${c.name}: ${e.message}\nlog: ${rig.logText().split("\n").filter((l) => l.includes("anna")).slice(-8).join("\n")}`);
    }
  }
  await rig.shot(m, "pill-failed-sends");

  // The next message answered: the failed ones stay as they are.
  writeFileSync(join(annaDir, "scenario.json"), JSON.stringify({ steps: [{ line: text("Теперь на связи.") }, { line: result("S3") }], exit_code: 0 }));
  await m.locator("#composer").fill("Ты здесь?");
  await m.locator("#composer").press("Enter");
  await m.waitForFunction(() => [...document.querySelectorAll("#messages .msg-row.agent:not(.streaming) .bubble")]
    .some((b) => b.innerText.includes("Теперь на связи.")), null, { timeout: scaled(30000) });
  for (const t of failed) await notDelivered(t);

  // A restart of the application and the window.
  await rig.restartHarness();
  await m.goto(rig.url);
  await m.waitForSelector('.agent-row.selected[data-agent="anna"]');
  await m.waitForSelector("#messages .msg-row.user");
  for (const t of failed) await notDelivered(t);
  assert.notEqual(await markOf("Ты здесь?"), "error");
  await rig.openPill(win.pill);
  assert.deepEqual(win.pill.errors, []);
  assert.deepEqual(m.errors, []);
});

test("a failed send is read whole: the line wraps, the window grows to hold it, and it stays until it can be read", async () => {
  // An agent server that turns the message away and says what to do about
  // it at the end of its answer.
  const advice = "Доступ закрыт: этот агент принимает задачи только от сотрудников отдела продаж — попросите администратора добавить вас в список";
  const server = createServer((req, res) => {
    req.resume();
    res.writeHead(403, { "Content-Type": "text/plain; charset=utf-8" });
    res.end(advice);
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const heights = [];
  const onResize = (r) => {
    if (r.url().endsWith("/__ipc/pill_resize")) heights.push(JSON.parse(r.postData()).height);
  };
  try {
    rig.writeData("agents.json", [...AGENTS, agent("vera", "Вера", { kind: "http", url: `http://127.0.0.1:${server.address().port}` })]);
    await p().evaluate(() => localStorage.setItem("novra.pill.agent", "vera"));
    await p().reload();
    await p().waitForFunction(() => document.querySelector("#addr-name").textContent === "Вера");
    p().on("request", onResize);
    await recordOnce();
    await waitMode("text");
    // The page notes when its outcome line and its mode change.
    await p().evaluate(() => {
      window.__seen = [];
      const note = () => window.__seen.push({ mode: document.querySelector("#pill").dataset.mode, line: document.querySelector("#result-text").textContent, at: performance.now() });
      const watch = new MutationObserver(note);
      watch.observe(document.querySelector("#pill"), { attributes: true, attributeFilter: ["data-mode"] });
      watch.observe(document.querySelector("#result-text"), { childList: true, characterData: true, subtree: true });
    });
    await p().keyboard.press("Enter");
    await p().waitForFunction(() => document.querySelector("#pill").dataset.mode === "done" && document.querySelector("#result-text").textContent.startsWith("Не отправилось: "));
    const line = await p().locator("#result-text").textContent();
    assert.equal(line, `Не отправилось: Агент ответил ошибкой HTTP 403: ${advice}`);

    // The window grows to the wrapped line, within the pill's heights; in a
    // window of that height the whole line is on the block, nothing cut.
    const fit = await p().evaluate(() => 14 + document.querySelector("#bar").offsetHeight);
    assert.ok(fit > 72 && fit <= 520, `the window for the line: ${fit} px`);
    await until(() => heights.at(-1) === fit);
    await p().setViewportSize({ width: 460, height: fit });
    const shown = await p().evaluate(() => {
      const text = document.querySelector("#result-text");
      const t = text.getBoundingClientRect(), block = document.querySelector("#pill").getBoundingClientRect();
      return {
        cut: text.scrollWidth > text.clientWidth || text.scrollHeight > text.clientHeight,
        onBlock: t.left >= block.left && t.right <= block.right && t.top >= block.top && t.bottom <= block.bottom,
        inWindow: block.bottom <= innerHeight && block.right <= innerWidth,
      };
    });
    assert.deepEqual(shown, { cut: false, onBlock: true, inWindow: true });
    await rig.shot(p(), "send-failed-long");

    // The text comes back once the line could be read: 2.4 s, and 40 ms for
    // each character of the reason beyond 48.
    await waitMode("text", 30000);
    const seen = await p().evaluate(() => window.__seen);
    const lineAt = seen.find((e) => e.mode === "done" && e.line === line)?.at;
    const backAt = seen.find((e) => e.mode === "text")?.at;
    const stay = 2400 + 40 * ([...line.slice("Не отправилось: ".length)].length - 48);
    assert.ok(backAt - lineAt >= stay - 5, `back to the text after ${backAt - lineAt} ms, not ${stay} ms`);
    assert.equal(await p().locator("#text-body").innerText(), "Позвони Анне завтра");
    assert.deepEqual(win.pill.errors, []);
  } finally {
    p().off("request", onResize);
    server.close();
    rig.writeData("agents.json", AGENTS);
    await p().setViewportSize({ width: 460, height: 520 });
    await p().evaluate(() => localStorage.setItem("novra.pill.agent", "anna"));
    await p().keyboard.press("Escape");
    await closed();
  }
});

test("what goes wrong: no agents, a short recording, noise, no recogniser, a failing one, Escape while recognising", async () => {
  // No agents at all (the demo agent does not count).
  rig.writeData("agents.json", [AGENTS[0]]);
  await press();
  await outcome("Нет агентов. Добавьте агента в приложении");
  await rig.shot(p(), "no-agents");
  await closed(); // hidden again after 2.6 s
  rig.writeData("agents.json", AGENTS);

  // A recording stopped at once is not sent for recognition. The page stops
  // it itself the moment it starts: a second press from here could come
  // later than the shortest recording that counts on a busy machine.
  const before = whisperCalls().length;
  await p().evaluate(() => {
    const pill = document.querySelector("#pill");
    const watch = new MutationObserver(() => {
      if (pill.dataset.activity !== "recording") return;
      watch.disconnect();
      document.querySelector("#stop-btn").click();
    });
    watch.observe(pill, { attributes: true, attributeFilter: ["data-activity"] });
  });
  await press();
  await outcome("Не расслышал. Попробуйте ещё раз");
  assert.ok(await p().locator("#result.warn").count());
  assert.equal(whisperCalls().length, before);
  await closed();

  // Noise phrases, in any case, are thrown away.
  for (const noise of ["Спасибо.", "э", "..."]) {
    whisper({ text: noise });
    await recordOnce();
    await outcome("Не расслышал. Попробуйте ещё раз");
    await closed();
  }
  assert.equal(whisperCalls().length, before + 3);

  // The recogniser failing, and missing.
  whisper({ text: "Позвони Анне завтра", exit: 3 });
  await recordOnce();
  await outcome("Не удалось распознать речь");
  await closed();
  whisper({ text: "Позвони Анне завтра" });
  renameSync(join(whisperDir, "whisper-cli"), join(whisperDir, "whisper-cli.away"));
  try {
    await recordOnce();
    await outcome("Голос недоступен: установите полную версию");
    await rig.shot(p(), "no-recogniser");
  } finally {
    renameSync(join(whisperDir, "whisper-cli.away"), join(whisperDir, "whisper-cli"));
  }
  await p().keyboard.press("Escape");
  await closed();

  // Escape while recognition runs closes the pill; the late text is dropped.
  await p().route("**/__ipc/transcribe", async (route) => {
    await new Promise((ok) => setTimeout(ok, 1500));
    await route.continue();
  });
  await recordOnce();
  await waitActivity("transcribing");
  await p().keyboard.press("Escape");
  await closed();
  await p().waitForTimeout(2500);
  assert.equal(await mode(), "recording");
  assert.equal(await p().locator("#text-body").innerText(), "");
  await p().unroute("**/__ipc/transcribe");
  assert.deepEqual(win.pill.errors, []);
});

test("dragging the bar moves the window by what the pointer travelled; a press that hardly moves stays a click", async () => {
  const moves = [];
  const onMove = (r) => {
    if (r.url().endsWith("/__ipc/pill_move_by")) moves.push(JSON.parse(r.postData()));
  };
  p().on("request", onMove);
  const box = await p().locator("#meter").boundingBox();
  const x = box.x + box.width / 2, y = box.y + box.height / 2;
  await p().mouse.move(x, y);
  await p().mouse.down();
  await p().mouse.move(x + 3, y);
  await p().mouse.up();
  assert.equal(await p().locator("#pill.dragging").count(), 0);
  await p().mouse.move(x, y);
  await p().mouse.down();
  for (let d = 10; d <= 40; d += 10) await p().mouse.move(x + d, y);
  assert.equal(await p().locator("#pill.dragging").count(), 1);
  await p().mouse.up();
  await until(() => moves.reduce((a, m) => a + m.dx, 0) >= 40);
  p().off("request", onMove);
  assert.equal(moves.reduce((a, m) => a + m.dx, 0), 40);
  assert.ok(moves.every((m) => m.dy === 0 && (m.dx !== 0 || m.dy !== 0)));
  assert.equal(await p().locator("#pill.dragging").count(), 0);
  // The native side keeps where it ended.
  await until(() => rig.readJson("config.json")?.pillPos);
});

test("a microphone that is refused says so and closes", async () => {
  const page = await win.context.newPage();
  await page.addInitScript(() => {
    navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException("refused", "NotAllowedError"));
  });
  await rig.openPill(page);
  await page.waitForFunction(() => document.querySelector("#addr-name").textContent !== "—");
  await press();
  await page.waitForFunction(() => document.querySelector("#result-text").textContent === "Нет доступа к микрофону");
  await rig.shot(page, "mic-refused");
  await page.close();
});

// Whether each part of the bar takes room on the page.
const partsShown = (page) => page.evaluate(() => ["addr", "meter", "timer", "stop-btn", "cancel-btn", "result", "text-area"]
  .filter((id) => document.getElementById(id)?.getClientRects().length));

// A pill page whose microphone or recorder misbehaves as `script` (run
// before the page's own) makes it; the idle bar once its agents are known.
// With `clock` the page runs on a clock of its own that stands still until
// the test moves it, in a browser context of its own (a context's clock
// reaches every page opened in it).
async function pillPage(context, script, clock = false) {
  if (clock) {
    context = await rig.browser.newContext({ viewport: { width: 460, height: 520 } });
    context.setDefaultTimeout(scaled(30000));
    await context.clock.install();
  }
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(String(e)));
  if (script) await page.addInitScript(script);
  await rig.openPill(page);
  await page.waitForFunction(() => document.querySelector("#addr-name").textContent !== "—");
  if (clock) await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  // Every mode the page passes through from here on.
  await page.evaluate(() => {
    const pill = document.querySelector("#pill");
    window.__modes = [];
    new MutationObserver(() => window.__modes.push(pill.dataset.mode)).observe(pill, { attributes: true, attributeFilter: ["data-mode"] });
  });
  return page;
}

// What some web views do when asked for the microphone: never answer, or
// answer once the test says so (with the fake microphone's stream, or a
// refusal).
const requestHangs = () => {
  navigator.mediaDevices.getUserMedia = () => new Promise(() => {});
};
const requestAnswersLater = () => {
  const real = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
  navigator.mediaDevices.getUserMedia = (asked) => new Promise((ok, fail) => {
    window.__answer = async (refuse) => {
      if (refuse) return fail(new DOMException("refused", "NotAllowedError"));
      window.__lateStream = await real(asked);
      ok(window.__lateStream);
    };
  });
};

// How the page's last wait for the microphone ended: "asking" while it
// waits, then "open", "refused", "absent" (no microphone in the device list)
// or "timeout" (the 8 s fallback).
const micRoad = (page) => page.evaluate(() => document.querySelector("#pill").dataset.mic ?? null);

test("the stop button stops whatever state the recording start is in", async () => {
  // Only the pages of this test listen to the hot key from here on.
  await win.pill.close();
  whisper({ text: "Позвони Анне завтра" });
  const stateOf = (page) => page.evaluate(() => [document.querySelector("#pill").dataset.mode, document.querySelector("#pill").dataset.activity]);
  const modesSeen = (page) => page.evaluate(() => window.__modes);
  // The stop pressed while the microphone opens: the user gave the start up
  // and nothing refused them, so the pill closes as Escape closes it, with
  // no line about the microphone.
  const stopWhileOpening = async (page) => {
    await press();
    await page.waitForSelector('#pill[data-activity="starting"]');
    const hidden = page.waitForRequest((r) => r.url().endsWith("/__ipc/pill_hide"), { timeout: scaled(5000) });
    await page.locator("#stop-btn").click();
    await hidden;
    assert.deepEqual(await stateOf(page), ["recording", "idle"]);
    assert.deepEqual(await partsShown(page), ["addr", "meter", "timer", "stop-btn", "cancel-btn"]);
  };
  const cases = [
    {
      name: "the microphone never answers: the stop closes the pill quietly",
      script: requestHangs,
      async run(page) {
        await stopWhileOpening(page);
        assert.ok(!(await modesSeen(page)).includes("done"), JSON.stringify(await modesSeen(page)));
      },
    },
    {
      name: "the microphone never answers and nobody stops it: the pill gives up after 8 s",
      script: requestHangs,
      clock: true,
      async run(page) {
        await press();
        // The wait's timer is set as the start begins; the clock stands
        // still until it is moved here.
        await page.waitForSelector('#pill[data-activity="starting"][data-mic="asking"]');
        await page.clock.runFor(7900);
        assert.deepEqual(await stateOf(page), ["recording", "starting"]);
        assert.equal(await micRoad(page), "asking");
        await page.clock.runFor(200);
        await page.waitForSelector('#pill[data-mic="timeout"]');
        await page.waitForFunction(() => document.querySelector("#result-text").textContent === "Нет доступа к микрофону");
        assert.deepEqual(await stateOf(page), ["done", "idle"]);
      },
    },
    {
      name: "the microphone answers after the stop: its stream is closed and nothing records",
      script: requestAnswersLater,
      async run(page) {
        await stopWhileOpening(page);
        await page.evaluate(() => window.__answer(false));
        await page.waitForFunction(() => window.__lateStream?.getTracks().every((t) => t.readyState === "ended"));
        assert.equal(await micRoad(page), "open");
        assert.deepEqual(await stateOf(page), ["recording", "idle"]);
        assert.ok(!(await modesSeen(page)).includes("done"), JSON.stringify(await modesSeen(page)));
      },
    },
    {
      name: "the microphone is refused after the stop: nothing shows",
      script: requestAnswersLater,
      async run(page) {
        await stopWhileOpening(page);
        await page.evaluate(() => window.__answer(true));
        await page.waitForSelector('#pill[data-mic="refused"]');
        await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
        assert.deepEqual(await stateOf(page), ["recording", "idle"]);
        assert.ok(!(await modesSeen(page)).includes("done"), JSON.stringify(await modesSeen(page)));
      },
    },
    {
      name: "the recorder takes the start but never records: the samples are read instead",
      script: () => {
        MediaRecorder.prototype.start = function () {};
      },
      async run(page) {
        await press();
        await page.waitForSelector('#pill[data-activity="recording"]');
        await page.waitForFunction(() => /^0:0[1-9]$/.test(document.querySelector("#timer-text").textContent));
        await page.locator("#stop-btn").click();
        await page.waitForSelector('#pill[data-mode="text"]');
        assert.equal(await page.locator("#text-body").innerText(), "Позвони Анне завтра");
      },
    },
    {
      name: "the recorder never hands its recording over: the pill says so",
      script: () => {
        MediaRecorder.prototype.stop = function () {};
      },
      async run(page) {
        await press();
        await page.waitForSelector('#pill[data-activity="recording"]');
        await page.locator("#stop-btn").click();
        await page.waitForFunction(() => document.querySelector("#result-text").textContent === "Не удалось остановить запись", null, { timeout: scaled(10000) });
        assert.deepEqual(await partsShown(page), ["result"]);
      },
    },
    {
      name: "the idle bar: the stop button closes the pill",
      script: null,
      async run(page) {
        const hidden = page.waitForRequest((r) => r.url().endsWith("/__ipc/pill_hide"), { timeout: scaled(5000) });
        await page.locator("#stop-btn").click();
        await hidden;
      },
    },
  ];
  // Every case runs; the failures are told together.
  const failed = [];
  for (const c of cases) {
    const page = await pillPage(win.context, c.script, c.clock);
    try {
      await c.run(page);
      assert.deepEqual(page.errors, []);
    } catch (e) {
      failed.push(`${c.name}: ${e.message.split("\n")[0]}`);
    } finally {
      await (c.clock ? page.context().close() : page.close());
    }
  }
  assert.deepEqual(failed, []);
});

test("without a microphone the pill says so within a second, with nothing else on the bar, even where the request would hang", async () => {
  // A browser with no sound device at all.
  const bare = new Rig("pill-no-mic");
  bare.writeData("agents.json", AGENTS);
  try {
    await bare.start({ browserArgs: ["--use-fake-ui-for-media-stream"] });
    const { context } = await bare.windows();
    // The bound below grows with the machine's load, up to the 8 s fallback
    // itself: which road ended the wait is what tells them apart. A refused
    // request and the device list race; a request that hangs leaves the
    // device list alone.
    const roads = [["the request refused", null, ["refused", "absent"]], ["the request never answered", requestHangs, ["absent"]]];
    for (const [name, script, road] of roads) {
      const page = await context.newPage();
      if (script) await page.addInitScript(script);
      await bare.openPill(page);
      await page.waitForFunction(() => document.querySelector("#addr-name").textContent === "Анна");
      const pressed = Date.now();
      assert.equal(await bare.pressHotkey(HOTKEY), true);
      await page.waitForFunction(() => document.querySelector("#result-text").textContent === "Нет доступа к микрофону", null, { timeout: scaled(5000) })
        .catch((e) => assert.fail(`${name}: ${e.message}`));
      assert.ok(road.includes(await micRoad(page)), `${name}: the wait ended by ${await micRoad(page)}`);
      assert.ok(Date.now() - pressed <= scaled(1000), `${name}: ${Date.now() - pressed} ms`);
      assert.deepEqual(await partsShown(page), ["result"], name);
      await bare.shot(page, name.replaceAll(" ", "-"));
      await page.close();
    }
  } finally {
    await bare.stop();
  }
});
