import "./setup.mjs";
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  dayLabel, datePart, messageIds, messageRow, noticeText, renderMarkdown, rowsHtml, timePart, newMid,
} from "../../../frontend/src/app/chat/render.js";

const md = (t) => String(renderMarkdown(t));
const opts = { agentName: "Анна", actions: { copyTitle: "Копировать", deleteTitle: "Удалить", canDelete: true } };

test("day labels and time parts", () => {
  const now = new Date(2026, 11, 13, 12, 0);
  assert.equal(dayLabel("2026-12-13", now), "Сегодня");
  assert.equal(dayLabel("2026-12-12", now), "Вчера");
  assert.equal(dayLabel("2026-12-01", now), "1 декабря");
  assert.equal(dayLabel("", now), "Ранее");
  // In English the same days in English.
  assert.deepEqual(["2026-12-13", "2026-12-12", "2026-12-01", ""].map((d) => dayLabel(d, now, "en")), ["Today", "Yesterday", "December 1", "Earlier"]);
  assert.equal(datePart("2026-12-01 09:05"), "2026-12-01");
  assert.equal(datePart("09:05"), "");
  assert.equal(timePart("2026-12-01 09:05"), "09:05");
  assert.equal(timePart("9:05"), "9:05");
});

test("message identities: mid, bridge time, else content with a repeat count", () => {
  const ids = messageIds([
    { role: "user", text: "a", ts: "t", mid: "m1" },
    { role: "agent", text: "a", ts: "t", rawTs: "r1" },
    { role: "user", text: "x", ts: "t" },
    { role: "user", text: "x", ts: "t" },
  ]);
  assert.deepEqual(ids, ["mid:m1", 'bridge:["agent","r1"]', 'content:["user","t","x",0]', 'content:["user","t","x",1]']);
});

test("light markdown", () => {
  const cases = [
    ["**жирный**", "<div class=\"md\"><b>жирный</b></div>"],
    ["a <script>x</script>", "<div class=\"md\">a &lt;script&gt;x&lt;/script&gt;</div>"],
    ["```js\nlet a = 1 < 2;\n```", '<div class="code-block"><div class="code-lang">js</div><pre><code>let a = 1 &lt; 2;</code></pre></div>'],
    ["```\nplain\n```", '<div class="code-block"><div class="code-lang">code</div><pre><code>plain</code></pre></div>'],
    ["see example.com/docs now", '<div class="md">see <a href="#" class="ext-link" data-extlink data-url="https://example.com/docs">example.com/docs</a> now</div>'],
    ["`**no**`", "<div class=\"md\"><code>**no**</code></div>"],
    ["", "<p></p>"],
    ["- one\n- two", "<div class=\"md\"><ul><li>one</li><li>two</li></ul></div>"],
    ["> quoted", "<div class=\"md\"><blockquote>quoted</blockquote></div>"],
    ["line1\nline2", "<div class=\"md\">line1<br>line2</div>"],
    // Separator cells of one dash, with alignment colons, still start a table.
    ["| a | b |\n|-|:-:|\n| 1 | 2 |\nпосле", '<div class="md"><table class="md-table"><tr><th>a</th><th>b</th></tr><tr><td>1</td><td>2</td></tr></table>после</div>'],
    ["# H1\n## H2\n#### H4", '<div class="md"><div class="md-h1">H1</div><div class="md-h2">H2</div><div class="md-h3">H4</div></div>'],
    ["~~нет~~ __да__ snake_case_name", "<div class=\"md\"><s>нет</s> <b>да</b> snake_case_name</div>"],
    ["имя_файла_тут мой__файл__тут (_курсив_)", "<div class=\"md\">имя_файла_тут мой__файл__тут (<i>курсив</i>)</div>"],
    // Links stop before the punctuation that ends the sentence around them.
    ["см. mail.ru/path, https://a.io/x.", '<div class="md">см. <a href="#" class="ext-link" data-extlink data-url="https://mail.ru/path">mail.ru/path</a>, <a href="#" class="ext-link" data-extlink data-url="https://a.io/x">https://a.io/x</a>.</div>'],
    ["(http://b.ru) [сайт](https://c.com/p)", '<div class="md">(<a href="#" class="ext-link" data-extlink data-url="http://b.ru">http://b.ru</a>) <a href="#" class="ext-link" data-extlink data-url="https://c.com/p">сайт</a></div>'],
    ["&gt; not a quote", "<div class=\"md\">&amp;gt; not a quote</div>"],
  ];
  for (const [text, want] of cases) assert.equal(md(text), want, text);
  // A link text cannot carry markup out of its attribute.
  assert.ok(!md('[x](https://a.io/"onmouseover=alert(1))').includes('"onmouseover'));
});

test("notices lose their leading mark", () => {
  assert.equal(noticeText("⏳ Сообщение в очереди"), "Сообщение в очереди");
  assert.equal(noticeText("⚠️"), "⚠️");
});

test("rows: escaped text, day separators, and delete only where the stored index is known", () => {
  const now = new Date(2026, 11, 13, 12, 0);
  const list = [
    { role: "user", text: "<b>привет</b>", ts: "2026-12-12 10:00", histIndex: 0 },
    { role: "agent", text: "ответ", ts: "2026-12-13 09:15", histIndex: 1 },
    { role: "user", text: "ещё", ts: "12:01", local: true },
  ];
  const out = String(rowsHtml(list, 0, opts, now));
  assert.equal((out.match(/class="day-sep"/g) ?? []).length, 2);
  assert.ok(out.includes("<span>Вчера</span>") && out.includes("<span>Сегодня</span>"));
  assert.ok(out.includes("&lt;b&gt;привет&lt;/b&gt;"));
  assert.ok(!out.includes("<b>привет"));
  assert.equal((out.match(/data-act="delete"/g) ?? []).length, 2);
  assert.ok(out.includes('data-hist-idx="1"'));
  const agentRow = String(messageRow({ role: "agent", text: "x", ts: "2026-12-13 09:15", histIndex: 1 }, { ...opts, index: 1, id: "a" }));
  assert.ok(agentRow.includes("Анна") && agentRow.includes("09:15"));
  const err = String(messageRow({ role: "agent", kind: "error", text: "сбой" }, { ...opts, index: 0, id: "e" }));
  assert.ok(err.includes("notice-error") && err.includes(">error<"));
});

test("client message ids", () => {
  assert.match(newMid(1700000000000, () => 0.5), /^[0-9a-z]+iiiiii$/);
});

test("command menu matches and reply quotes", async () => {
  const { slashMatches, replyQuote, withQuote } = await import("../../../frontend/src/app/chat/composer-rules.js");
  assert.deepEqual(slashMatches("/п", "ru").map((c) => c.name), ["/план", "/перевод"]);
  assert.deepEqual(slashMatches("/ОТ", "ru").map((c) => c.name), ["/отчёт"]);
  assert.equal(slashMatches("/", "en").length, 6);
  assert.deepEqual(slashMatches("/plan x", "en"), []);
  assert.deepEqual(slashMatches("plan", "en"), []);
  assert.equal(replyQuote("a\n\n  b ".repeat(100)).length, 160);
  assert.equal(replyQuote(" a \n b "), "a b");
  // An emoji at the cut counts as one character and is never split in half.
  assert.equal(replyQuote("я".repeat(159) + "🔥🔥"), "я".repeat(159) + "🔥");
  assert.equal(withQuote("цитата", "текст"), "> цитата\n\nтекст");
  assert.equal(withQuote(null, "текст"), "текст");
});

test("stop words, the emoji set and insertion at the selection", async () => {
  const { EMOJI, insertAt, isStopWord } = await import("../../../frontend/src/app/chat/composer-rules.js");
  for (const t of ["стоп", " Стоп! ", "хватит.", "ОТМЕНА"]) assert.equal(isStopWord(t), true, t);
  for (const t of ["стоп стоп", "стоп!!", "stop", ""]) assert.equal(isStopWord(t), false, t);
  assert.equal(EMOJI.length, 32);
  assert.deepEqual(insertAt("ab|cd", 2, 3, "🔥"), { value: "ab🔥cd", caret: 4 });
});

test("progress bubble labels and elapsed time", async () => {
  const { elapsedText, progressLabel } = await import("../../../frontend/src/app/chat/composer-rules.js");
  const cases = [
    [{ elapsedMs: 0 }, "gen.thinking.named"],
    [{ elapsedMs: 3100 }, "gen.think.analyze"],
    [{ elapsedMs: 6100 }, "gen.think.solve"],
    [{ elapsedMs: 60000 }, "gen.think.almost"],
    [{ status: "tool", elapsedMs: 0 }, "gen.tool"],
    [{ status: "writing", elapsedMs: 0 }, "gen.writing"],
    [{ phase: "web", status: "tool", elapsedMs: 0 }, "gen.phase.web"],
    [{ phase: "something", elapsedMs: 0 }, "gen.phase.working"],
  ];
  for (const [input, want] of cases) assert.equal(progressLabel(input), want, JSON.stringify(input));
  const word = (s) => `${s} с`;
  assert.equal(elapsedText(5400, word), "5 с");
  assert.equal(elapsedText(65000, word), "1:05");
});
