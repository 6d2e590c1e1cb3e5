import "./setup.mjs";
import assert from "node:assert/strict";
import { test } from "node:test";
import { configToSave, hotkeyPress, hotkeyShown, hotkeyToApply, isMacLike, keyCaps, keyNameOf, seenNotes, waitText } from "../../../frontend/src/app/settings-rules.js";

const held = { maxConcurrent: 2, claudeTimeoutSec: 600, apiPort: 8741, apiEnabled: false, supportAgentUrl: "",
  pillHotkey: "Alt+Space", pillPos: { x: 1, y: 2 }, ttsVoice: "ru_RU-denis-medium" };
const form = (conc, timeout, port, extra = {}) => ({ maxConcurrent: conc, claudeTimeoutSec: timeout, apiPort: port, apiEnabled: true, supportAgentUrl: "  https://s.example/x  ", ...extra });

test("a save keeps what the form does not show and puts the form's numbers in bounds", () => {
  const cases = [
    [form("", "", ""), [1, 180, 8741]],
    [form("0", "0", "0"), [1, 180, 8741]],
    [form("-3", "5", "70000"), [1, 10, 70000]],
    [form("abc", "x", "y"), [1, 180, 8741]],
    [form("4", "900", "9000"), [4, 900, 9000]],
  ];
  for (const [f, [c, t, p]] of cases) {
    const out = configToSave(held, f);
    assert.deepEqual([out.maxConcurrent, out.claudeTimeoutSec, out.apiPort], [c, t, p], JSON.stringify(f));
    assert.equal(out.pillHotkey, "Alt+Space");
    assert.deepEqual(out.pillPos, { x: 1, y: 2 });
    assert.equal(out.ttsVoice, "ru_RU-denis-medium");
    assert.equal(out.apiEnabled, true);
    assert.equal(out.supportAgentUrl, "https://s.example/x");
    assert.equal(out.supportAgentId, "suppdsk");
  }
  assert.equal(configToSave({ supportAgentId: "mine" }, form("1", "1", "1")).supportAgentId, "mine");
});

test("recording a hot key: modifiers in order, the key by its place on the keyboard, the keypad and bare letters waiting", () => {
  const press = (code, mods = {}) => hotkeyPress({ code, metaKey: false, ctrlKey: false, altKey: false, shiftKey: false, ...mods });
  const cases = [
    [press("ShiftLeft", { shiftKey: true }), { done: false, shown: "Shift", needMod: false }],
    [press("Space", { shiftKey: true }), { done: true, shown: "Shift+Space", needMod: false }],
    [press("KeyK", { ctrlKey: true, metaKey: true }), { done: true, shown: "CmdOrCtrl+K", needMod: false }],
    [press("KeyK", { ctrlKey: true, shiftKey: true }), { done: true, shown: "Ctrl+Shift+K", needMod: false }],
    [press("Digit7", { altKey: true }), { done: true, shown: "Alt+7", needMod: false }],
    [press("F13", { ctrlKey: true }), { done: true, shown: "Ctrl+F13", needMod: false }],
    [press("ArrowLeft", { altKey: true, shiftKey: true }), { done: true, shown: "Alt+Shift+Left", needMod: false }],
    [press("Numpad5", { ctrlKey: true }), { done: false, shown: "Ctrl", needMod: false }],
    [press("KeyA"), { done: false, shown: null, needMod: true }],
  ];
  for (const [got, want] of cases) assert.deepEqual(got, want);
  for (const [code, name] of [["Backslash", "\\"], ["Quote", "'"], ["F25", ""], ["IntlBackslash", ""], ["MetaLeft", ""], ["Backquote", "`"]])
    assert.equal(keyNameOf(code), name, code);
});

test("key caps of a hot key on a Mac and elsewhere, in both languages", () => {
  assert.deepEqual(keyCaps("CmdOrCtrl+Shift+Space", false, "ru"), ["Ctrl", "Shift", "Пробел"]);
  assert.deepEqual(keyCaps("CmdOrCtrl+Shift+Space", true, "en"), ["⌘", "⇧", "Space"]);
  assert.deepEqual(keyCaps("", false, "en"), ["Ctrl", "Shift", "Space"]);
  assert.deepEqual(keyCaps("super+control+option+KeyM", true, "ru"), ["⌘", "⌃", "⌥", "M"]);
  assert.deepEqual(keyCaps("meta+ alt ++ return", false, "ru"), ["Win", "Alt", "Enter"]);
  assert.deepEqual(keyCaps("Ctrl+k+PageUp", false, "ru"), ["Ctrl", "K", "PageUp"]);
  assert.equal(isMacLike("MacIntel", ""), true);
  assert.equal(isMacLike("Linux x86_64", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)"), true);
  assert.equal(isMacLike("Win32", "Mozilla/5.0 (Windows NT 10.0)"), false);
});

test("the lock screen's wait and the release notes seen", () => {
  for (const [ms, text] of [[245000, "4:05"], [29001, "0:30"], [30000, "0:30"], [1, "0:01"], [0, "0:00"]]) assert.equal(waitText(ms), text);
  assert.deepEqual(seenNotes('["a", 3, "b"]'), ["a", "b"]);
  assert.deepEqual(seenNotes('{"a":1}'), []);
  assert.deepEqual(seenNotes("broken"), []);
  assert.deepEqual(seenNotes(null), []);
});

test("the hot key reads as on this keyboard; the stored accelerator keeps its form", () => {
  // [stored, shown away from a Mac, shown on a Mac]
  const shown = [
    ["CmdOrCtrl+Shift+Space", "Ctrl+Shift+Space", "CmdOrCtrl+Shift+Space"],
    ["commandorcontrol+Alt+K", "Ctrl+Alt+K", "commandorcontrol+Alt+K"],
    ["Alt+Space", "Alt+Space", "Alt+Space"],
    ["Ctrl+Shift+M", "Ctrl+Shift+M", "Ctrl+Shift+M"],
  ];
  for (const [stored, pc, mac] of shown) {
    assert.equal(hotkeyShown(stored, false), pc, stored);
    assert.equal(hotkeyShown(stored, true), mac, stored);
  }
  // Applying what the field shows unchanged sends the stored form; a typed
  // combination goes as typed.
  const apply = [
    ["Ctrl+Shift+Space", "CmdOrCtrl+Shift+Space", "CmdOrCtrl+Shift+Space"],
    [" Ctrl+Shift+Space ", "CmdOrCtrl+Shift+Space", "CmdOrCtrl+Shift+Space"],
    ["Ctrl+Alt+Space", "CmdOrCtrl+Shift+Space", "Ctrl+Alt+Space"],
    ["Alt+Space", "", "Alt+Space"],
  ];
  for (const [field, stored, sent] of apply) assert.equal(hotkeyToApply(field, stored, false), sent, field);
});
