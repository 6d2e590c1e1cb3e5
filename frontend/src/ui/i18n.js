// The two text tables and the language of the main window.
import { dictionaries } from "../i18n/index.js";
import { ListSlot } from "./slots.js";
import { storage } from "./storage.js";

export { dictionaries };
const ru = dictionaries.ru;
const LANG_KEY = "novra.lang";

let current = "ru";

export function currentLang() {
  return current;
}

export function storedLang(store = storage) {
  return store.get(LANG_KEY) === "en" ? "en" : "ru";
}

// The form a count takes: Russian "one" (1, 21, 101), "few" (2-4, 22-24)
// or "many" (0, 5-20, 11-14, 25-30), and "few" for a fraction (1,5 агента);
// English "one" for exactly 1, else "other".
export function pluralCategory(n, lang = current) {
  const v = Math.abs(Number(n));
  if (lang === "en") return v === 1 ? "one" : "other";
  if (!Number.isFinite(v)) return "many";
  if (!Number.isInteger(v)) return "few";
  const last = v % 10, lastTwo = v % 100;
  if (last === 1 && lastTwo !== 11) return "one";
  if (last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14)) return "few";
  return "many";
}

const FORM_INDEX = { one: 0, few: 1, many: 2, other: 1 };

// The word for a count from its forms: [one, few, many] in Russian,
// [one, other] in English.
export function plural(n, forms, lang = current) {
  const i = FORM_INDEX[pluralCategory(n, lang)];
  return forms[Math.min(i, forms.length - 1)];
}

// A number with `digits` decimals as the language writes it: "1,1" in
// Russian, "1.1" in English.
export function decimal(value, digits = 1, lang = current) {
  const text = Number(value).toFixed(digits);
  return lang === "en" ? text : text.replace(".", ",");
}

const SIZE_UNITS = { ru: ["Б", "КБ", "МБ", "ГБ"], en: ["B", "KB", "MB", "GB"] };

// A size in bytes with its unit, the one way the window writes sizes: whole
// numbers for bytes and for 10 and more, one decimal below 10, written as
// the language writes it ("1,1 КБ", "1.1 KB").
export function sizeText(bytes, lang = current) {
  const units = SIZE_UNITS[lang] ?? SIZE_UNITS.ru;
  let v = Math.max(0, Number(bytes) || 0);
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  const n = i === 0 || v >= 10 ? String(Math.round(v)) : decimal(v, 1, lang).replace(/[.,]0$/, "");
  return `${n} ${units[i]}`;
}

const TOKEN = /\{([A-Za-z0-9_]+)(?::([^{}]*))?\}/g;

// The text of `key` in the current language, else in Russian, else the key.
// Every {name} is replaced by params.name; {name:one|few|many} (English
// {name:one|other}) is the word for the count params.name, and the plural
// word when no count is given ("{n} {n:агент|агента|агентов}").
export function tr(key, params, dicts = dictionaries, lang = current) {
  let text = dicts[lang]?.[key];
  let textLang = lang;
  if (typeof text !== "string") {
    text = dicts.ru?.[key];
    textLang = "ru";
  }
  if (typeof text !== "string") return key;
  const has = (name) => Boolean(params) && Object.prototype.hasOwnProperty.call(params, name);
  return text.replace(TOKEN, (whole, name, forms) => {
    if (forms === undefined) return has(name) ? String(params[name]) : whole;
    const list = forms.split("|");
    return has(name) ? plural(params[name], list, textLang) : list[list.length - 1];
  });
}

// Texts built in code from a pair are remembered in both languages, so that
// a message kept after it was built (the result of an action, the error of a
// load) can be said again after a switch. The memory is bounded and forgets
// the text used longest ago: every pick and every retelling counts as a use,
// so what the window shows (drawn again on each redraw, said again on each
// switch) stays however long the window runs.
const pairs = new Map(); // text in either language -> [Russian, English]; Map order is the use order, oldest first
const PAIRS_KEPT = 4000;

function use(text, pair) {
  pairs.delete(text);
  pairs.set(text, pair);
}

function remember(ruText, enText) {
  if (ruText === enText || typeof ruText !== "string" || typeof enText !== "string") return;
  // The first pair of a text stays its pair (one English text may stand for
  // two Russian ones).
  const pair = pairs.get(ruText) ?? [ruText, enText];
  use(ruText, pair);
  use(enText, pairs.get(enText) ?? pair);
  while (pairs.size > PAIRS_KEPT) pairs.delete(pairs.keys().next().value);
}

// A pair of texts written in code (labels that no table holds): the one of
// the current language.
export function pick(ruText, enText) {
  remember(ruText, enText);
  return current === "en" ? enText : ruText;
}

// Pieces shorter than this are not looked for inside a longer text: a short
// word ("Все") may stand in a text for something else.
const PIECE_MIN = 12;

// A text built earlier by `pick`, in the language `lang`: as a whole, line
// by line, or (for a sentence joined from several pairs) piece by piece.
// What was never built from a pair (user data, a text of the native side)
// comes back as it is.
export function retell(text, lang = current) {
  if (typeof text !== "string" || !text) return text;
  const at = lang === "en" ? 1 : 0;
  const whole = pairs.get(text);
  if (whole) {
    use(text, whole);
    use(whole[at], pairs.get(whole[at]) ?? whole);
    return whole[at];
  }
  if (text.includes("\n")) return text.split("\n").map((line) => retell(line, lang)).join("\n");
  const pieces = [...pairs.keys()].filter((k) => k.length >= PIECE_MIN && text.includes(k)).sort((a, b) => b.length - a.length);
  let out = text;
  for (const piece of pieces) {
    if (!out.includes(piece)) continue;
    const pair = pairs.get(piece);
    use(piece, pair);
    use(pair[at], pairs.get(pair[at]) ?? pair);
    out = out.split(piece).join(pair[at]);
  }
  return out;
}

// Every screen that builds texts in code answers this slot, so that a switch
// of the language redraws the whole window at once.
export const languageChanged = new ListSlot("languageChanged");

export function onLanguageChange(fn) {
  return languageChanged.add(fn);
}

export function translatePage(root = document) {
  const table = dictionaries[current];
  const has = (k) => typeof table[k] === "string" || typeof ru[k] === "string";
  for (const el of root.querySelectorAll("[data-i18n]")) if (has(el.dataset.i18n)) el.textContent = tr(el.dataset.i18n);
  for (const el of root.querySelectorAll("[data-i18n-ph]")) if (has(el.dataset.i18nPh)) el.placeholder = tr(el.dataset.i18nPh);
  for (const el of root.querySelectorAll("[data-i18n-title]")) if (has(el.dataset.i18nTitle)) el.title = tr(el.dataset.i18nTitle);
  for (const el of root.querySelectorAll("[data-i18n-aria]")) if (has(el.dataset.i18nAria)) el.setAttribute("aria-label", tr(el.dataset.i18nAria));
}

export const LANG_SWITCHES = ["lang-toggle", "settings-lang-toggle", "intro-lang-toggle"];

export function applyLanguage(lang, { byUser = false } = {}) {
  current = lang === "en" ? "en" : "ru";
  storage.set(LANG_KEY, current);
  document.documentElement.lang = current;
  translatePage();
  for (const id of LANG_SWITCHES) {
    const box = document.getElementById(id);
    if (!box) continue;
    for (const b of box.querySelectorAll("[data-lang]")) b.classList.toggle("active", b.dataset.lang === current);
  }
  if (byUser) languageChanged.run(current);
}

export function wireLanguageSwitches() {
  for (const id of LANG_SWITCHES) {
    const box = document.getElementById(id);
    if (!box) continue;
    box.addEventListener("click", (e) => {
      const b = e.target.closest("[data-lang]");
      if (b) applyLanguage(b.dataset.lang, { byUser: true });
    });
  }
}
