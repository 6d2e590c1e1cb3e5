// From an empty start to a conversation: the connect dialog adds an agent on
// this computer (run by the fake claude) that then answers in its chat; the
// built-in demo agent answers too; and an agent connected over HTTP while
// another is open is the one the window shows and writes to.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Rig, testBinDir } from "./rig.mjs";

const rig = new Rig("connect");
const binDir = testBinDir;
const configDir = join(rig.home, "claude-eva");
let page;

const text = (t) => JSON.stringify({ type: "assistant", message: { content: [{ type: "text", text: t }] } });

before(async () => {
  mkdirSync(configDir, { recursive: true });
  writeFileSync(join(configDir, "scenario.json"), JSON.stringify({
    steps: [{ line: text("Здравствуйте, ") }, { sleep_ms: 300 }, { line: text("я Ева.") },
      { line: JSON.stringify({ type: "result", is_error: false, session_id: "S1", result: "" }) }],
    exit_code: 0,
  }));
  process.env.PATH = `${binDir}:${process.env.PATH}`;
  await rig.start();
  page = await rig.page();
  await rig.open(page);
});

after(() => rig.stop());

test("an agent connected by hand answers in its chat", async () => {
  await page.waitForSelector("#welcome:not(.hidden)");
  await page.locator("#onb-connect").click();
  await page.waitForSelector("#connect-modal:not(.hidden)");
  assert.equal(await page.locator("#connect-segments [data-kind].active").getAttribute("data-kind"), "local");

  // The checks in their order, each on its field.
  await page.locator("#connect-submit").click();
  const statusText = () => page.locator("#connect-status span:last-child").innerText();
  assert.equal(await statusText(), "Укажите имя агента — так его будет видно в списке.");
  assert.ok(await page.locator("#f-name.field-error").count());
  await page.locator("#f-name").fill("Ева Петрова");
  await page.locator("#connect-check").click();
  assert.match(await statusText(), /Укажите папку CLAUDE_CONFIG_DIR агента/);
  assert.equal(await page.evaluate(() => document.activeElement.id), "f-local-configDir");
  await page.locator("#connect-segments [data-kind=http]").click();
  await page.locator("#f-http-url").fill("ftp://example.com");
  await page.locator("#connect-check").click();
  assert.match(await statusText(), /Укажите корректный URL агента/);
  await page.locator("#connect-segments [data-kind=local]").click();
  await page.locator("#f-local-configDir").fill(configDir);
  await page.locator("#connect-check").click();
  // The folder is looked at on the native side: the verdict comes with its answer.
  await page.waitForSelector("#connect-status.ok:not(.hidden)");
  assert.match(await statusText(), new RegExp(`Конфигурация валидна — Local · ${configDir}\\. Нажмите «Подключить»\\.`));
  assert.equal(rig.readJson("agents.json"), null, "checking adds nothing");
  await rig.shot(page, "dialog-valid");

  await page.locator("#connect-submit").click();
  await page.waitForSelector("#connect-modal.hidden", { state: "attached" });
  assert.equal(await page.locator("#toast-inner").innerText(), "Агент «Ева Петрова» подключён");
  const stored = rig.readJson("agents.json");
  assert.equal(stored.length, 1);
  assert.match(stored[0].id, /^ева-петрова-[0-9a-z]{4}$/);
  assert.deepEqual(stored[0].connector, { kind: "local", configDir });
  await page.waitForSelector(`.agent-row.selected[data-agent="${stored[0].id}"]`);

  await page.locator("#composer").fill("Привет");
  await page.locator("#composer").press("Enter");
  await page.waitForFunction(() => [...document.querySelectorAll("#messages .msg-row.agent:not(.streaming) .bubble")]
    .some((b) => b.innerText.includes("Здравствуйте, я Ева.")));
  await rig.shot(page, "first-answer");
  assert.deepEqual(page.errors, []);
});

test("the demo agent answers", async () => {
  const list = await rig.invoke("add_agent", { agent: { id: "demo", name: "Демо", role: "Агент", model: "sonnet", status: "online",
    avatarInitial: "Д", color: "#6d5ef8", connector: { kind: "mock" } } });
  assert.equal(list.length, 2);
  await page.reload();
  await page.waitForSelector("#agent-list .agent-row");
  await page.locator('.agent-row[data-agent="demo"]').click();
  await page.waitForSelector('.agent-row.selected[data-agent="demo"]');
  await page.locator("#composer").fill("Как дела?");
  await page.locator("#composer").press("Enter");
  await page.waitForFunction(() => [...document.querySelectorAll("#messages .msg-row.agent:not(.streaming) .bubble")]
    .some((b) => b.innerText.includes("Демо-ответ: получил \"Как дела?\"")));
  await rig.shot(page, "demo-answer");
  assert.deepEqual(page.errors, []);
});

// What a scan found, or a folder a script creates later: the check advises,
// in the dialog's own words, and connecting stores the agent all the same.
test("an agent whose folder is not there yet is advised on and still connected", async () => {
  await page.locator("#connect-agent-btn").click();
  await page.waitForSelector("#connect-modal:not(.hidden)");
  await page.locator("#connect-segments [data-kind=local]").click();
  await page.locator("#f-name").fill("Ира");
  const later = join(rig.home, ".claude-ira");
  await page.locator("#f-local-configDir").fill("~/.claude-ira");
  await page.locator("#connect-check").click();
  await page.waitForSelector("#connect-status.bad:not(.hidden)");
  const advice = await page.locator("#connect-status span:last-child").innerText();
  // It says how the folder comes to be (the sign-in for it, as a command to
  // paste) and what fails until then.
  assert.equal(advice, "Папка агента не найдена: ~/.claude-ira. Проверьте путь. Если он верный, папка появится, когда вы войдёте в Claude CLI "
    + "для этого агента: выполните в терминале CLAUDE_CONFIG_DIR=~/.claude-ira claude. До входа сообщения агенту не дойдут "
    + "(ошибка «Каталог конфигурации агента не найден»). Подключить агента можно и сейчас.");
  await rig.shot(page, "folder-not-there-yet");
  assert.doesNotMatch(advice, /Найти агентов/, "the dialog has no such button");
  await page.locator("#connect-submit").click();
  await page.waitForSelector("#connect-modal.hidden", { state: "attached" });
  const stored = rig.readJson("agents.json").find((a) => a.name === "Ира");
  assert.ok(stored, "the agent is stored");
  assert.deepEqual(stored.connector, { kind: "local", configDir: later });
  await page.waitForSelector(`.agent-row.selected[data-agent="${stored.id}"]`);
  // Opened on it: the next test starts from another agent.
  await page.locator('.agent-row[data-agent="demo"]').click();
  await page.waitForSelector('.agent-row.selected[data-agent="demo"]');
  assert.deepEqual(page.errors, []);
});

test("an agent connected over HTTP opens at once, and the next message goes to it", async () => {
  // An agent server stand-in: a streamed turn that answers at once.
  const seen = [];
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      seen.push({ path: req.url, body });
      if (req.method === "POST" && req.url === "/eva/stream") {
        res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
        res.write('event: saved\ndata: {"userMsgTs":"1765620000001"}\n\n');
        res.write('event: delta\ndata: {"text":"Принято сервером."}\n\n');
        res.end('event: done\ndata: {"reply":"Принято сервером.","msgTs":"1765620000002"}\n\n');
      } else {
        res.writeHead(404, { "Content-Type": "application/json" });
        res.end("{}");
      }
    });
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  try {
    // Another agent is open.
    await page.waitForSelector('.agent-row.selected[data-agent="demo"]');
    await page.locator("#connect-agent-btn").click();
    await page.waitForSelector("#connect-modal:not(.hidden)");
    await page.locator("#f-name").fill("Сервер Ева");
    await page.locator("#connect-segments [data-kind=http]").click();
    await page.locator("#f-http-url").fill(`http://127.0.0.1:${server.address().port}/eva`);
    await page.locator("#connect-submit").click();
    await page.waitForSelector("#connect-modal.hidden", { state: "attached" });
    const id = rig.readJson("agents.json").find((a) => a.name === "Сервер Ева").id;
    await page.waitForSelector(`.agent-row.selected[data-agent="${id}"]`);
    // The window settles on it: the sidebar's preferences are read after
    // the dialog closed, and the first agent of the list must not win then.
    await page.waitForFunction(() => !document.querySelector("#chat-title")?.innerText.includes("Демо") && document.querySelector("#chat-title")?.innerText.includes("Сервер Ева"));
    await page.waitForTimeout(1000);
    assert.equal(await page.locator(".agent-row.selected").getAttribute("data-agent"), id);
    assert.match(await page.locator("#chat-title").innerText(), /Сервер Ева/);
    assert.match(await page.locator("#composer").getAttribute("placeholder"), /Сервер Ева/);

    await page.locator("#composer").fill("Только для сервера");
    await page.locator("#composer").press("Enter");
    await page.waitForFunction(() => [...document.querySelectorAll("#messages .msg-row.agent .bubble")].some((b) => b.innerText.includes("Принято сервером.")));
    const sent = seen.filter((r) => r.path === "/eva/stream").map((r) => JSON.parse(r.body).message);
    assert.deepEqual(sent, ["Только для сервера"]);
    assert.deepEqual(page.errors, []);
  } finally {
    await new Promise((ok) => server.close(ok));
  }
});
