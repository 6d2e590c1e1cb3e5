import "./setup.mjs";
import assert from "node:assert/strict";
import { test } from "node:test";
import { openExternalUrl, revealFile } from "../../../frontend/src/ui/native.js";
import { progressBody, replyBody, agentTitle } from "../../../frontend/src/ui/notify.js";
import { makeReport, platformOf, queueReport, scrub } from "../../../frontend/src/ui/reports.js";
import { makeStorage } from "../../../frontend/src/ui/storage.js";
import { ACCENTS, applyAccent, initialColour, onAccent, readAccent } from "../../../frontend/src/ui/theme.js";
import { tipPlace } from "../../../frontend/src/ui/tooltip.js";
import { memoryStorage } from "./setup.mjs";

test("text on an accent: the colour with more contrast, near-black on a tie", () => {
  // Ratios against white and near-black: NOVRA 4.56 vs 4.27, Ocean 3.68 vs 5.30, Rose 3.67 vs 5.31.
  const expected = { ZURA: "#0A0D10", NOVRA: "#ffffff", Ocean: "#0A0D10", Emerald: "#0A0D10", Sunset: "#0A0D10", Rose: "#0A0D10", Gold: "#0A0D10" };
  for (const a of ACCENTS) assert.equal(onAccent(a.c), expected[a.name], a.name);
  assert.equal(onAccent("blue"), "#ffffff");
  assert.equal(onAccent("#fff"), "#ffffff");
  assert.equal(initialColour("#ffffff"), "#0A0D10");
  assert.equal(initialColour("#1e40af"), "#ffffff");
});

test("a stored accent is applied as stored, with white text when it is not six hex digits", () => {
  const vars = new Map();
  const page = globalThis.document;
  globalThis.document = { documentElement: { style: { setProperty: (k, v) => vars.set(k, v) } } };
  const zura = ["#B9C8D8", "#8FA3B8", "#0A0D10"];
  const cases = [
    [{ c: "#10b981", deep: "#047857" }, ["#10b981", "#047857", "#0A0D10"]],
    [{ c: "#6d5ef8", deep: "#591ebb" }, ["#6d5ef8", "#591ebb", "#ffffff"]],
    [{ c: "red", deep: "darkred" }, ["red", "darkred", "#ffffff"]],
    [{ c: "#12345", deep: "#047857" }, ["#12345", "#047857", "#ffffff"]],
    [{ c: "#b9c8d8 ", deep: "#8FA3B8" }, ["#b9c8d8 ", "#8FA3B8", "#ffffff"]],
    // Nothing that reads as an accent: the first palette entry.
    [null, zura],
    ["not json", zura],
    [{ c: 5, deep: "#047857" }, zura],
    [["#10b981", "#047857"], zura],
  ];
  try {
    for (const [stored, [c, deep, on]] of cases) {
      const area = memoryStorage();
      if (stored !== null) area.setItem("novra.accent", typeof stored === "string" ? stored : JSON.stringify(stored));
      vars.clear();
      applyAccent(readAccent(makeStorage(() => area)));
      const got = [vars.get("--accent"), vars.get("--accent-deep"), vars.get("--on-accent")];
      assert.deepEqual(got, [c, deep, on], JSON.stringify(stored));
    }
  } finally {
    globalThis.document = page;
  }
});

test("notification bodies", () => {
  assert.equal(replyBody("а".repeat(150)), "а".repeat(140));
  assert.equal(replyBody("  много   \n пробелов  "), "много пробелов");
  assert.equal(replyBody(""), "Прислал файл");
  assert.equal(progressBody("writing"), "Формулирую ответ…");
  assert.equal(progressBody("tool"), "Работаю над задачей…");
  assert.equal(progressBody("mystery"), "Обрабатываю запрос…");
  assert.equal(agentTitle({ id: "zura~1", name: "Юрист" }), "Юрист · ZURA");
  assert.equal(replyBody("Готово: **отчёт** в `out.pdf`"), "Готово: отчёт в out.pdf");
});

// Where the page's own tooltip goes: below and centred when it fits, above
// at the window's bottom, pulled in at the right edge, never outside.
test("tooltips stay inside the window", () => {
  const view = { width: 1280, height: 820 };
  const size = { width: 120, height: 26 };
  const rect = (left, top, w = 30, h = 30) => ({ left, top, right: left + w, bottom: top + h });
  const cases = [
    // anchor, where it lands
    [rect(600, 20), { left: 555, top: 58, side: "below" }],
    [rect(300, 780), { left: 255, top: 746, side: "above" }],
    [rect(1240, 780), { left: 1154, top: 746, side: "above" }],
    [rect(2, 300), { left: 6, top: 338, side: "below" }],
  ];
  for (const [anchor, at] of cases) assert.deepEqual(tipPlace(anchor, size, view), at, JSON.stringify(anchor));
  // A window too low for either side: the side with more room, still inside.
  assert.deepEqual(tipPlace(rect(10, 10, 30, 20), { width: 100, height: 40 }, { width: 200, height: 60 }), { left: 6, top: 14, side: "below" });
});

test("error reports: platform, cut texts, prose kept on the device, at most 100", () => {
  assert.equal(platformOf("Mozilla/5.0 (Windows NT 10.0; Win64; x64)"), "Windows");
  assert.equal(platformOf("Mozilla/5.0 (X11; Linux x86_64)"), "unknown");
  assert.equal(scrub("TypeError: x is undefined", 300), "TypeError: x is undefined");
  assert.equal(scrub("Ошибка: " + "привет мир как дела у тебя сегодня вечером дорогой", 300), "[вырезано на устройстве]");
  const area = memoryStorage();
  const store = makeStorage(() => area);
  const e = new TypeError("x".repeat(400));
  const r = makeReport({ error: e, file: "novra-app://localhost/assets/main-ABC.js?x=1", line: 42, appVersion: "1.2.3", ua: "Windows", store });
  assert.equal(r.where, "main-ABC.js:42");
  assert.equal(r.errorType, "TypeError");
  assert.equal(r.message.length, 300);
  assert.ok(r.stack.length <= 1200);
  assert.equal(r.deviceId, store.get("novra.reports.deviceId"));
  let kept;
  for (let i = 0; i < 105; i++) kept = queueReport({ n: i }, store);
  assert.equal(kept.length, 100);
  assert.equal(kept[0].n, 5);
});

test("links: the shell's opener stands in only for a missing command", async () => {
  const toasts = [];
  const opened = [];
  const toast = (t) => toasts.push(t);
  const fallback = async (u) => opened.push(u);
  const missing = async () => {
    throw "Command open_url_cmd not found";
  };
  assert.equal(await openExternalUrl("https://novra.app", missing, fallback, toast), "opened-by-shell");
  assert.deepEqual(opened, ["https://novra.app"]);
  const refusing = async () => {
    throw "open_url: в адресе остались опасные знаки: javascript:alert(1)";
  };
  assert.equal(await openExternalUrl("javascript:alert(1)", refusing, fallback, toast), "refused");
  assert.deepEqual(opened, ["https://novra.app"]);
  assert.match(toasts.at(-1), /^Не удалось открыть ссылку: open_url: в адресе остались опасные знаки/);
  assert.equal(await openExternalUrl("https://ok", async () => null, fallback, toast), "opened");

  const shown = [];
  assert.equal(await revealFile("/x", async () => {
    throw "Файл не найден: /x";
  }, async (p) => shown.push(p), toast), "refused");
  assert.deepEqual(shown, []);
  assert.match(toasts.at(-1), /Не удалось показать файл/);
  assert.equal(await revealFile("/x", async () => {
    throw "Эта функция пока недоступна в этой версии приложения.";
  }, async (p) => shown.push(p), toast), "shown-by-shell");
});
