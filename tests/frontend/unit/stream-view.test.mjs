import "./setup.mjs";
import assert from "node:assert/strict";
import { test } from "node:test";
import { blockEdges, gapLines, scanBlocks, StreamView } from "../../../frontend/src/app/chat/stream-view.js";
import { renderMarkdown } from "../../../frontend/src/app/chat/render.js";

// Just enough of a document for the view: elements that keep their markup
// and children.
class FakeElement {
  constructor() {
    this.className = "";
    this.innerHTML = "";
    this.children = [];
  }
  appendChild(c) {
    this.children.push(c);
  }
  replaceChildren(...c) {
    this.children = c;
  }
}
globalThis.document ??= { createElement: () => new FakeElement() };

test("finished blocks end at empty lines outside code fences", () => {
  const cases = [
    ["one line", []],
    ["para\n", []],
    ["para\n\nnext", [6]],
    ["a\n\nb\n\nc", [3, 6]],
    ["```js\nx\n\ny\n```\nafter", []],
    ["```js\nx\n\ny\n```\n\nafter", [16]],
    ["text ``` inline\n\nstill fenced\n", []],
    ["a\n   \nb", [6]],
  ];
  for (const [text, cuts] of cases) assert.deepEqual(scanBlocks(text).cuts, cuts, JSON.stringify(text));
});

test("scanning in steps finds what one scan finds", () => {
  const text = "# Заголовок\n\nабзац **жирный**\n\n```py\nprint(1)\n\nprint(2)\n```\n\n- a\n- b\n\n| x | y |\n|---|---|\n| 1 | 2 |\n\nконец";
  const whole = scanBlocks(text);
  for (let step = 1; step < 12; step++) {
    let state = { scanned: 0, fence: false };
    const cuts = [];
    for (let end = step; end < text.length + step; end += step) {
      const r = scanBlocks(text.slice(0, Math.min(end, text.length)), state.scanned, state.fence);
      state = r;
      cuts.push(...r.cuts);
    }
    assert.deepEqual(cuts, whole.cuts, `step ${step}`);
  }
});

// Draws synchronously: each set() draws at once.
function drawnHtml(view) {
  return view.doneEl.children.map((c) => c.innerHTML).join("|") + "#" + view.tailEl.innerHTML;
}

test("a reply fed piece by piece draws what the whole reply draws", () => {
  const text = "Смотрю договор.\n\n**Риски**:\n1. пункт 4\n2. пункт 7\n\n```txt\nстрока\n\nещё\n```\n\nИтог: [ссылка](https://example.com) и example.com/x";
  const once = new StreamView(new FakeElement(), { frame: (f) => f() });
  once.set(text);
  for (const size of [1, 3, 7, 40]) {
    const view = new StreamView(new FakeElement(), { frame: (f) => f() });
    for (let i = size; i < text.length + size; i += size) view.set(text.slice(0, i));
    assert.equal(drawnHtml(view), drawnHtml(once), `pieces of ${size}`);
  }
  // Every finished block is the markdown of its own text.
  assert.equal(once.doneEl.children[0].innerHTML, String(renderMarkdown("Смотрю договор.\n\n")));
});

test("pieces between two frames are drawn once; a cleared text starts over", () => {
  const frames = [];
  const view = new StreamView(new FakeElement(), { frame: (f) => frames.push(f) });
  view.set("a");
  view.set("ab");
  view.set("abc\n\nd");
  assert.equal(frames.length, 1);
  frames.shift()();
  assert.equal(view.doneEl.children.length, 1);
  assert.equal(view.tailEl.innerHTML, '<div class="md stream-gap"><br></div>' + String(renderMarkdown("d")));
  view.set("");
  view.set("новое");
  frames.shift()();
  assert.equal(view.doneEl.children.length, 0);
  assert.equal(view.tailEl.innerHTML, String(renderMarkdown("новое")));
});

test("between two blocks stand the empty lines the whole text shows there", () => {
  // [block before, block after, empty lines between them]
  const cases = [
    ["Абзац.\n\n", "Следующий.", 1],
    ["Абзац.\n\n", "\n\nЧерез три.", 3],
    ["- пункт\n- ещё\n\n", "Текст.", 1],
    ["# Заголовок\n\n", "Текст.", 1],
    ["Текст со `кодом` и ```вставкой``` внутри\n\n", "Дальше.", 1],
    ["```js\nx\n```\n\n", "После кода.", 0],
    ["Перед кодом.\n\n", "```js\nx\n```", 0],
    ["Перед кодом.\n\n", "\n```", 0],
    ["Текст, потом код:\n```js\nx\n```\n\n", "Текст.", 0],
  ];
  for (const [before, after, lines] of cases) {
    assert.equal(gapLines(blockEdges(before), blockEdges(after)), lines, JSON.stringify([before, after]));
    // The whole text's own markup has exactly those empty lines between the
    // two contents.
    const whole = String(renderMarkdown(before + after));
    if (lines) assert.ok(whole.includes("<br>".repeat(lines + 1)) || whole.includes("</ul>" + "<br>".repeat(lines)) || whole.includes("</div>" + "<br>".repeat(lines)), whole);
  }
  assert.equal(gapLines(null, blockEdges("Первый.")), 0);
});

test("a reply drawn in blocks carries the empty lines between its paragraphs", () => {
  const view = new StreamView(new FakeElement(), { frame: (f) => f() });
  view.set("Один.\n\n\nДва.\n\nТри");
  const kids = view.doneEl.children.map((c) => c.innerHTML);
  assert.deepEqual(kids, [String(renderMarkdown("Один.\n\n")), '<div class="md stream-gap"><br><br></div>', String(renderMarkdown("\nДва.\n\n"))]);
  assert.equal(view.tailEl.innerHTML, '<div class="md stream-gap"><br></div>' + String(renderMarkdown("Три")));
});
