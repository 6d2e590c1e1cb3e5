import { src } from "./setup.mjs";
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";
import { escapeHtml, html, raw } from "../../../frontend/src/ui/dom.js";

test("escapeHtml replaces the four characters", () => {
  assert.equal(escapeHtml(`<a href="x">&</a>`), "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;");
  assert.equal(escapeHtml(null), "");
  assert.equal(escapeHtml(5), "5");
});

test("html escapes data and keeps nested markup", () => {
  const name = `<img src=x onerror="alert(1)">`;
  const row = html`<b>${name}</b>`;
  assert.equal(String(html`<div>${[row, row]}</div>`), `<div>${"<b>&lt;img src=x onerror=&quot;alert(1)&quot;&gt;</b>".repeat(2)}</div>`);
  assert.equal(String(html`<i>${raw("<br>")}${undefined}${false}${0}</i>`), "<i><br>0</i>");
  assert.equal(String(html`<input value="${'"><script>'}">`), `<input value="&quot;&gt;&lt;script&gt;">`);
});

test("markup reaches the page only through setHtml", () => {
  const root = fileURLToPath(src);
  const offenders = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const p = join(dir, name);
      if (statSync(p).isDirectory()) walk(p);
      else if (name.endsWith(".js") && relative(root, p) !== join("ui", "dom.js")) {
        const text = readFileSync(p, "utf8");
        if (/\.(innerHTML|outerHTML)\s*[+]?=|insertAdjacentHTML|document\.write/.test(text)) offenders.push(relative(root, p));
      }
    }
  };
  walk(root);
  assert.deepEqual(offenders, []);
});
