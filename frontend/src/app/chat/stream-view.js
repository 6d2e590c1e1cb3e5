// Drawing a reply while it streams in. Pieces come hundreds of times a second
// and an answer can grow to tens of thousands of characters, so neither may
// cost a full redraw: the text is cut into blocks at empty lines outside code
// fences, a finished block is drawn once and kept, and only the last block,
// still growing, is drawn again — at most once per animation frame, however
// many pieces arrived in between.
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
      if (!this.text.slice(this.done, cut).trim()) continue;
      const block = document.createElement("div");
      block.className = "stream-block";
      setHtml(block, renderMarkdown(this.text.slice(this.done, cut)));
      this.doneEl.appendChild(block);
      this.done = cut;
    }
    const tail = this.text.slice(this.done);
    if (tail.trim()) setHtml(this.tailEl, renderMarkdown(tail));
    else setHtml(this.tailEl, raw(""));
    this.drawn = this.text.length;
    this.onDraw();
  }
}
