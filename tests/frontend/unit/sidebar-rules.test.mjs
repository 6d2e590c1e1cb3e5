import "./setup.mjs";
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  addressName, agentsForCache, cachedPins, capital, cleanPrefs, deleteFolder, groupAgents, hideAgent, initialLook, intoNewFolder,
  moveToFolder, newFolderId, noUnread, officePins, PIN_LIMIT, pinOffered, readElsewhere, readHere, renameFolder, showAgent,
  takeOutOfFolders, toggled, unreadFromSnapshot,
} from "../../../frontend/src/app/sidebar/rules.js";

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

test("the folder menus' changes leave the other folders and the hidden list as they were", () => {
  const p = { folders: [{ id: "f_1", name: "1", agentIds: ["a", "b"] }, { id: "f_2", name: "2", agentIds: ["c"] }], hidden: ["h", "a"] };
  const frozen = JSON.stringify(p);
  assert.deepEqual(showAgent(p, "a"), { ...p, hidden: ["h"] });
  assert.deepEqual(takeOutOfFolders(p, "a").folders.map((f) => f.agentIds), [["b"], ["c"]]);
  assert.deepEqual(renameFolder(p, "f_2", "Клиенты").folders.map((f) => f.name), ["1", "Клиенты"]);
  assert.deepEqual(deleteFolder(p, "f_1"), { folders: [p.folders[1]], hidden: ["h", "a"] });
  // A new folder goes last and takes its agent out of its old folder and
  // out of the hidden list.
  const made = intoNewFolder(p, { id: "f_3", name: "3", agentIds: [] }, "a");
  assert.deepEqual(made.folders.map((f) => [f.id, f.agentIds]), [["f_1", ["b"]], ["f_2", ["c"]], ["f_3", ["a"]]]);
  assert.deepEqual(made.hidden, ["h"]);
  assert.equal(JSON.stringify(p), frozen, "the preferences given are not changed");
  assert.match(newFolderId(() => 0.999), /^f_[a-z0-9]{8}$/);
  assert.equal(newFolderId(() => 0), "f_aaaaaaaa");
});

test("a list value toggles in and out", () => {
  assert.deepEqual(toggled([], "a"), ["a"]);
  assert.deepEqual(toggled(["a", "b"], "a"), ["b"]);
  assert.deepEqual(toggled(["b"], "a"), ["b", "a"]);
});

test("pins read back from this computer: any id when kept here, the office's pattern otherwise, at most the limit", () => {
  const many = Array.from({ length: PIN_LIMIT + 5 }, (_, i) => `a${i}`);
  const cases = [
    // kept, list, mode
    [{ agents: ["анна", "bob", "", 7], local: true }, ["анна", "bob"], "local"],
    [{ agents: ["анна", "bob", "bad id!", "x".repeat(33)], local: false }, ["bob"], "unknown"],
    [{ agents: many, local: true }, many.slice(0, PIN_LIMIT), "local"],
    [{ agents: "bob" }, [], "unknown"],
    [null, [], "unknown"],
  ];
  for (const [kept, list, mode] of cases) assert.deepEqual(cachedPins(kept), { list, mode }, JSON.stringify(kept));
  assert.deepEqual(officePins(["bob", "анна", 12, "-x", "a_b-c"]), ["bob", 12, "a_b-c"]);
});

test("an agent's menu offers pinning by where pins are kept and who is signed in", () => {
  const cases = [
    // agentId, kind, signedIn, mode, pinned list, offered
    ["bob", "local", false, "unknown", [], true],
    ["анна", "local", false, "unknown", [], false],
    ["анна", "local", false, "local", [], true],
    ["анна", "local", false, "bridge", ["анна"], true],
    ["bob", "local", true, "bridge", [], false],
    ["bob", "http", true, "bridge", [], true],
    ["bob", "local", true, "local", [], true],
    ["анна", "http", true, "bridge", [], false],
  ];
  for (const [agentId, kind, signedIn, mode, list, offered] of cases) {
    assert.equal(pinOffered({ agentId, kind, signedIn, pins: { mode, list } }), offered, `${agentId} ${kind} ${signedIn} ${mode}`);
  }
});

test("a snapshot of unread counts leaves alone the chats being marked read right now", () => {
  const unread = {
    a: { own: 2, total: 5, topics: { t1: 3 } },
    b: { own: 1, total: 1, topics: {} },
    keep: { own: 9, total: 9, topics: {} },
  };
  const snap = {
    me: "anna",
    agents: [
      { agentId: "a", unread: 4, unreadTotal: 10, topics: [{ topicId: "t1", unread: 6 }, { id: "t2", unread: "2" }] },
      { id: "b", unread: 3 },
      { agentId: "c", unread: "x", topics: [{ topicId: "t", unread: null }] },
      { unread: 5 },
    ],
  };
  const pending = new Set(["a|t1"]);
  const changed = unreadFromSnapshot(unread, snap, pending);
  assert.deepEqual(changed, {
    // the topic being read keeps its shown count, and so does the total
    a: { own: 4, total: 5, topics: { t1: 3, t2: 2 } },
    b: { own: 3, total: 3, topics: {} },
    c: { own: 0, total: 0, topics: { t: 0 } },
  });
  assert.equal(unread.a.own, 2, "the counts given are not changed");
  // The agent's own chat being read keeps its count and the total.
  assert.deepEqual(unreadFromSnapshot(unread, { agents: [{ agentId: "b", unread: 7 }] }, new Set(["b|"])).b, { own: 1, total: 1, topics: {} });
  assert.deepEqual(unreadFromSnapshot(unread, null, pending), {});
});

test("reading a chat here or elsewhere moves the total by that chat's count", () => {
  const cur = { own: 2, total: 7, topics: { t1: 3, t2: 2 } };
  assert.deepEqual(readHere(cur, "t1"), { own: 2, total: 4, topics: { t1: 0, t2: 2 } });
  assert.deepEqual(readHere(cur, null), { own: 0, total: 5, topics: { t1: 3, t2: 2 } });
  assert.deepEqual(readHere(noUnread(), "new"), { own: 0, total: 0, topics: { new: 0 } });
  assert.deepEqual(readHere({ own: 5, total: 1, topics: {} }, null).total, 0, "never below nothing");
  // Elsewhere, `n` are left unread: the total follows the difference.
  assert.deepEqual(readElsewhere(cur, "t1", 1), { own: 2, total: 5, topics: { t1: 1, t2: 2 } });
  assert.deepEqual(readElsewhere(cur, "t9", 4), { own: 2, total: 11, topics: { t1: 3, t2: 2, t9: 4 } });
  assert.deepEqual(readElsewhere(cur, null, 0), { own: 0, total: 5, topics: { t1: 3, t2: 2 } });
  assert.deepEqual(cur, { own: 2, total: 7, topics: { t1: 3, t2: 2 } }, "the counts given are not changed");
});

test("an address is called by its helper's or agent's name, else by its id", () => {
  const agent = { id: "anna", name: "Анна", subagents: [{ id: "s1", name: "Юрист" }, { id: "s2" }] };
  const cases = [
    [agent, { agentId: "anna", subId: "" }, "Анна"],
    [agent, { agentId: "anna", subId: "s1" }, "Юрист"],
    [agent, { agentId: "anna", subId: "s2" }, "s2"],
    [agent, { agentId: "anna", subId: "s9" }, "s9"],
    [{ id: "bob", subAgents: [{ id: "x", name: "Икс" }] }, { agentId: "bob", subId: "x" }, "Икс"],
    [{ id: "bob" }, { agentId: "bob", subId: "" }, "bob"],
    [null, { agentId: "gone", subId: "" }, "gone"],
  ];
  for (const [a, address, name] of cases) assert.equal(addressName(a, address), name, JSON.stringify(address));
  assert.deepEqual(["активен", "", "x"].map(capital), ["Активен", "", "X"]);
});

test("an agent without a picture shows its initial on its own colour, else on the default one", () => {
  const cases = [
    [{ name: " анна", color: "#112233" }, { letter: "А", bg: "#112233" }],
    [{ avatarInitial: "z", name: "Анна", color: "red" }, { letter: "Z", bg: "#5b6478" }],
    [{ id: "bob", color: "#12345" }, { letter: "B", bg: "#5b6478" }],
    [{}, { letter: "?", bg: "#5b6478" }],
    [null, { letter: "?", bg: "#5b6478" }],
  ];
  for (const [agent, look] of cases) assert.deepEqual(initialLook(agent), look, JSON.stringify(agent));
});
