// Element look-up and the one way markup is built from data.
//
// Lists are drawn as HTML text. Every piece of data that goes into such text
// passes through escapeHtml, and `html` does that by itself for each
// interpolated value; only values already wrapped by `html` (or `raw`, for
// fixed markup written in code) are inserted as they are. setHtml (and, for
// markup from outside, setSanitizedHtml) are the only places in the program
// that assign innerHTML.

import { sanitizeHtml } from "./sanitize.js";

export const byId = (id) => document.getElementById(id);

const ENTITIES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" };

export function escapeHtml(value) {
  return String(value ?? "").replace(/[&<>"]/g, (c) => ENTITIES[c]);
}

class SafeHtml {
  constructor(text) {
    this.text = text;
  }
  toString() {
    return this.text;
  }
}

// Marks a fixed, program-written snippet as safe. Never pass data to it.
export const raw = (text) => new SafeHtml(String(text));

function piece(value) {
  if (value instanceof SafeHtml) return value.text;
  if (Array.isArray(value)) return value.map(piece).join("");
  if (value === null || value === undefined || value === false) return "";
  return escapeHtml(value);
}

// Tagged template: html`<b>${name}</b>` escapes name; arrays are joined.
export function html(strings, ...values) {
  let out = strings[0];
  for (let i = 0; i < values.length; i++) out += piece(values[i]) + strings[i + 1];
  return new SafeHtml(out);
}

export function isSafeHtml(value) {
  return value instanceof SafeHtml;
}

// Replaces an element's content with built markup.
export function setHtml(el, markup) {
  if (!el) return;
  if (!(markup instanceof SafeHtml)) throw new TypeError("setHtml takes markup built with html``");
  el.innerHTML = markup.text;
}

// Markup from outside the program (a converted document) goes in only
// through the sanitiser.
export function setSanitizedHtml(el, text) {
  if (el) el.innerHTML = sanitizeHtml(text);
}

export function show(el, flex = false) {
  if (!el) return;
  el.classList.remove("hidden");
  if (flex) el.classList.add("flex");
}

export function hide(el) {
  if (!el) return;
  el.classList.add("hidden");
  el.classList.remove("flex");
}

export const isShown = (el) => Boolean(el) && !el.classList.contains("hidden");
