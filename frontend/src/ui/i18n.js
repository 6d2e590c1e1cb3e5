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

// The text of `key` in the current language, else in Russian, else the key;
// every {name} is replaced by params.name.
export function tr(key, params, dicts = dictionaries, lang = current) {
  let text = dicts[lang]?.[key];
  if (typeof text !== "string") text = dicts.ru?.[key];
  if (typeof text !== "string") text = key;
  if (params) {
    text = text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) =>
      Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole);
  }
  return text;
}

// A pair of texts written in code (labels that no table holds).
export const pick = (ruText, enText) => (current === "en" ? enText : ruText);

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
