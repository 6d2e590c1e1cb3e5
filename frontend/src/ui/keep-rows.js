// Redrawing a list of rows while keeping the elements that come out the same.
//
// A quiet reload of a chat (after every answer, after every synchronisation)
// draws mostly the rows that are already on screen. Replacing them all makes
// the browser style and lay out every message again, tens of milliseconds
// for one long answer. A kept element stays where it is, with its layout, its
// loaded pictures and its player; only what changed is built anew.
import { html, setHtml } from "./dom.js";

const MARKUP = Symbol("markup");
const BUBBLE = Symbol("bubble");

// Notes what an element was drawn from: its markup (null when it was not
// drawn from markup alone) and the key of its bubble (what the row's message
// shows; null for rows without one).
export function noteRow(el, markup, bubble = null) {
  if (!el) return;
  el[MARKUP] = markup === null ? null : String(markup);
  el[BUBBLE] = bubble ?? null;
}

// Makes `old` what `fresh` is, except for its bubble (`selector`), which stays
// in place untouched: attributes are copied, the other children replaced.
// False when `old` has no such bubble to keep.
export function patchAround(old, fresh, selector = ":scope > .bubble") {
  const keep = old.querySelector(selector);
  const slot = fresh.querySelector(selector);
  if (!keep || !slot) return false;
  for (const a of [...old.attributes]) if (!fresh.hasAttribute(a.name)) old.removeAttribute(a.name);
  for (const a of fresh.attributes) if (old.getAttribute(a.name) !== a.value) old.setAttribute(a.name, a.value);
  for (const c of [...old.childNodes]) if (c !== keep) c.remove();
  const kids = [...fresh.childNodes];
  const at = kids.indexOf(slot);
  for (const c of kids.slice(0, at)) old.insertBefore(c, keep);
  for (const c of kids.slice(at + 1)) old.appendChild(c);
  return true;
}

function take(map, key, used) {
  const list = map.get(key);
  while (list?.length) {
    const n = list.shift();
    if (!used.has(n)) {
      used.add(n);
      return n;
    }
  }
  return null;
}

function add(map, key, n) {
  const list = map.get(key);
  if (list) list.push(n);
  else map.set(key, [n]);
}

// Makes `container`'s children the rows of `parts` ({markup, bubble}, one
// element each), followed by the children for which `stays(el)` is true
// (left where they are, at the end). A row whose markup is unchanged is
// kept as it is; a row whose bubble is unchanged keeps its bubble.
export function redrawKeeping(container, parts, stays = () => false) {
  const tpl = document.createElement("template");
  setHtml(tpl, html`${parts.map((p) => p.markup)}`);
  const fresh = [...tpl.content.children];
  if (fresh.length !== parts.length) {
    // Markup that is not one element per part cannot be matched row by row.
    for (const c of [...container.childNodes]) if (!(c.nodeType === 1 && stays(c))) c.remove();
    container.insertBefore(tpl.content, container.firstChild);
    return;
  }
  const bySource = new Map();
  const byBubble = new Map();
  const old = [];
  for (const c of [...container.childNodes]) {
    if (c.nodeType !== 1) c.remove();
    else if (!stays(c)) {
      old.push(c);
      if (c[MARKUP]) add(bySource, c[MARKUP], c);
      if (c[BUBBLE]) add(byBubble, c[BUBBLE], c);
    }
  }
  const used = new Set();
  const next = parts.map((p, i) => {
    const source = String(p.markup);
    let n = take(bySource, source, used);
    if (!n && p.bubble) {
      n = take(byBubble, p.bubble, used);
      if (n && !patchAround(n, fresh[i])) {
        used.delete(n);
        n = null;
      }
    }
    n ??= fresh[i];
    noteRow(n, source, p.bubble);
    return n;
  });
  for (const n of old) if (!used.has(n)) n.remove();
  // Kept rows that are already in order are not touched: moving an element
  // costs as much as drawing it.
  let cur = container.firstElementChild;
  for (const n of next) {
    if (n === cur) {
      cur = cur.nextElementSibling;
      continue;
    }
    container.insertBefore(n, cur);
  }
}
