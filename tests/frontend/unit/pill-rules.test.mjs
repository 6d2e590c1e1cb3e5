import "./setup.mjs";
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  avatarInk, avatarLetter, barsFor, clampHeight, currentFrom, doneModeHeight, hintFor, imageTypeOf, isNoise, levelOf,
  messageIdFor, moveHighlight, newMessageId, pickerGroups, pillAgents, promptOf, readRecent, rmsOf, smoothLevel,
  textModeHeight, timerText, turnOutcome, withRecent,
} from "../../../frontend/src/pill/rules.js";

test("noise: the recogniser's phrases for silence, any case, and texts with at most one letter or digit", () => {
  const cases = [
    ["спасибо.", true], ["СПАСИБО.", true], ["  Thanks for watching ", true], ["э", true], ["...", true], ["?!", true],
    ["", true], ["   ", true], ["a1", false], ["Позвони Анне", false], ["спасибо большое", false], ["5", true], ["12", false],
  ];
  for (const [text, noise] of cases) assert.equal(isNoise(text), noise, JSON.stringify(text));
});

test("the level: −50 dB is silence, −8 dB full, a rise followed fast and a fall slowly", () => {
  assert.equal(levelOf(0), 0);
  assert.equal(levelOf(10 ** (-50 / 20)), 0);
  assert.ok(Math.abs(levelOf(10 ** (-8 / 20)) - 1) < 1e-9);
  assert.equal(levelOf(1), 1);
  assert.ok(Math.abs(levelOf(10 ** (-29 / 20)) - 0.5) < 1e-9);
  assert.equal(rmsOf(new Uint8Array(512).fill(128)), 0);
  assert.equal(rmsOf(Uint8Array.from({ length: 4 }, (_, i) => (i % 2 ? 0 : 255))) > 0.99, true);
  assert.equal(smoothLevel(0, 1), 0.6);
  assert.equal(smoothLevel(1, 0), 0.75);
});

test("the hint and the timer", () => {
  assert.deepEqual(hintFor(false, 2999), { kind: "listen", text: "Говорите…" });
  assert.deepEqual(hintFor(false, 3000), { kind: "warn", text: "Микрофон молчит", icon: "mic_off" });
  assert.deepEqual(hintFor(true, 9000), { kind: "none" });
  assert.equal(timerText(0), "0:00");
  assert.equal(timerText(65000), "1:05");
  assert.equal(timerText(599999), "9:59");
});

test("bars: right-aligned, newest on the right, at least 3 px high, fading to the left", () => {
  const bars = barsFor([0.5, 1], 33, 40);
  assert.equal(bars.length, 6); // floor((33 + 3) / 6)
  assert.equal(bars.at(-1).x + 3, 33);
  assert.equal(bars.at(-1).h, 3 + 1 * (40 - 5));
  assert.equal(bars.at(-2).h, 3 + 0.5 * (40 - 5));
  assert.equal(bars[0].h, 3);
  assert.equal(bars[0].y, (40 - 3) / 2);
  assert.equal(bars[0].alpha, 0.18);
  assert.equal(bars.at(-1).alpha, 1);
  assert.equal(barsFor([], 1, 10).length, 1);
});

test("window heights: mode text fits the text up to 230 px, mode done its line, every height within 72 and 520", () => {
  assert.equal(textModeHeight(54, 69, 54), 197);
  assert.equal(textModeHeight(54, 900, 54), 358);
  // The outcome line's window: the bar of one line is the smallest window.
  assert.equal(doneModeHeight(58), 72);
  assert.equal(doneModeHeight(99), 113);
  for (const [asked, got] of [[10, 72], [1000, 520], [197.4, 197], [380, 380], [NaN, 72]]) assert.equal(clampHeight(asked), got);
});

const A = (id, name, kind = "local", extra = {}) => ({ id, name, connector: { kind }, ...extra });
const list = pillAgents([A("demo", "Демо", "mock"), A("anna", "Анна"), A("boris", "Борис", "ssh"), A("vera", "Вера", "http")]);

test("the addressee: the demo agents never, the stored one, else the first recent one listed, else the first", () => {
  assert.deepEqual(list.map((a) => a.id), ["anna", "boris", "vera"]);
  const cases = [
    ["boris", '["vera"]', "boris"],
    ["gone", '["gone","vera","anna"]', "vera"],
    ["demo", '["demo"]', "anna"],
    [null, "not json", "anna"],
    [null, '[1,"vera"]', "anna"],
  ];
  for (const [stored, recent, want] of cases) assert.equal(currentFrom(list, stored, recent), want, `${stored} ${recent}`);
  assert.equal(currentFrom([], "anna", '["anna"]'), "");
  assert.equal(pillAgents(null).length, 0);
});

test("recent agents: the newest first, each once, at most six", () => {
  let r = [];
  for (const id of ["a", "b", "c", "a", "d", "e", "f", "g"]) r = withRecent(r, id);
  assert.deepEqual(r, ["g", "f", "e", "d", "a", "c"]);
  assert.deepEqual(readRecent('{"a":1}'), []);
  assert.deepEqual(withRecent("broken", "x"), ["x"]);
});

test("the picker: recent first without a search, matches in any case with one", () => {
  const g = pickerGroups(list, "", '["vera","gone"]');
  assert.deepEqual(g.recent.map((a) => a.id), ["vera"]);
  assert.deepEqual(g.rest.map((a) => a.id), ["anna", "boris"]);
  const s = pickerGroups(list, "  БОР ", '["vera"]');
  assert.deepEqual(s.recent, []);
  assert.deepEqual(s.rest.map((a) => a.id), ["boris"]);
  assert.deepEqual(pickerGroups(list, "zz", "[]"), { recent: [], rest: [] });
  assert.equal(moveHighlight(-1, 3, -1), 2);
  assert.equal(moveHighlight(-1, 3, 1), 0);
  assert.equal(moveHighlight(2, 3, 1), 2);
  assert.equal(moveHighlight(0, 3, -1), 0);
  assert.equal(moveHighlight(0, 0, 1), -1);
});

test("avatars and the recogniser's hint", () => {
  assert.equal(avatarLetter({ avatarInitial: "ж", name: "Анна" }), "Ж");
  assert.equal(avatarLetter({ name: "ёлка" }), "Ё");
  assert.equal(avatarLetter({}), "?");
  assert.equal(avatarInk("#f5f5f5"), "#0A0D10");
  assert.equal(avatarInk("#1e40af"), "#FFFFFF");
  assert.equal(avatarInk("red"), null);
  for (const [path, type] of [["a.PNG", "image/png"], ["a.jpeg", "image/jpeg"], ["a.JPG", "image/jpeg"], ["a.webp", "image/webp"], ["a.gif", "image/png"]])
    assert.equal(imageTypeOf(path), type);
  assert.equal(promptOf([A("x", "Анна"), A("y", ""), A("z", "Борис")]), "Анна, Борис");
  assert.equal(promptOf(Array.from({ length: 40 }, (_, i) => A(String(i), `Агент номер ${i}`))).length, 220);
});

test("message ids: the same text to the same agent keeps its id, a changed letter or agent gets a new one", () => {
  assert.match(newMessageId(1700000000000, () => 0.5), /^pill-[0-9a-z]+i{8}$/);
  let n = 0;
  const make = () => `id${++n}`;
  const last = { agentId: "anna", text: "Позвони", id: "first" };
  assert.equal(messageIdFor(last, "anna", "Позвони", make), "first");
  assert.equal(messageIdFor(last, "anna", "Позвонь", make), "id1");
  assert.equal(messageIdFor(last, "boris", "Позвони", make), "id2");
  assert.equal(messageIdFor(null, "anna", "Позвони", make), "id3");
});

test("a send's progress: what shows and what is notified", () => {
  const name = "Анна";
  const sent = { kind: "ok", text: "Отправлено: Анна", closing: true };
  const rows = [
    [false, { type: "saved" }, { accepted: true, show: sent, notify: null }],
    [true, { type: "saved" }, { accepted: true, show: null, notify: null }],
    [true, { type: "done", isError: true }, { accepted: true, show: null, notify: "Агент не смог ответить, откройте чат" }],
    [true, { type: "done", isError: true, dropped: true }, { accepted: true, show: null, notify: null }],
    [true, { type: "done", text: " Готово,\n\nзвоню " }, { accepted: true, show: null, notify: "Готово, звоню" }],
    [true, { type: "done", text: "" }, { accepted: true, show: null, notify: "Агент ответил" }],
    [false, { type: "done", isError: true, text: "Агент 'boris' не найден" },
      { accepted: false, show: { kind: "err", text: "Не отправилось: Агент 'boris' не найден", closing: false, stayMs: 2400 }, notify: "Не удалось отправить задачу" }],
    // A refusal's mark is the window's, never shown; the reason is whole.
    [false, { type: "done", isError: true, text: "ASSISTANT_REFUSED:Claude CLI на этом компьютере не выполнил вход в аккаунт.\nNot logged in" },
      { accepted: false, show: { kind: "err", text: "Не отправилось: Claude CLI на этом компьютере не выполнил вход в аккаунт. Not logged in", closing: false,
        stayMs: 2400 + 40 * ("Claude CLI на этом компьютере не выполнил вход в аккаунт. Not logged in".length - 48) }, notify: "Не удалось отправить задачу" }],
    [false, { type: "done", isError: true, text: "  " }, { accepted: false, show: { kind: "err", text: "Не отправилось", closing: false, stayMs: 2400 }, notify: "Не удалось отправить задачу" }],
    [false, { type: "done", text: "" }, { accepted: true, show: sent, notify: "Задача принята" }],
  ];
  for (const [accepted, event, want] of rows) assert.deepEqual(turnOutcome(accepted, event, name), want, JSON.stringify(event));
  // A reason is shown whole, its white space folded; the line stays 2.4 s,
  // and 40 ms more for each character of the reason beyond 48.
  const missing = "Claude CLI не найден ('claude') — установите claude или проверьте PATH";
  const long = turnOutcome(false, { type: "done", isError: true, text: `  ${missing.replace(" — ", "\n — ")}\n` }, name).show;
  assert.equal(long.text, `Не отправилось: ${missing}`);
  assert.equal(long.stayMs, 2400 + 40 * ([...missing].length - 48));
  assert.equal(turnOutcome(false, { type: "done", isError: true, text: "x".repeat(48) }, name).show.stayMs, 2400);
  assert.equal(turnOutcome(false, { type: "done", isError: true, text: "x".repeat(300) }, name).show.text, `Не отправилось: ${"x".repeat(300)}`);
  assert.equal(turnOutcome(true, { type: "done", text: "y".repeat(200) }, name).notify.length, 140);
});
