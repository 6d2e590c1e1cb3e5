// How the viewers hold up, measured in the real page against the real core:
// a 300-page PDF opened to its first page drawn and scrolled from end to
// end (the live canvases and the memory of the page's process meanwhile),
// and the files view opened over 2,000 stored files, half of them pictures,
// to its first paint. The figures are printed, not asserted (goals: the
// memory stays flat while scrolling; the files view paints in under 300 ms);
// only the bounds that hold on any machine are checked.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { PNG_1x1, makePdf } from "./docs.mjs";
import { Rig, scaled } from "./rig.mjs";

const rig = new Rig("viewers-perf");
const files = join(rig.dataDir, "files");
let page;
let cdp;

const ms = (v) => `${v.toFixed(1)} ms`;
const mib = (v) => `${(v / 1024 / 1024).toFixed(1)} MiB`;

// Resident memory of every renderer process of the browser.
async function rendererMemory() {
  const { processInfo } = await cdp.send("SystemInfo.getProcessInfo");
  let total = 0;
  for (const p of processInfo) {
    if (p.type !== "renderer") continue;
    try {
      const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${p.id}/status`, "utf8"));
      if (m) total += Number(m[1]) * 1024;
    } catch {}
  }
  return total;
}

before(async () => {
  mkdirSync(files, { recursive: true });
  writeFileSync(join(files, "long.pdf"), makePdf(300));
  for (let i = 0; i < 1000; i++) {
    writeFileSync(join(files, `p${String(i).padStart(4, "0")}.png`), PNG_1x1);
    writeFileSync(join(files, `t${String(i).padStart(4, "0")}.txt`), `заметка ${i}\n`);
  }
  await rig.start();
  cdp = await rig.browser.newBrowserCDPSession();
  page = await rig.page({ width: 1280, height: 860 });
  await rig.open(page);
});

after(() => rig.stop());

test("the files view over 2,000 files to first paint", async () => {
  const times = [];
  for (let run = 0; run < 3; run++) {
    await page.evaluate(() => {
      window.__filesStart = performance.now();
      document.getElementById("sb-files").click();
    });
    await page.waitForFunction(() => {
      if (!document.querySelector("#files-grid .file-card")) return false;
      window.__filesPainted ??= new Promise((done) => requestAnimationFrame(() => setTimeout(() => done(performance.now() - window.__filesStart), 0)));
      return true;
    }, null, { timeout: scaled(60000), polling: "raf" });
    const t = await page.evaluate(() => window.__filesPainted);
    await page.waitForFunction(() => document.querySelectorAll("#files-grid .file-card").length === 2001, null, { timeout: scaled(60000) });
    const all = await page.evaluate(() => performance.now() - window.__filesStart);
    await page.evaluate(() => delete window.__filesPainted);
    console.log(`  every card in the page after ${ms(all)}`);
    times.push(t);
    const pictures = await page.locator("#files-grid .file-thumb img").count();
    assert.ok(pictures < 200, `thumbnails load as they come into sight, not all at once (${pictures})`);
    await page.locator("#files-close-btn").click();
  }
  console.log(`files view of 2,001 files (1,000 pictures) to first paint: ${times.map(ms).join(", ")} (goal: under 300 ms)`);
});

test("a 300-page PDF: first page drawn, then scrolled end to end", async () => {
  await page.locator("#sb-files").click();
  await page.waitForSelector('#files-grid .file-card[data-name="long.pdf"]');
  const base = await rendererMemory();
  const t0 = Date.now();
  await page.locator('#files-grid .file-card[data-name="long.pdf"]').click();
  await page.waitForSelector('#docviewer .pdf-page[data-page="1"] canvas');
  await page.waitForFunction(() => {
    const c = document.querySelector('#docviewer .pdf-page[data-page="1"] canvas');
    if (!c || !c.width) return false;
    const px = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    for (let i = 3; i < px.length; i += 4 * 97) if (px[i]) return true;
    return false;
  });
  const firstPage = Date.now() - t0;
  let peak = await rendererMemory();
  let most = 0;
  const steps = 150;
  const s0 = Date.now();
  for (let step = 1; step <= steps; step++) {
    await page.locator(".pdf-area").evaluate((a, f) => { a.scrollTop = (a.scrollHeight - a.clientHeight) * f; }, step / steps);
    await page.waitForTimeout(40);
    most = Math.max(most, await page.locator("#docviewer canvas").count());
    if (step % 10 === 0) peak = Math.max(peak, await rendererMemory());
  }
  const scrolled = Date.now() - s0;
  await page.waitForFunction(() => document.querySelector(".pdf-page-label").textContent === "Стр. 300 из 300");
  const end = await rendererMemory();
  await page.locator("#docviewer-close").click();
  console.log(`300-page PDF: first page drawn after ${ms(firstPage)}; scrolled end to end in ${ms(scrolled)}; ` +
    `at most ${most} live canvases; renderer memory ${mib(base)} before, peak ${mib(peak)}, ${mib(end)} at the end`);
  assert.ok(most <= 8, `a handful of canvases at most, saw ${most}`);
});
