import "./setup.mjs";
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  avatarMime, modelDisplay, previewShown, previewText, previewTime, recordRecent, statusView, unreadBadge,
} from "../../../frontend/src/app/agent-view.js";

test("model display names", () => {
  const cases = [
    ["", "—"], [null, "—"],
    ["claude-sonnet-4-5", "Sonnet 4.5"],
    ["claude-opus-4-1", "Opus 4.1"],
    ["claude-opus-4-1-20250805", "Opus 4.1"],
    ["claude-3-5-sonnet-20241022", "Sonnet 3.5"],
    ["claude-3-haiku-20240307", "Haiku 3"],
    ["sonnet", "Sonnet"], ["OPUS", "Opus"], ["fable_2", "Fable 2"],
    ["claude-instant-v1", "Instant V1"], ["claude", "Claude"], ["claude-", "Claude"],
    ["gpt_4o-mini", "Gpt 4o Mini"],
  ];
  for (const [model, shown] of cases) assert.equal(modelDisplay(model), shown, String(model));
});

test("status presentation", () => {
  assert.deepEqual(statusView({ status: "active" }, {}), { icon: "🟢", key: "rstatus.active", dot: "online", dim: false });
  assert.equal(statusView({ status: "no-connection" }).dot, "busy");
  assert.ok(statusView({ status: "no-connection" }).dim);
  assert.ok(statusView({ status: "stopped" }).dim);
  assert.equal(statusView({ status: "error" }).dot, "error");
  assert.equal(statusView({ status: "weird" }).key, "rstatus.checking");
  assert.equal(statusView(undefined, { status: "online" }).key, "status.online");
  assert.equal(statusView(undefined, { status: "busy" }).dot, "busy");
  assert.ok(statusView(undefined, { status: "offline" }).dim);
});

test("preview time: today, yesterday, older", () => {
  const now = new Date(2026, 11, 13, 15, 0);
  const s = (d) => d.getTime() / 1000;
  assert.equal(previewTime(s(new Date(2026, 11, 13, 9, 5)), now), "09:05");
  assert.equal(previewTime(s(new Date(2026, 11, 12, 23, 59)), now), "вчера");
  assert.equal(previewTime(s(new Date(2026, 11, 12, 0, 0)), now, "en"), "yesterday");
  assert.equal(previewTime(s(new Date(2026, 11, 10, 12, 0)), now), "10.12");
});

test("preview text and unread badge", () => {
  assert.equal(previewText({ role: "user", text: " привет\n  мир " }), "Вы: привет мир");
  assert.equal(previewText({ role: "assistant", text: "", attachments: [{}] }), "файл");
  assert.equal(previewText({ role: "user", text: "", attachments: [] }), "");
  // A kept preview shows its two words in the window's language.
  const shown = [["Вы: привет", "Вы: привет", "You: привет"], ["файл", "файл", "file"], ["файлы готовы", "файлы готовы", "файлы готовы"], ["Ok", "Ok", "Ok"]];
  for (const [kept, ru, en] of shown) assert.deepEqual([previewShown(kept, "ru"), previewShown(kept, "en")], [ru, en], kept);
  assert.deepEqual([0, -1, undefined, 7, 99, 100, 150].map(unreadBadge), ["", "", "", "7", "99", "99+", "99+"]);
  assert.equal(avatarMime("/a/b.JPG"), "image/jpeg");
  assert.equal(avatarMime("x.svg"), "image/svg+xml");
  assert.equal(avatarMime("x"), "image/png");
});

test("a recent mark is replaced only by one not older", () => {
  let r = recordRecent({}, "a", 100, "x".repeat(300));
  assert.equal(r.a.text.length, 200);
  assert.equal(recordRecent(r, "a", 99, "old").a.ts, "100");
  assert.equal(recordRecent(r, "a", 100, "same").a.text, "same");
});
