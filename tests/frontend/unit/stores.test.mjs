import { memoryStorage } from "./setup.mjs";
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  accountKey, accountStoreKey, bridgeScope, legacyAccountKey, makeStorage, migrateAccountStores,
} from "../../../frontend/src/ui/storage.js";
import {
  brandForStorage, durableGet, durableSet, loadSpill, MAX_STORED_LOGO, updatePrefs, withThisComputer, writeThisComputer,
} from "../../../frontend/src/ui/prefs.js";

test("storage failures give defaults and report lost writes", () => {
  const area = memoryStorage();
  const s = makeStorage(() => area);
  assert.equal(s.set("a", "1"), true);
  area.full = true;
  assert.equal(s.set("b", "2"), false);
  assert.equal(s.get("b"), null);
  const off = makeStorage(() => {
    throw new Error("disabled");
  });
  assert.equal(off.get("x"), null);
  assert.equal(off.set("x", "1"), false);
  assert.deepEqual(off.getJson("x", []), []);
  s.set("bad", "{oops");
  assert.deepEqual(s.getJson("bad", { d: 1 }), { d: 1 });
});

test("account keys separate bridges and tenants", () => {
  assert.equal(accountKey({}), "local");
  assert.equal(accountKey({ login: " Anna ", tenantId: "T1", bridge: "https://b.example.ru/" }), "b:https://b.example.ru|t:t1|u:anna");
  assert.notEqual(accountKey({ login: "anna", bridge: "https://one.example" }), accountKey({ login: "anna", bridge: "https://two.example" }));
  assert.equal(bridgeScope("https://bridge-reserve.novra.app:9443"), bridgeScope("https://bridge.novra.app"));
  assert.equal(bridgeScope("HTTP://127.0.0.1:8080/base/"), "http://127.0.0.1:8080/base");
  assert.equal(legacyAccountKey({ login: " Anna " }), "anna");
  assert.equal(legacyAccountKey({ tenantId: "T" }), "t");
  assert.equal(legacyAccountKey({}), "local");
});

test("older per-login stores move once under the account key", () => {
  const area = memoryStorage({
    "novra.outbox:anna": '[{"clientMsgId":"m1"}]',
    "novra.composer.drafts:anna": '{"x":"draft"}',
    "novra.account.agents:account:anna": "[1]",
    "novra.pinned:anna": '{"agents":["a"]}',
    "novra.composer.drafts": "{}",
    "novra.unsure": "{}",
  });
  const s = makeStorage(() => area);
  const acc = { login: "anna", tenantId: "t1", bridge: "https://b.example.ru" };
  migrateAccountStores(acc, s);
  const d = area.dump();
  assert.equal(d[accountStoreKey("novra.outbox", acc)], '[{"clientMsgId":"m1"}]');
  assert.equal(d[accountStoreKey("novra.composer.drafts", acc)], '{"x":"draft"}');
  assert.equal(d[accountStoreKey("novra.account.agents", acc)], "[1]");
  assert.equal(d[accountStoreKey("novra.pinned", acc)], '{"agents":["a"]}');
  for (const k of ["novra.outbox:anna", "novra.composer.drafts:anna", "novra.account.agents:account:anna",
    "novra.composer.drafts", "novra.unsure"]) assert.ok(!(k in d), k);
  // A second account of the same login finds nothing to take.
  const other = { login: "anna", tenantId: "t2", bridge: "https://other.example" };
  migrateAccountStores(other, s);
  assert.equal(area.dump()[accountStoreKey("novra.outbox", other)], undefined);
});

test("the unsuffixed outbox joins the current account's without losing messages", () => {
  const acc = { login: "anna", tenantId: "t", bridge: "https://b" };
  const area = memoryStorage({
    "novra.outbox": '[{"clientMsgId":"old"},{"clientMsgId":"dup"}]',
    [accountStoreKey("novra.outbox", acc)]: '[{"clientMsgId":"dup"},{"clientMsgId":"new"}]',
  });
  migrateAccountStores(acc, makeStorage(() => area));
  const d = area.dump();
  assert.deepEqual(JSON.parse(d[accountStoreKey("novra.outbox", acc)]).map((m) => m.clientMsgId), ["old", "dup", "new"]);
  assert.ok(!("novra.outbox" in d));
});

// prefs.json as the native side keeps it: one value, read and written whole.
function prefsFile(initial = { folders: [], hidden: [] }, { failWrite = false, delay = 0 } = {}) {
  const file = { value: initial, writes: [], active: 0, maxActive: 0 };
  file.call = async (cmd, args) => {
    file.active++;
    file.maxActive = Math.max(file.maxActive, file.active);
    try {
      await new Promise((r) => setTimeout(r, delay));
      if (cmd === "local_prefs_read") return structuredClone(file.value);
      if (cmd === "local_prefs_write") {
        if (failWrite) throw "Запись prefs: No space left on device (os error 28)";
        file.value = structuredClone(args.prefs);
        file.writes.push(file.value);
        return null;
      }
      throw `Command ${cmd} not found`;
    } finally {
      file.active--;
    }
  };
  return file;
}

test("thisComputer writer keeps other keys, drops secret-looking ones, refuses foreign shapes", async () => {
  const file = prefsFile({ keep: 1, sessionToken: "s", myPassword: "p", Secret: 1, thisComputer: { v: 1, owner: "this-computer", folders: [] } });
  await writeThisComputer({ folders: [{ id: "f_1", name: "A", agentIds: [] }], hidden: ["x"] }, file.call);
  assert.deepEqual(file.value, {
    keep: 1,
    thisComputer: { v: 1, owner: "this-computer", folders: [{ id: "f_1", name: "A", agentIds: [] }], hidden: ["x"] },
  });
  assert.throws(() => withThisComputer({ thisComputer: { v: 2, owner: "this-computer" } }, {}), /раздел другого формата/);
  assert.throws(() => withThisComputer({ thisComputer: [] }, {}), /раздел другого формата/);
  const arr = prefsFile([1, 2]);
  await assert.rejects(writeThisComputer({}, arr.call), /prefs.json: не объект/);
  assert.deepEqual(arr.writes, []);
});

test("prefs writes run one after another", async () => {
  const file = prefsFile({}, { delay: 5 });
  await Promise.all([1, 2, 3, 4].map((n) => updatePrefs((cur) => ({ ...cur, [`k${n}`]: n }), file.call)));
  assert.equal(file.maxActive, 1);
  assert.deepEqual(file.value, { k1: 1, k2: 2, k3: 3, k4: 4 });
});

test("a durable value survives a full local storage through prefs.json", async () => {
  const area = memoryStorage();
  const store = makeStorage(() => area);
  const file = prefsFile({ other: true });
  const notices = [];
  const notify = (t) => notices.push(t);
  await loadSpill(file.call);
  area.full = true;
  const outbox = [{ clientMsgId: "m1", text: "не потеряйся" }];
  assert.equal(await durableSet("novra.outbox:local", outbox, { store, call: file.call, notify }), "file");
  assert.deepEqual(file.value.storeSpill["novra.outbox:local"], outbox);
  assert.equal(file.value.other, true);
  assert.equal(notices.length, 1);
  assert.deepEqual(durableGet("novra.outbox:local", [], store), outbox);
  // After a restart the spilled value is read back.
  await loadSpill(file.call);
  assert.deepEqual(durableGet("novra.outbox:local", [], store), outbox);
  // Room again: local storage takes it and the file entry goes.
  area.full = false;
  assert.equal(await durableSet("novra.outbox:local", [], { store, call: file.call, notify }), "local");
  await new Promise((r) => setTimeout(r, 10));
  assert.equal(file.value.storeSpill, undefined);
  assert.deepEqual(durableGet("novra.outbox:local", null, store), []);
});

test("when the file cannot take it either, the user is told", async () => {
  const area = memoryStorage();
  area.full = true;
  const file = prefsFile({}, { failWrite: true });
  const notices = [];
  await loadSpill(file.call);
  const r = await durableSet("novra.outbox:x", [1], { store: makeStorage(() => area), call: file.call, notify: (t) => notices.push(t) });
  assert.equal(r, "lost");
  assert.match(notices.at(-1), /No space left on device/);
});

test("big logos are not kept in local storage", () => {
  const small = "data:image/png;base64," + "A".repeat(1000);
  const big = "data:image/png;base64," + "A".repeat(MAX_STORED_LOGO);
  assert.deepEqual(brandForStorage({ name: "ООО Ромашка", logo: small }), { name: "ООО Ромашка", logo: small });
  assert.deepEqual(brandForStorage({ name: "ООО Ромашка", logo: big }), { name: "ООО Ромашка", logo: "" });
});
