// Drawing a reply while it streams in. Pieces come hundreds of times a second
// and an answer can grow to tens of thousands of characters, so neither may
// cost a full redraw: the text is cut into blocks at empty lines outside code
// fences, a finished block is drawn once and kept, and only the last block,
// still growing, is drawn again — at most once per animation frame, however
// many pieces arrived in between.
//
// Drawn whole, the blank lines between two paragraphs of prose are empty
// lines of the message (code fences swallow the blank lines around them);
// cut into blocks they would vanish, so the view puts the same empty lines
// between two blocks that the whole text would show there.
import { raw, setHtml } from "../../ui/dom.js";
import { renderMarkdown } from "./render.js";

// Scans `text` from `from` (where the fence state was `fence`, true inside a
// code fence) over whole lines only. Returns the ends of the empty lines met
// outside a fence (finished blocks end there), and where the scan stopped
// with its fence state, to continue from later. The fence state follows
// "```" anywhere in a line, as the markdown does.
export function scanBlocks(text, from = 0, fence = false) {
  let pos = from;
  const cuts = [];
  for (;;) {
    const nl = text.indexOf("\n", pos);
    if (nl < 0) break;
    const line = text.slice(pos, nl);
    let at = line.indexOf("```");
    while (at >= 0) {
      fence = !fence;
      at = line.indexOf("```", at + 3);
    }
    if (!fence && !line.trim()) cuts.push(nl + 1);
    pos = nl + 1;
  }
  return { cuts, scanned: pos, fence };
}

// What joins a block to its neighbours: its blank lines before and after
// its content, and whether the content begins and ends as prose (not at a
// code fence). `text` holds whole lines; a final line break ends the last.
export function blockEdges(text) {
  const lines = String(text).split("\n");
  if (lines.length > 1 && lines.at(-1) === "") lines.pop();
  let lead = 0;
  while (lead < lines.length && !lines[lead].trim()) lead++;
  let trail = 0;
  while (trail < lines.length - lead && !lines[lines.length - 1 - trail].trim()) trail++;
  const pieces = lines.slice(lead, lines.length - trail).join("\n").split("```");
  const content = lead < lines.length;
  return {
    lead, trail,
    startsProse: content && pieces[0].trim() !== "",
    // An odd piece count leaves the end outside any fence.
    endsProse: content && pieces.length % 2 === 1 && pieces.at(-1).trim() !== "",
  };
}

// The empty lines the whole text shows between a block ending as `before`
// and the next one beginning as `after`: its blank lines when both sides
// are prose, none beside a code fence.
export function gapLines(before, after) {
  if (!before?.endsProse || !after.startsProse) return 0;
  return before.trail + after.lead;
}

const gapHtml = (n) => `<div class="md stream-gap">${"<br>".repeat(n)}</div>`;

// One streaming bubble's text. `el` is the element the text goes into.
export class StreamView {
  constructor(el, { frame = (f) => requestAnimationFrame(f), onDraw = () => {} } = {}) {
    this.el = el;
    this.frame = frame;
    this.onDraw = onDraw;
    this.reset();
  }

  reset() {
    this.text = "";
    this.done = 0; // end of the text already drawn as finished blocks
    this.scanned = 0;
    this.fence = false;
    this.drawn = -1; // length of the text at the last draw
    this.lastEdges = null; // the edges of the last finished block
    this.pending = false;
    this.doneEl = document.createElement("div");
    this.doneEl.className = "stream-done";
    this.tailEl = document.createElement("div");
    this.tailEl.className = "stream-tail";
    this.el.replaceChildren(this.doneEl, this.tailEl);
  }

  // The whole text so far. A shorter text than before starts over (the
  // agent cleared what it had written).
  set(text) {
    text = String(text ?? "");
    if (text.length < this.text.length) this.reset();
    this.text = text;
    if (this.pending) return;
    this.pending = true;
    this.frame(() => this.draw());
  }

  // Draws now (also used when the bubble is finished or re-attached).
  draw() {
    this.pending = false;
    if (this.drawn === this.text.length) return;
    const scan = scanBlocks(this.text, this.scanned, this.fence);
    this.scanned = scan.scanned;
    this.fence = scan.fence;
    // Each finished block is drawn on its own, so what is drawn does not
    // depend on how the pieces fell between frames.
    for (const cut of scan.cuts) {
      const piece = this.text.slice(this.done, cut);
      if (!piece.trim()) continue;
      const edges = blockEdges(piece);
      const gap = gapLines(this.lastEdges, edges);
      if (gap) {
        const el = document.createElement("div");
        el.className = "stream-block";
        setHtml(el, raw(gapHtml(gap)));
        this.doneEl.appendChild(el);
      }
      const block = document.createElement("div");
      block.className = "stream-block";
      setHtml(block, renderMarkdown(piece));
      this.doneEl.appendChild(block);
      this.lastEdges = edges;
      this.done = cut;
    }
    const tail = this.text.slice(this.done);
    if (tail.trim()) {
      const gap = gapLines(this.lastEdges, blockEdges(tail));
      setHtml(this.tailEl, gap ? raw(gapHtml(gap) + String(renderMarkdown(tail))) : renderMarkdown(tail));
    } else setHtml(this.tailEl, raw(""));
    this.drawn = this.text.length;
    this.onDraw();
  }
}
