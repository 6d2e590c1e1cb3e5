// The front end's modules import one another in one direction: a module
// that reaches back up to one that imports it forms a circle, whose members
// start in an order that depends on who was loaded first. What must go back
// up goes through a callback or an event instead. Lazy `import()` calls load
// after start-up and are not counted.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../../../frontend/src");
const STATIC = /^\s*import\s*["']([^"']+)["']|^\s*(?:import|export)\s[^;"']*?\sfrom\s*["']([^"']+)["']/gm;

function importGraph() {
  const files = readdirSync(root, { recursive: true }).filter((f) => f.endsWith(".js")).map((f) => join(root, f));
  const graph = new Map();
  for (const file of files) {
    const text = readFileSync(file, "utf8");
    const targets = [...text.matchAll(STATIC)].map((m) => m[1] ?? m[2])
      .filter((path) => path.startsWith(".") && path.endsWith(".js"))
      .map((path) => resolve(dirname(file), path));
    graph.set(file, targets);
  }
  return graph;
}

// The first circle found, as the path of modules that closes it.
function findCircle(graph) {
  const state = new Map(); // file -> "open" while on the path, "done" after
  const path = [];
  const visit = (file) => {
    state.set(file, "open");
    path.push(file);
    for (const next of graph.get(file) ?? []) {
      if (state.get(next) === "open") return [...path.slice(path.indexOf(next)), next];
      if (!state.has(next)) {
        const found = visit(next);
        if (found) return found;
      }
    }
    path.pop();
    state.set(file, "done");
    return null;
  };
  for (const file of graph.keys()) {
    const found = !state.has(file) && visit(file);
    if (found) return found;
  }
  return null;
}

test("the front end's modules import one another without a circle", () => {
  const graph = importGraph();
  // The reader sees the imports at all: the page's entry reaches the chat.
  assert.ok(graph.get(join(root, "main.js"))?.includes(join(root, "app/chat/view.js")));
  assert.ok(graph.get(join(root, "app/chat/view.js"))?.length > 5);
  assert.equal(findCircle(graph)?.map((f) => relative(root, f)).join(" → ") ?? null, null);
});

// The folders of frontend/src from the bottom: shared/ (the native channel)
// and i18n/ (the texts), ui/ (markup, feedback, storage), app/ (the main
// window's screens), pill/ (the pill page) and the pages' entries. A module imports none of a
// folder above its own.
const RANK = { shared: 0, i18n: 0, ui: 1, app: 2, pill: 3 };
const rankOf = (file) => RANK[relative(root, file).split("/")[0]] ?? 3;

test("no module imports from a folder above its own", () => {
  const wrong = [];
  for (const [file, targets] of importGraph()) {
    for (const target of targets) if (rankOf(target) > rankOf(file)) wrong.push(`${relative(root, file)} → ${relative(root, target)}`);
  }
  assert.deepEqual(wrong, []);
});

// A folder of one-job modules imports one way: each module imports only
// modules before it in the folder's written order, every module has its
// place in that order, and the rest of the front end reaches the folder
// through its door alone. The wrong arrows, as "from → to".
function oneWayFolder(graph, folder, order, door) {
  const rank = (file) => order.indexOf(relative(folder, file).replace(/\.js$/, ""));
  const inside = (file) => dirname(file) === folder;
  const modules = [...graph.keys()].filter(inside);
  assert.deepEqual(modules.map((f) => relative(folder, f)).sort(), order.map((n) => `${n}.js`).sort(), `every module of ${relative(root, folder)} has its place in the order`);
  const wrong = [];
  for (const [file, targets] of graph) {
    for (const target of targets.filter(inside)) {
      if (inside(file) ? rank(target) >= rank(file) : relative(folder, target) !== `${door}.js`) wrong.push(`${relative(root, file)} → ${relative(root, target)}`);
    }
  }
  return wrong;
}

// The mail section's modules from the bottom, as state.js writes them: each
// imports only modules before it, and the rest of the front end reaches the
// mail through section.js alone.
const MAIL_ORDER = ["rules", "state", "marks", "files", "list", "reply", "reader", "composer", "drafts", "section"];

test("the mail's modules import one way, in their written order, with one door", () => {
  const folder = join(root, "app/office/mail");
  const graph = importGraph();
  assert.deepEqual(oneWayFolder(graph, folder, MAIL_ORDER, "section"), []);
  assert.ok(graph.get(join(folder, "section.js")).length > 5, "the reader sees the section's imports");
});

// The sidebar's modules from the bottom, as its state.js writes them; the
// other screens reach the sidebar through index.js alone.
const SIDEBAR_ORDER = ["rules", "state", "look", "recent", "prefs", "pins", "unread", "list", "header", "statuses", "open", "menus", "load", "index"];

test("the sidebar's modules import one way, in their written order, with one door", () => {
  const folder = join(root, "app/sidebar");
  const graph = importGraph();
  assert.deepEqual(oneWayFolder(graph, folder, SIDEBAR_ORDER, "index"), []);
  assert.ok(graph.get(join(folder, "index.js")).length > 5, "the reader sees the door's imports");
  // Other screens do come through the door.
  assert.ok(graph.get(join(root, "main.js")).includes(join(folder, "index.js")));
});

test("a folder's order check names a module that imports a later one, an unplaced one, and a side door", () => {
  const folder = "/src/app/f";
  const graph = new Map([
    [`${folder}/a.js`, []], [`${folder}/b.js`, [`${folder}/a.js`, `${folder}/c.js`]], [`${folder}/c.js`, [`${folder}/a.js`]],
    ["/src/app/other.js", [`${folder}/c.js`, `${folder}/b.js`]],
  ]);
  const tail = (path) => path.split("/").slice(-2).join("/");
  const wrong = oneWayFolder(graph, folder, ["a", "b", "c"], "c").map((w) => w.split(" → ").map(tail).join(" → "));
  assert.deepEqual(wrong, ["f/b.js → f/c.js", "app/other.js → f/b.js"]);
  assert.throws(() => oneWayFolder(graph, folder, ["a", "b"], "b"), /every module of/);
});

test("a circle is found and named", () => {
  const graph = new Map([["/a.js", ["/b.js"]], ["/b.js", ["/c.js"]], ["/c.js", ["/b.js"]], ["/d.js", []]]);
  assert.deepEqual(findCircle(graph), ["/b.js", "/c.js", "/b.js"]);
});
