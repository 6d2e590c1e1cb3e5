import { src } from "./setup.mjs";
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";
import { dictionaries } from "../../../frontend/src/i18n/index.js";
import { tr } from "../../../frontend/src/ui/i18n.js";

const { ru, en } = dictionaries;

const frontend = fileURLToPath(new URL("..", src));

function sources(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...sources(p));
    else if (name.endsWith(".js")) out.push(p);
  }
  return out;
}

test("both dictionaries hold the same keys, none empty", () => {
  assert.deepEqual(Object.keys(en).sort(), Object.keys(ru).sort());
  for (const [k, v] of Object.entries(ru)) assert.ok(typeof v === "string" && v.trim(), `ru ${k}`);
  for (const [k, v] of Object.entries(en)) assert.ok(typeof v === "string" && v.trim(), `en ${k}`);
});

test("placeholders match between the languages", () => {
  const names = (t) => [...t.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort().join(",");
  for (const k of Object.keys(ru)) assert.equal(names(en[k]), names(ru[k]), k);
});

// The office's mail draws every word from the dictionaries: its code holds
// no Russian outside comments, every key it names is in both tables, and
// every text of its table is drawn somewhere.
test("the mail section's texts all live in the dictionaries", () => {
  const dir = join(frontend, "src/app/office/mail");
  const named = new Set();
  const russian = [];
  for (const file of sources(dir)) {
    const lines = readFileSync(file, "utf8").split("\n");
    lines.forEach((line, i) => {
      if (/^\s*\/\//.test(line)) return;
      if (/[А-Яа-яЁё]/.test(line)) russian.push(`${file.slice(dir.length + 1)}:${i + 1}`);
      for (const m of line.matchAll(/"(mail\.[a-z0-9_.]+)"/g)) named.add(m[1]);
    });
  }
  assert.deepEqual(russian, []);
  assert.deepEqual([...named].filter((k) => !(k in ru) || !(k in en)), []);
  assert.deepEqual(Object.keys(ru).filter((k) => k.startsWith("mail.") && !named.has(k)), []);
});

test("tr falls back to Russian, then to the key, and fills every placeholder", () => {
  const dicts = { ru: { a: "А {x} и {x}", b: "Б" }, en: { a: "A {x}" } };
  assert.equal(tr("a", { x: 1 }, dicts, "en"), "A 1");
  assert.equal(tr("b", undefined, dicts, "en"), "Б");
  assert.equal(tr("zzz", undefined, dicts, "en"), "zzz");
  assert.equal(tr("a", { x: "7" }, dicts, "ru"), "А 7 и 7");
  assert.equal(tr("a", {}, dicts, "ru"), "А {x} и {x}");
});

test("every key the markup and the code name exists", () => {
  const html = readFileSync(join(frontend, "index.html"), "utf8");
  const used = new Set();
  for (const m of html.matchAll(/data-i18n(?:-ph|-title)?="([^"]+)"/g)) used.add(m[1]);
  for (const file of sources(join(frontend, "src"))) {
    const text = readFileSync(file, "utf8");
    for (const m of text.matchAll(/\btr\(\s*"([a-z0-9_.]+)"/g)) used.add(m[1]);
  }
  const missing = [...used].filter((k) => !(k in ru));
  assert.deepEqual(missing, []);
});
