// The in-chat search bar: matches among the open chat's messages, their
// highlights in the rows on screen, stepping through them. A match in a row
// not drawn yet has the list drawn from 10 messages before it.
import { byId, hide, show } from "../../ui/dom.js";
import { showToast } from "../../ui/feedback.js";
import { tr } from "../../ui/i18n.js";
import { elementLayer, registerLayer } from "../../ui/layers.js";
import { state } from "../state.js";
import { occurrences, searchCounter, searchMatches, stepMatch } from "./search-rules.js";
import { chat, messagesEl, screen } from "./current.js";
import { scroll } from "./scroll.js";

const search = { matches: [], current: -1 };
const input = () => byId("chat-search-input");
const bar = () => byId("chat-search");
export const searchOpen = () => !bar()?.classList.contains("hidden");

function clearHighlights() {
  const el = messagesEl();
  if (!el) return;
  for (const row of el.querySelectorAll(".search-target")) row.classList.remove("search-target");
  const parents = new Set();
  for (const mark of el.querySelectorAll("mark.search-hit")) {
    parents.add(mark.parentNode);
    mark.replaceWith(document.createTextNode(mark.textContent));
  }
  for (const p of parents) p.normalize();
}

// Wraps every occurrence in the rendered rows' prose, code and notices.
function highlight(query) {
  const el = messagesEl();
  if (!el) return;
  for (const box of el.querySelectorAll(".msg-row .bubble .md, .msg-row .bubble pre, .msg-row .notice-text")) {
    const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
    const nodes = [];
    for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n);
    for (const node of nodes) {
      const spots = occurrences(node.data, query);
      if (!spots.length) continue;
      const frag = document.createDocumentFragment();
      let at = 0;
      for (const [a, b] of spots) {
        if (a > at) frag.appendChild(document.createTextNode(node.data.slice(at, a)));
        const mark = document.createElement("mark");
        mark.className = "search-hit";
        mark.textContent = node.data.slice(a, b);
        frag.appendChild(mark);
        at = b;
      }
      if (at < node.data.length) frag.appendChild(document.createTextNode(node.data.slice(at)));
      node.replaceWith(frag);
    }
  }
}

function drawCounter() {
  const q = input()?.value ?? "";
  byId("chat-search-count").textContent = searchCounter(q, search.matches, search.current, tr("search.none"));
  const none = !search.matches.length;
  byId("chat-search-prev").disabled = none;
  byId("chat-search-next").disabled = none;
}

function showMatch(k) {
  const q = input()?.value ?? "";
  search.current = k;
  const i = search.matches[k];
  clearHighlights();
  let row = messagesEl()?.querySelector(`.msg-row[data-msg-idx="${i}"]`);
  if (!row) {
    screen.drawFrom(Math.max(0, i - 10));
    row = messagesEl()?.querySelector(`.msg-row[data-msg-idx="${i}"]`);
  }
  highlight(q);
  drawCounter();
  if (!row) return;
  row.classList.add("search-target");
  const active = row.querySelector("mark.search-hit");
  active?.classList.add("active");
  scroll.follow = false;
  (active ?? row).scrollIntoView({ block: "center", behavior: "smooth" });
}

function runSearch() {
  clearHighlights();
  search.matches = searchMatches(chat.list, input()?.value ?? "");
  search.current = -1;
  if (search.matches.length) showMatch(0);
  else drawCounter();
}

function step(by) {
  if (!search.matches.length) return;
  showMatch(stepMatch(search.current, search.matches.length, by));
}

export function openSearch() {
  if (!state.openId) return showToast(tr("mic.select.agent"));
  show(bar());
  const field = input();
  field.focus();
  field.select();
  runSearch();
}

export function closeSearch() {
  hide(bar());
  clearHighlights();
  search.matches = [];
  search.current = -1;
}

export function wireSearch() {
  registerLayer("chat-search", elementLayer("chat-search", closeSearch));
  byId("hdr-search")?.addEventListener("click", () => (searchOpen() ? closeSearch() : openSearch()));
  input()?.addEventListener("input", runSearch);
  input()?.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      step(e.shiftKey ? -1 : 1);
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      closeSearch();
    }
  });
  byId("chat-search-prev")?.addEventListener("click", () => step(-1));
  byId("chat-search-next")?.addEventListener("click", () => step(1));
  byId("chat-search-close")?.addEventListener("click", closeSearch);
}
