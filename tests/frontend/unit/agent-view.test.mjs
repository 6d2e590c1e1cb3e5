import "./setup.mjs";
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  agentsForCache, avatarMime, cleanPrefs, groupAgents, hideAgent, modelDisplay, moveToFolder, previewShown, previewText,
  previewTime, recordRecent, statusView, unreadBadge,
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

const A = (id, extra = {}) => ({ id, name: id.toUpperCase(), role: "", connector: { kind: "local" }, ...extra });

test("groups: pinned, mine by recency, zura, folders, hidden", () => {
  const agents = [A("a"), A("b"), A("c"), A("d"), A("zura~z"), A("h")];
  const now = 1_000_000;
  const groups = groupAgents({
    agents, pins: ["c"], nowSeconds: now,
    recent: { b: { ts: String(now - 60) }, a: { ts: String(now - 3600) }, d: { ts: String(now - 49 * 3600) } },
    prefs: { folders: [{ id: "f_1", name: "Клиенты", agentIds: ["d"] }], hidden: ["h"] },
  });
  assert.deepEqual(groups.map((g) => g.kind), ["pinned", "mine", "zura", "folder", "hidden"]);
  assert.deepEqual(groups[0].rows.map((a) => a.id), ["c"]);
  assert.deepEqual(groups[1].rows.map((a) => a.id), ["b", "a"]);
  assert.equal(groups[3].count, 1);
  assert.equal(groups[4].collapsed, true);
});

test("a search that matches only a hidden agent opens the hidden group", () => {
  const agents = [A("a", { name: "Анна" }), A("h", { name: "Скрытный", role: "Бухгалтер" })];
  const prefs = { folders: [{ id: "f_1", name: "Пусто", agentIds: ["a"] }], hidden: ["h"] };
  const searched = groupAgents({ agents, prefs, search: "бухг" });
  assert.deepEqual(searched.map((g) => [g.kind, g.collapsed]), [["hidden", false]]);
  const cleared = groupAgents({ agents, prefs, search: "" });
  assert.deepEqual(cleared.map((g) => [g.kind, g.collapsed]), [["folder", false], ["hidden", true]]);
  assert.deepEqual(groupAgents({ agents, prefs, search: "нет такого" }), []);
  const collapsed = groupAgents({ agents, prefs, collapsed: ["f_1"] });
  assert.equal(collapsed[0].collapsed, true);
});

test("folders and hiding keep an agent in one place", () => {
  let p = { folders: [{ id: "f_1", name: "1", agentIds: ["a"] }, { id: "f_2", name: "2", agentIds: [] }], hidden: ["a"] };
  p = moveToFolder(p, "a", "f_2");
  assert.deepEqual(p, { folders: [{ id: "f_1", name: "1", agentIds: [] }, { id: "f_2", name: "2", agentIds: ["a"] }], hidden: [] });
  p = hideAgent(p, "a");
  assert.deepEqual(p.folders.map((f) => f.agentIds), [[], []]);
  assert.deepEqual(p.hidden, ["a"]);
  assert.deepEqual(cleanPrefs({ folders: [{ id: "x", name: "" }, { id: "y", name: "Y", agentIds: ["a", 3] }, null], hidden: ["a", {}] }),
    { folders: [{ id: "y", name: "Y", agentIds: ["a"] }], hidden: ["a"] });
});

test("the cached agent list carries no demo agents and no secrets", () => {
  const cached = agentsForCache([
    { id: "m", connector: { kind: "mock" } },
    { id: "h", name: "H", apiKeyFile: "k", sessionToken: "s", connector: { kind: "http", url: "u", token: "t", authToken: "x", sessionId: "y" } },
  ]);
  assert.deepEqual(cached, [{ id: "h", name: "H", apiKeyFile: "k", connector: { kind: "http", url: "u" } }]);
});
