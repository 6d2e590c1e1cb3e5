import { src } from "./setup.mjs";
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";
import { dictionaries } from "../../../frontend/src/i18n/index.js";
import sidebarTexts from "../../../frontend/src/i18n/sidebar.js";
import { decimal, pick, plural, pluralCategory, retell, sizeText, tr } from "../../../frontend/src/ui/i18n.js";
import { mailSizeText } from "../../../frontend/src/app/office/format.js";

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

// A folder's code line by line, comments left out: where it writes
// Russian ("file:line") and the text keys `keysOf(line)` finds in it.
function folderTexts(dir, keysOf) {
  const named = new Set();
  const russian = [];
  for (const file of sources(dir)) {
    const lines = readFileSync(file, "utf8").split("\n");
    lines.forEach((line, i) => {
      if (/^\s*\/\//.test(line)) return;
      if (/[А-Яа-яЁё]/.test(line)) russian.push(`${file.slice(dir.length + 1)}:${i + 1}`);
      for (const key of keysOf(line)) named.add(key);
    });
  }
  return { named, russian };
}

// The office's mail draws every word from the dictionaries: its code holds
// no Russian outside comments, every key it names is in both tables, and
// every text of its table is drawn somewhere.
test("the mail section's texts all live in the dictionaries", () => {
  const { named, russian } = folderTexts(join(frontend, "src/app/office/mail"), (line) => [...line.matchAll(/"(mail\.[a-z0-9_.]+)"/g)].map((m) => m[1]));
  assert.deepEqual(russian, []);
  assert.deepEqual([...named].filter((k) => !(k in ru) || !(k in en)), []);
  assert.deepEqual(Object.keys(ru).filter((k) => k.startsWith("mail.") && !named.has(k)), []);
});

// The sidebar draws every word from the dictionaries too: its code holds no
// Russian outside comments, every key it gives tr (either branch of a
// choice included) is in both tables, and every text of its own table is
// drawn by it.
test("the sidebar's texts all live in the dictionaries", () => {
  const trKeys = (line) => [...line.matchAll(/\btr\(([^,)]*)/g)].flatMap((call) => [...call[1].matchAll(/"([a-z0-9_.]+)"/g)].map((m) => m[1]));
  const { named, russian } = folderTexts(join(frontend, "src/app/sidebar"), trKeys);
  assert.deepEqual(russian, []);
  assert.ok(named.size > 20, "the reader sees the sidebar's keys");
  assert.deepEqual([...named].filter((k) => !(k in ru) || !(k in en)), []);
  assert.deepEqual(Object.keys(sidebarTexts.ru).filter((k) => !named.has(k)), []);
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
  for (const m of html.matchAll(/data-i18n(?:-ph|-title|-aria)?="([^"]+)"/g)) used.add(m[1]);
  for (const file of sources(join(frontend, "src"))) {
    const text = readFileSync(file, "utf8");
    for (const m of text.matchAll(/\btr\(\s*"([a-z0-9_.]+)"/g)) used.add(m[1]);
  }
  const missing = [...used].filter((k) => !(k in ru));
  assert.deepEqual(missing, []);
});

// The one rule by which every count of the window takes its word, and the
// texts that carry a count, in both languages.
const COUNTS = [
  // n, Russian form, English form
  [0, "many", "other"], [1, "one", "one"], [2, "few", "other"], [3, "few", "other"], [4, "few", "other"],
  [5, "many", "other"], [10, "many", "other"], [11, "many", "other"], [12, "many", "other"], [14, "many", "other"],
  [15, "many", "other"], [20, "many", "other"], [21, "one", "other"], [22, "few", "other"], [24, "few", "other"],
  [25, "many", "other"], [100, "many", "other"], [101, "one", "other"], [111, "many", "other"], [112, "many", "other"],
  [1001, "one", "other"], [1.5, "few", "other"], ["2", "few", "other"],
];

test("counts take their plural form by one rule", () => {
  for (const [n, ruForm, enForm] of COUNTS) {
    assert.equal(pluralCategory(n, "ru"), ruForm, `ru ${n}`);
    assert.equal(pluralCategory(n, "en"), enForm, `en ${n}`);
    const ruWord = plural(n, ["агент", "агента", "агентов"], "ru");
    assert.equal(ruWord, { one: "агент", few: "агента", many: "агентов" }[ruForm], `ru word ${n}`);
    assert.equal(plural(n, ["agent", "agents"], "en"), enForm === "one" ? "agent" : "agents", `en word ${n}`);
  }
});

const COUNTED = [
  // key, params, Russian, English
  ["dash.summary", { total: 1, online: 0 }, "1 агент · 0 онлайн", "1 agent · 0 online"],
  ["dash.summary", { total: 2, online: 1 }, "2 агента · 1 онлайн", "2 agents · 1 online"],
  ["dash.summary", { total: 5, online: 5 }, "5 агентов · 5 онлайн", "5 agents · 5 online"],
  ["dash.summary", { total: 21, online: 3 }, "21 агент · 3 онлайн", "21 agents · 3 online"],
  ["dash.summary", { total: 12, online: 0 }, "12 агентов · 0 онлайн", "12 agents · 0 online"],
  ["files.subtitle", { n: 2 }, "файла от агентов", "files from agents"],
  ["files.subtitle", { n: 1 }, "файл от агентов", "file from agents"],
  ["files.subtitle", { n: 0 }, "файлов от агентов", "files from agents"],
  ["files.subtitle", undefined, "файлов от агентов", "files from agents"],
  ["activity.msgs", { n: 4 }, "4 сообщения в истории", "4 messages in history"],
  ["activity.msgs", { n: 1 }, "1 сообщение в истории", "1 message in history"],
  ["activity.msgs", { n: 11 }, "11 сообщений в истории", "11 messages in history"],
  ["activity.sub", { events: 3, agents: 1 }, "3 события · 1 агент", "3 events · 1 agent"],
  ["detail.mem.count", { n: 1 }, "Агент помнит 1 сообщение этого диалога", "Agent remembers 1 message of this chat"],
  ["detail.mem.count", { n: 23 }, "Агент помнит 23 сообщения этого диалога", "Agent remembers 23 messages of this chat"],
  ["tg.sync.done", { n: 5 }, "Подтянул 5 сообщений из Telegram — продолжайте здесь", "Pulled 5 messages from Telegram — continue here"],
  ["onb.found.count", { n: 1 }, "Найдено агентов: 1. Добавьте в один клик:", "Found 1 agent. Add in one click:"],
  ["pin.limit", { n: 20 }, "Закрепить можно не больше 20 чатов. Открепите какой-нибудь, чтобы закрепить этот.", "You can pin at most 20 chats. Unpin one to pin this one."],
  ["files.attach.tooMany", { max: 10 }, "В одном сообщении можно отправить не больше 10 файлов", "You can send up to 10 files in one message"],
];

test("texts with a count agree with it in both languages", () => {
  for (const [key, params, ruText, enText] of COUNTED) {
    assert.equal(tr(key, params, dictionaries, "ru"), ruText, `ru ${key} ${JSON.stringify(params)}`);
    assert.equal(tr(key, params, dictionaries, "en"), enText, `en ${key} ${JSON.stringify(params)}`);
  }
  // A text missing in English is read in Russian, with the Russian rule.
  const dicts = { ru: { a: "{n} {n:файл|файла|файлов}" }, en: {} };
  assert.equal(tr("a", { n: 3 }, dicts, "en"), "3 файла");
});

test("every count word has the forms of its language and counts a placeholder of the text", () => {
  const tokens = (text) => [...text.matchAll(/\{(\w+):([^{}]*)\}/g)].map((m) => ({ name: m[1], forms: m[2].split("|") }));
  const simple = (text) => new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]));
  for (const key of Object.keys(ru)) {
    const r = tokens(ru[key]), e = tokens(en[key]);
    for (const t of r) assert.equal(t.forms.length, 3, `ru ${key}: ${t.forms}`);
    for (const t of e) assert.equal(t.forms.length, 2, `en ${key}: ${t.forms}`);
    // A word for a count stands beside that count, except where the count
    // is drawn next to the text (the files view's count).
    if (key === "files.subtitle") continue;
    for (const t of r) assert.ok(simple(ru[key]).has(t.name), `ru ${key}: {${t.name}} is not shown`);
    for (const t of e) assert.ok(simple(en[key]).has(t.name), `en ${key}: {${t.name}} is not shown`);
  }
});

test("sizes and decimals are written as each language writes them", () => {
  assert.equal(decimal(1.125, 1, "ru"), "1,1");
  assert.equal(decimal(1.125, 1, "en"), "1.1");
  assert.equal(decimal(2, 2, "ru"), "2,00");
  const MIB = 1024 * 1024;
  const sizes = [[1126, "1,1 КБ", "1.1 KB"], [1024, "1 КБ", "1 KB"], [5.25 * MIB, "5,3 МБ", "5.3 MB"], [500, "500 Б", "500 B"], [12 * MIB, "12 МБ", "12 MB"],
    [3 * MIB + 300 * 1024, "3,3 МБ", "3.3 MB"], [1536, "1,5 КБ", "1.5 KB"]];
  for (const [n, ruText, enText] of sizes) {
    assert.equal(sizeText(n, "ru"), ruText);
    assert.equal(sizeText(n, "en"), enText);
  }
  // The office's mail writes kilobytes whole and megabytes with one decimal.
  assert.equal(mailSizeText(3 * MIB + 300 * 1024, "ru"), "3,3 МБ");
  assert.equal(mailSizeText(3 * MIB + 300 * 1024, "en"), "3.3 MB");
  assert.equal(mailSizeText(1536, "ru"), "2 КБ");
  assert.equal(mailSizeText(12 * MIB, "ru"), "12,0 МБ");
});

test("a message built from a pair is said again in the other language, user data and native texts stay", () => {
  assert.equal(pick("Не удалось загрузить раздел.", "Could not load the section."), "Не удалось загрузить раздел.");
  pick("Нужен пароль приложения, обычный не подойдёт.", "You need an app password, the usual one will not do.");
  const cases = [
    // kept text, in English, in Russian
    ["Не удалось загрузить раздел.", "Could not load the section.", "Не удалось загрузить раздел."],
    ["Could not load the section.", "Could not load the section.", "Не удалось загрузить раздел."],
    // lines of several messages, one of them the bridge's own
    ["Не удалось загрузить раздел.\nмост: нет связи", "Could not load the section.\nмост: нет связи", "Не удалось загрузить раздел.\nмост: нет связи"],
    // a sentence joined from the bridge's words and a pair
    ["Сервер не пустил. Нужен пароль приложения, обычный не подойдёт.", "Сервер не пустил. You need an app password, the usual one will not do.",
      "Сервер не пустил. Нужен пароль приложения, обычный не подойдёт."],
    ["Договор поставки", "Договор поставки", "Договор поставки"],
    ["", "", ""],
  ];
  for (const [kept, enText, ruText] of cases) {
    assert.equal(retell(kept, "en"), enText, kept);
    assert.equal(retell(retell(kept, "en"), "ru"), ruText, kept);
  }
  assert.equal(retell(null, "en"), null);
});

test("the memory of pairs is bounded and forgets the text used longest ago, not the one shown all along", () => {
  const shown = ["Ящик на экране всё это время.", "The mailbox on screen all along."];
  const said = ["Ошибка, сказанная при переключении.", "An error said again at a switch."];
  const old = ["Старая строка, больше не видна.", "An old line, no longer shown."];
  pick(...old);
  pick(...shown);
  pick(...said);
  // A long run of the window: thousands of other texts, while the panel
  // draws the one on screen again and a switch says the kept error again.
  for (let i = 0; i < 6000; i++) {
    pick(`Текст номер ${i}`, `Text number ${i}`);
    if (i % 500 === 0) {
      pick(...shown);
      assert.equal(retell(retell(said[0], "en"), "ru"), said[0]);
    }
  }
  assert.equal(retell(shown[0], "en"), shown[1]);
  assert.equal(retell(said[1], "ru"), said[0]);
  assert.equal(retell(old[0], "en"), old[0], "the text used longest ago is forgotten");
  assert.equal(retell("Текст номер 0", "en"), "Текст номер 0");
  assert.equal(retell("Текст номер 5999", "en"), "Text number 5999");
  // One English text for two Russian ones: each Russian text keeps its own.
  pick("Подключено", "Connected");
  pick("Подключён", "Connected");
  assert.equal(retell("Подключён", "en"), "Connected");
  assert.equal(retell("Подключено", "en"), "Connected");
});
