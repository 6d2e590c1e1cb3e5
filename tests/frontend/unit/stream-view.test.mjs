import "./setup.mjs";
import assert from "node:assert/strict";
import { test } from "node:test";
import { scanBlocks, StreamView } from "../../../frontend/src/app/chat/stream-view.js";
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
  assert.equal(view.tailEl.innerHTML, String(renderMarkdown("d")));
  view.set("");
  view.set("новое");
  frames.shift()();
  assert.equal(view.doneEl.children.length, 0);
  assert.equal(view.tailEl.innerHTML, String(renderMarkdown("новое")));
});
