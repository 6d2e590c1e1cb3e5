// The pure rules of the agent screens, the chat header's tools and the
// viewers: the sanitiser of converted documents, the DOCX size checks, the
// PDF view's arithmetic, search, export, Telegram entries, the agent
// panel's facts, found agents, the dashboard, the activity feed and the
// files view's filters.
import "./setup.mjs";
import assert from "node:assert/strict";
import { test } from "node:test";
import { hasContent, linkTarget, sanitizeHtml } from "../../../frontend/src/ui/sanitize.js";
import {
  canvasRatio, currentPage, docView, docxRefusal, fitWidth, nextZoom, pagesInRange, pagesToFree, pdfScale, scrolledToEnd,
} from "../../../frontend/src/app/chat/doc-rules.js";
import { occurrences, searchCounter, searchMatches, stepMatch } from "../../../frontend/src/app/chat/search-rules.js";
import { exportLinks, exportPage, telegramMessages } from "../../../frontend/src/app/chat/export-rules.js";
import {
  activityBlock, activityText, alreadyAdded, apiFact, colorAt, connectorFact, dashboardAgents, foundToAgent, onlineCount,
  parseStamp, shortDateTime, typingOn, unsafeSshWord, voiceLabel,
} from "../../../frontend/src/app/agent-rules.js";
import { entryView, fileTime, filterChips } from "../../../frontend/src/app/files-rules.js";
import { markdownPlain } from "../../../frontend/src/ui/plain-text.js";
import { previewText } from "../../../frontend/src/app/agent-view.js";
import { parseDashboard } from "../../../frontend/src/app/cabinet-rules.js";
import { buildAgent } from "../../../frontend/src/app/connect-rules.js";
import { renderMarkdown } from "../../../frontend/src/app/chat/render.js";

test("the sanitiser keeps text and plain structure and nothing that reaches outside or runs", () => {
  const cases = [
    ["<p>a<script>alert(1)</script>b</p>", "<p>ab</p>"],
    ['<p>x<iframe src="https://evil.example/"></iframe>y</p>', "<p>xy</p>"],
    ["<style>p{}</style><svg><script>1</script></svg><math>2</math><template>t</template>z", "z"],
    ['<img src="http://evil.example/p.png" alt="x">', ""],
    ['<img src="data:image/svg+xml;base64,PHN2Zz4=">', ""],
    ['<img src="data:image/png;base64,iVBO" alt="a&quot;b" onerror="x">', '<img src="data:image/png;base64,iVBO" alt="a&quot;b" />'],
    ['<a href="javascript:alert(1)">j</a>', "<span>j</span>"],
    ['<a href="java&#x09;script:alert(1)">j</a>', "<span>j</span>"],
    ['<a href="  https://ex.com/a?b=1&amp;c=2 ">ok</a>', '<span class="doc-link" data-extlink data-url="https://ex.com/a?b=1&amp;c=2">ok</span>'],
    ['<a href=https://ex.com>bare</a>', '<span class="doc-link" data-extlink data-url="https://ex.com">bare</span>'],
    ['<p style="x" class="y" onclick="z">t</p>', "<p>t</p>"],
    ['<td colspan="3" rowspan="1001">c</td><th colspan="1">h</th><td rowspan=" 2 ">d</td>', '<td colspan="3">c</td><th>h</th><td rowspan="2">d</td>'],
    ["1 < 2 and 3 > 2 <!-- hidden -->", "1 &lt; 2 and 3 > 2 "],
    ["<br></br><hr>", "<br /><hr />"],
    ["<div><font>kept text</font></div>", "kept text"],
    ['<p title="a>b">q</p>', "<p>q</p>"],
    ["<p>unclosed <b", "<p>unclosed "],
    ["<!DOCTYPE html><?xml x?><p>d</p>", "<p>d</p>"],
    ["<textarea><p>gone</p></textarea>after", "after"],
    ["<SCRIPT>x</SCRIPT >ok", "ok"],
  ];
  for (const [input, out] of cases) assert.equal(sanitizeHtml(input), out, input);
  assert.equal(linkTarget("http://x"), "http://x");
  assert.equal(linkTarget("file:///etc/passwd"), null);
  assert.equal(linkTarget("&#106;avascript:alert(1)"), null);
  assert.equal(hasContent("<p>&nbsp;\u00a0</p>"), false);
  assert.equal(hasContent('<img src="data:image/png;base64,AA" />'), true);
  assert.equal(hasContent("<p>т</p>"), true);
});

// A ZIP with one entry of `size` bytes announced in its directory.
function zipClaiming(sizes, { pad = 0 } = {}) {
  const parts = [];
  const dir = [];
  let offset = 0;
  sizes.forEach((size, i) => {
    const name = Buffer.from(`f${i}`);
    const local = Buffer.alloc(30 + name.length);
    local.writeUInt32LE(0x04034b50, 0);
    name.copy(local, 30);
    local.writeUInt16LE(name.length, 26);
    parts.push(local);
    const c = Buffer.alloc(46 + name.length);
    c.writeUInt32LE(0x02014b50, 0);
    c.writeUInt32LE(size, 24);
    c.writeUInt16LE(name.length, 28);
    c.writeUInt32LE(offset, 42);
    name.copy(c, 46);
    dir.push(c);
    offset += local.length;
  });
  const body = Buffer.concat([...parts, Buffer.alloc(pad)]);
  const cd = Buffer.concat(dir);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(sizes.length, 8);
  end.writeUInt16LE(sizes.length, 10);
  end.writeUInt32LE(cd.length, 12);
  end.writeUInt32LE(body.length, 16);
  return new Uint8Array(Buffer.concat([body, cd, end]));
}

test("a DOCX is refused for its own size or the size its directory announces", () => {
  const MIB = 1024 * 1024;
  assert.equal(docxRefusal(zipClaiming([10, 20])), null);
  assert.equal(docxRefusal(zipClaiming([100 * MIB, 100 * MIB])), null, "exactly 200 MiB");
  assert.equal(docxRefusal(zipClaiming([100 * MIB, 100 * MIB + 1])), "документ слишком большой для предпросмотра");
  assert.equal(docxRefusal(zipClaiming([0xffffffff])), "документ слишком большой для предпросмотра", "ZIP64 sizes");
  assert.equal(docxRefusal(new Uint8Array(31 * MIB)), "файл слишком большой для предпросмотра");
  assert.equal(docxRefusal(new Uint8Array(100)), null, "not a ZIP: the converter says so");
});

test("which view a file gets", () => {
  const cases = [
    [{ name: "a.pdf" }, "pdf"],
    [{ name: "x", mime: "application/pdf" }, "pdf"],
    [{ name: "r.docx" }, "docx"],
    [{ name: "r", mime: "application/vnd.openxmlformats-officedocument.wordprocessingml.document" }, "docx"],
    [{ name: "r.doc" }, "none"],
    [{ name: "r.pages" }, "none"],
    [{ name: "p.png" }, "image"],
    [{ name: "v.webm" }, "video"],
    [{ name: "s.ogg" }, "audio"],
    [{ name: "t.csv" }, "text"],
    [{ name: "c.py" }, "text"],
    [{ name: "z.zip" }, "none"],
  ];
  for (const [a, view] of cases) assert.equal(docView(a), view, JSON.stringify(a));
});

test("the PDF view's scale, zoom steps, pages in range and canvases freed", () => {
  assert.equal(fitWidth(0, 595), 1);
  assert.equal(fitWidth(627, 595), 1);
  assert.equal(fitWidth(10000, 100), 4);
  assert.equal(pdfScale(0.2, 1), 0.25);
  assert.deepEqual([nextZoom(1, 1), nextZoom(1, -1), nextZoom(4, 1), nextZoom(0.25, -1), nextZoom(1.1, 1)], [1.25, 0.75, 4, 0.25, 1.25]);
  assert.equal(canvasRatio(1000, 1000, 2), 2);
  assert.ok(Math.abs(1000 * canvasRatio(1000, 1000, 4) * 1000 * canvasRatio(1000, 1000, 4) - 6e6) < 1);
  const tops = Array.from({ length: 300 }, (_, i) => i * 1000);
  assert.deepEqual(pagesInRange(tops, 990, 5000, 800), [5, 6, 7]);
  assert.equal(currentPage(tops, 4965), 6);
  assert.equal(currentPage(tops, 4959), 5);
  // A short file in a tall area: at the end the last page is the current one
  // though its top never reaches the area's top.
  const three = [16, 870, 1724];
  assert.equal(currentPage(three, 0, scrolledToEnd(0, 900, 2600)), 1);
  assert.equal(currentPage(three, 1000, scrolledToEnd(1000, 900, 2600)), 2);
  assert.equal(currentPage(three, 1700, scrolledToEnd(1700, 900, 2600)), 3);
  assert.equal(currentPage(three, 1699.5, scrolledToEnd(1699.5, 900, 2600)), 3);
  // Everything in sight: no scrolling, the first page.
  assert.equal(currentPage([16, 870], 0, scrolledToEnd(0, 2000, 1740)), 1);
  assert.deepEqual(pagesToFree([1, 2, 3, 4, 5, 6], 3, 3), []);
  assert.deepEqual(pagesToFree([1, 2, 3, 4, 5, 6, 7, 8], 4, 3), [8, 7]);
  assert.deepEqual(pagesToFree([2, 3, 4, 5, 6, 7, 8], 5, 3), [8]);
  assert.deepEqual(pagesToFree([1, 2, 3, 4, 5, 6, 7, 8], 4, 8), []);
});

test("search: matches, the counter and stepping with wrap", () => {
  const list = [{ text: "Привет, Мир" }, { text: "нет" }, { text: "мир и МИР" }, {}];
  assert.deepEqual(searchMatches(list, "  мир "), [0, 2]);
  assert.deepEqual(searchMatches(list, "   "), []);
  assert.equal(searchCounter("", [], -1, "нет"), "0/0");
  assert.equal(searchCounter("zzz", [], -1, "нет"), "нет");
  assert.equal(searchCounter("мир", [0, 2], 1, "нет"), "2/2");
  assert.deepEqual([stepMatch(1, 2, 1), stepMatch(0, 2, -1), stepMatch(0, 0, 1)], [0, 1, -1]);
  assert.deepEqual(occurrences("мир и МИР", "мир"), [[0, 3], [6, 9]]);
});

test("the export page escapes every text and turns the chat's links into real ones", () => {
  const t = (k, p) => ({ "chat.you": "Вы", "export.page.title": `${p?.name} — диалог`, "export.page.sub": `экспорт · ${p?.date}` })[k] ?? k;
  const page = exportPage({
    name: "Ева <x>", role: "Юрист", lang: "ru", date: "1 мая", t,
    messages: [
      { role: "user", text: "<script>alert(1)</script> см. https://ex.com/a?b=1", ts: "10:00", attachments: [{ name: "акт<1>.pdf" }] },
      { role: "agent", text: "**готово**", ts: "10:01" },
    ],
  });
  assert.ok(page.startsWith('<!doctype html>\n<html lang="ru">'));
  assert.ok(page.includes("<title>Ева &lt;x&gt; — диалог</title>"));
  assert.ok(page.includes("<h1>Ева &lt;x&gt; — Юрист</h1>"));
  assert.ok(!page.includes("<script>"));
  assert.ok(page.includes('<a href="https://ex.com/a?b=1" target="_blank" rel="noopener noreferrer">'));
  assert.ok(page.includes("📎 акт&lt;1&gt;.pdf"));
  assert.ok(page.includes("Вы · 10:00") && page.includes("Ева &lt;x&gt; · 10:01"));
  assert.ok(page.includes("@media print"));
  assert.equal(exportLinks(renderMarkdown("x").text), renderMarkdown("x").text);
});

test("Telegram entries become the chat's messages", () => {
  const got = telegramMessages([
    { role: "assistant", text: "Ответ", ts: "2024-05-01T10:05:00" },
    { role: "user", text: "Вопрос", ts: "не время" },
    { role: "system", text: 7 },
    null,
  ]);
  assert.deepEqual(got, [
    { role: "agent", text: "Ответ", ts: "10:05", attachments: [] },
    { role: "user", text: "Вопрос", ts: "", attachments: [] },
    { role: "user", text: "7", ts: "", attachments: [] },
  ]);
  assert.deepEqual(telegramMessages(undefined), []);
});

test("the agent panel's facts: connector, the own model API and its faults, voices", () => {
  assert.equal(connectorFact({ connector: { kind: "local", configDir: "/h/.claude-eva" } }), "Local · /h/.claude-eva");
  assert.equal(connectorFact({ connector: { kind: "ssh", host: "mac.local" } }), "SSH · mac.local");
  assert.equal(connectorFact({ connector: { kind: "mock" } }), null);
  const cases = [
    [{}, null],
    [{ apiBaseUrl: "https://user:pw@api.example.com:8443/v1///", apiKeyFile: "/k" }, { host: "api.example.com", keyFile: "/k", baseUrl: "https://user:pw@api.example.com:8443/v1" }],
    // The settings are named by their words, never by the fields of agents.json.
    [{ apiBaseUrl: " https://a.b ", apiKeyFile: "" }, { problem: "Задан адрес API (https://a.b), но не задан путь к файлу с ключом — добавьте apiKeyFile" }],
    [{ apiKeyFile: "/k" }, { problem: "Задан файл с ключом, но не задан адрес API — добавьте apiBaseUrl" }],
    [{ apiBaseUrl: "ftp://a", apiKeyFile: "/k" }, { problem: "Адрес API должен начинаться с http:// или https://, а задан «ftp://a»" }],
    [{ apiBaseUrl: "https://", apiKeyFile: "/k" }, { problem: "В адресе API нет имени хоста: «https://»" }],
  ];
  for (const [agent, fact] of cases) assert.deepEqual(apiFact(agent), fact, JSON.stringify(agent));
  assert.equal(apiFact({ apiKeyFile: "/k" }, "en").problem, "The key file is set but the API address is not — add apiBaseUrl");
  assert.equal(apiFact({ apiBaseUrl: "https://a.b" }, "en").problem, "The API address (https://a.b) is set but the key file is not — add apiKeyFile");
  assert.equal(connectorFact({ connector: { kind: "http", url: "https://x.example/a" } }, "en"), "HTTP · https://x.example/a");
  assert.equal(voiceLabel("ru_RU-irina-medium"), "Irina · жен.");
  assert.equal(voiceLabel("ru_RU-dmitri-medium"), "Dmitri · муж.");
  assert.equal(voiceLabel("custom", "f", "m"), "Custom · m");
});

test("an SSH host or user that reads as an option or several words is refused everywhere", () => {
  for (const bad of ["-oProxyCommand=sh", "root@-oX", "-l@host", "my host", "a\tb", "us er@h"]) assert.ok(unsafeSshWord(bad), bad);
  for (const good of ["", "203.0.113.10", "root@mac.local", "[::1]", "host-1"]) assert.equal(unsafeSshWord(good), null, good);
  const base = { name: "Ева", ssh: { host: "-oProxyCommand=touch /tmp/x" } };
  assert.deepEqual(buildAgent("ssh", base), { error: "connect.need.host", field: "f-ssh-host" });
  assert.deepEqual(buildAgent("ssh", { name: "Ева", ssh: { host: "h", user: "-x" } }), { error: "connect.need.host", field: "f-ssh-user" });
  assert.equal(buildAgent("ssh", { name: "Ева", ssh: { host: "h", user: "root" } }).agent.connector.user, "root");
});

test("found agents: already added by id or name, and the records each path builds", () => {
  const agents = [{ id: "work", name: "Работа" }, { id: "x1", name: "eva" }];
  assert.equal(alreadyAdded({ name: "work" }, agents), true);
  assert.equal(alreadyAdded({ name: "eva" }, agents), true);
  assert.equal(alreadyAdded({ name: "Работа2" }, agents), false);
  const found = { name: "ева", running: false, role: "", model: "", suggestedConnector: { kind: "local", configDir: "/h/.claude-ева" } };
  assert.deepEqual(foundToAgent(found, 9, { roleFallback: "Агент" }), {
    id: "ева", name: "ева", role: "Агент", model: "sonnet", status: "offline", avatarInitial: "Е", color: "#10b981",
    connector: { kind: "local", configDir: "/h/.claude-ева" }, unread: 0,
  });
  assert.equal(foundToAgent(found, 0, { roleFallback: "Claude-агент", onlineAlways: true }).status, "online");
  assert.equal(foundToAgent({ name: "" }, 0, { roleFallback: "r" }).avatarInitial, "?");
  assert.equal(colorAt(8), "#6d5ef8");
  assert.equal(shortDateTime("вчера"), "вчера");
  assert.match(shortDateTime("2024-05-01T10:05:00"), /^01\.05\.2024, 10:05$|^01\.05, 10:05$/);
});

test("stored time stamps read as the same moment in every form, and are shown for people", () => {
  // [stamp, the moment in ms since 1970 (null: no stamp)]
  const local = (y, mo, d, h, mi, s = 0) => new Date(y, mo - 1, d, h, mi, s).getTime();
  const cases = [
    ["2026-12-11T21:43:05+0300", Date.UTC(2026, 11, 11, 18, 43, 5)],
    ["2026-12-11T21:43:05+03:00", Date.UTC(2026, 11, 11, 18, 43, 5)],
    ["2026-12-11T18:43:05.250Z", Date.UTC(2026, 11, 11, 18, 43, 5, 250)],
    ["2026-12-11T21:43:05-0130", Date.UTC(2026, 11, 11, 23, 13, 5)],
    ["2025-03-05 10:00", local(2025, 3, 5, 10, 0)],
    ["2025-03-05T10:00:07", local(2025, 3, 5, 10, 0, 7)],
    ["10:00", null],
    ["вчера", null],
    ["", null],
  ];
  for (const [text, at] of cases) assert.equal(parseStamp(text)?.getTime() ?? null, at, text);
  // What the dashboard and the activity feed show: never the stamp itself.
  for (const text of ["2026-12-11T21:43:05+0300", "2025-03-05T10:00:00.000Z", "2025-03-05 10:00"]) {
    const shown = shortDateTime(text, "ru");
    assert.match(shown, /^\d{2}\.\d{2}(\.\d{4})?, \d{2}:\d{2}$/, text);
    assert.ok(!shown.includes("T") && !shown.includes("+"), text);
  }
});

test("the dashboard shows real agents, else the demo ones, and counts who is online", () => {
  const demo = { id: "d", connector: { kind: "mock" }, status: "online" };
  const real = { id: "r", connector: { kind: "local" }, status: "offline" };
  assert.deepEqual(dashboardAgents([demo]), [demo]);
  assert.deepEqual(dashboardAgents([demo, real]), [real]);
  const agents = [{ id: "a", status: "online" }, { id: "b", status: "online" }, { id: "c" }, { id: "d" }];
  const statuses = { b: { status: "stopped" }, c: { status: "sleeping" }, d: { status: "error" } };
  assert.equal(onlineCount(agents, statuses), 2);
  assert.equal(typingOn({ status: "busy" }, undefined), true);
  assert.equal(typingOn({ status: "busy" }, { status: "stopped" }), false);
  assert.equal(typingOn({}, { status: "starting" }), true);
});

test("the activity feed: 8 newest first, texts folded and cut, files named", () => {
  const history = Array.from({ length: 30 }, (_, i) => ({ role: i % 2 ? "agent" : "user", text: `m${i}` }));
  const b = activityBlock(history);
  assert.equal(b.count, 30);
  assert.deepEqual(b.recent.map((m) => m.text), ["m29", "m28", "m27", "m26", "m25", "m24", "m23", "m22"]);
  assert.equal(activityText({ text: "  a \n\n b  " }), "a b");
  assert.equal(activityText({ text: "", attachments: [{ name: "f.pdf" }] }), "📎 f.pdf");
  assert.equal(activityText({ text: "x".repeat(200) }).length, 120);
  assert.equal(activityText({ text: "Итого **два** файла:\n```js\nrun()\n```" }), "Итого два файла: run()");
});

// One reading of the chat's light markdown for every preview: what a mark
// stands for stays, the mark goes.
test("previews show a message's markdown as plain text", () => {
  const cases = [
    ["**два**", "два"],
    ["__два__ и _три_ и *четыре*", "два и три и четыре"],
    ["имя_файла_тут и snake_case", "имя_файла_тут и snake_case"],
    ["~~старое~~ новое", "старое новое"],
    ["см. `npm test`", "см. npm test"],
    ["[документация](https://example.com/docs) тут", "документация тут"],
    ["# План\n- один\n* два\n1. три", "План\nодин\nдва\n1. три"],
    ["> цитата", "цитата"],
    ["```\nconst a = 1;\n```", "const a = 1;"],
    ["```python\nprint(1)\n```\nготово", "print(1)\nготово"],
    ["| Имя | Роль |\n|---|:--:|\n| Ева | **помощник** |", "Имя · Роль\nЕва · помощник"],
    ["2 * 3 = 6", "2 * 3 = 6"],
    ["", ""],
    [null, ""],
  ];
  for (const [text, plain] of cases) assert.equal(markdownPlain(text), plain, JSON.stringify(text));
  assert.equal(previewText({ role: "user", text: "**срочно**: `make test`" }), "Вы: срочно: make test");
  assert.equal(parseDashboard({ agents: [{ id: "a", lastPreview: "```\nls\n```" }] }).agents[0].lastPreview, "ls");
});

test("the files view's chips: all always, the others when they have files, falling back to all", () => {
  const files = [{ name: "a.png" }, { name: "b.jpg" }].map((f) => entryView({ ...f, path: `/f/${f.name}`, sizeBytes: 1 }));
  const { chips, active } = filterChips(files, "doc");
  assert.deepEqual(chips.map((c) => [c.key, c.count]), [["all", 2], ["image", 2]]);
  assert.equal(active, "all");
  const more = [...files, ...["c.pdf", "d.txt", "e.docx", "f.zip", "g.bin", "h.mp3", "i.py", "j.csv"].map((name) => entryView({ name, path: `/f/${name}` }))];
  assert.deepEqual(filterChips(more, "media").chips.map((c) => [c.key, c.count]),
    [["all", 10], ["image", 2], ["doc", 3], ["sheet", 1], ["code", 1], ["media", 1], ["archive", 2]]);
  assert.match(fileTime(1714557900), /^\d\d\.\d\d \d\d:\d\d$/);
  assert.equal(fileTime(0), "");
});
