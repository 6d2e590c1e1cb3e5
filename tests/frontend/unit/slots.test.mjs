import "./setup.mjs";
import assert from "node:assert/strict";
import { test } from "node:test";
import { ListSlot, singleSlots } from "../../../frontend/src/ui/slots.js";
import { hooks, provide, slots } from "../../../frontend/src/app/state.js";

const orders = (list) => (list.length <= 1 ? [list] : list.flatMap((x, i) => orders([...list.slice(0, i), ...list.slice(i + 1)]).map((rest) => [x, ...rest])));

test("every screen that answers a list slot is called, in whatever order the screens were wired", () => {
  // Three screens answering a sign-in, one of which (the bridge chat) used
  // to replace the slot instead of adding to it.
  const screens = {
    chat: (seen) => (slot) => slot.add((who) => seen.add(`chat:${who}`)),
    office: (seen) => (slot) => slot.add((who) => seen.add(`office:${who}`)),
    employees: (seen) => (slot) => slot.add((who) => seen.add(`employees:${who}`)),
  };
  for (const order of orders(Object.keys(screens))) {
    const seen = new Set();
    const slot = new ListSlot("accountReset");
    for (const name of order) screens[name](seen)(slot);
    slot.run("anna");
    assert.deepEqual([...seen].sort(), ["chat:anna", "employees:anna", "office:anna"], order.join(", "));
  }
});

test("a failing answer keeps no other from running, and the run reports it afterwards", () => {
  const ran = [];
  const slot = new ListSlot("workspaceFrame");
  slot.add(() => ran.push("first"));
  slot.add(() => {
    throw new Error("broken screen");
  });
  slot.add(() => ran.push("last"));
  assert.throws(() => slot.run(), /broken screen/);
  assert.deepEqual(ran, ["first", "last"]);

  slot.add(() => {
    throw new Error("another");
  });
  ran.length = 0;
  assert.throws(() => slot.run(), (e) => e instanceof AggregateError && e.errors.length === 2);
  assert.deepEqual(ran, ["first", "last"]);
});

test("an answer taken away is not called again, and one added during a run waits for the next", () => {
  const ran = [];
  const slot = new ListSlot("languageChanged");
  const drop = slot.add(() => ran.push("a"));
  slot.add(() => {
    ran.push("b");
    slot.add(() => ran.push("late"));
  });
  slot.run();
  assert.deepEqual(ran, ["a", "b"]);
  drop();
  ran.length = 0;
  slot.run();
  assert.deepEqual(ran, ["b", "late"]);
  assert.throws(() => slot.add("not a function"), TypeError);
});

test("a single slot has a harmless default, takes one answer, and refuses a second one or an unknown name", () => {
  const { hooks: table, provide: give } = singleSlots({ loadChat: () => "default", openShowcase: null });
  assert.equal(table.loadChat(), "default");
  assert.equal(table.openShowcase, null);
  give("loadChat", () => "chat view");
  assert.equal(table.loadChat(), "chat view");
  assert.throws(() => give("loadChat", () => "another screen"), /answered twice/);
  assert.equal(table.loadChat(), "chat view");
  assert.throws(() => give("noSuchSlot", () => {}), /no slot noSuchSlot/);
  assert.throws(() => give("openShowcase", "not a function"), TypeError);
  // Replacing by assignment, the old way of chaining, is refused outright.
  assert.throws(() => {
    table.loadChat = () => "replaced";
  }, TypeError);
  assert.equal(table.loadChat(), "chat view");
});

test("the window's hooks are single slots and its happenings list slots", () => {
  assert.throws(() => {
    hooks.workspaceFrame = () => {};
  }, TypeError);
  assert.throws(() => {
    hooks.afterMainLayout = () => {};
  }, TypeError);
  provide("afterMainLayout", () => {});
  assert.throws(() => provide("afterMainLayout", () => {}), /answered twice/);
  for (const name of ["accountReset", "brandRedraw", "brandFetch", "workspaceFrame"]) assert.ok(slots[name] instanceof ListSlot, name);
  assert.equal("accountReset" in hooks, false);
});
