// The files view and the document viewer against the real core, with
// documents the test makes: the view lists the store with its filters and
// lazily loaded thumbnails, opens pictures in the image viewer and the rest
// in the document viewer, deletes files; the viewer draws PDF pages (few
// canvases alive in a 300-page document), reports a broken PDF, shows a
// DOCX without anything that reaches outside the page (links open only
// through the checked opener), refuses DOCX files that are too large or
// claim too much once unpacked, and offers the file's actions where there
// is no preview.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { PNG_1x1, docxClaiming, hyperlink, makeDocx, makePdf, paragraph, picture } from "./docs.mjs";
import { Rig, scaled } from "./rig.mjs";

const rig = new Rig("viewers");
let page;
const files = join(rig.dataDir, "files");
const outside = [];

async function toastSays(text) {
  await page.waitForFunction((t) => document.querySelector("#toast-inner")?.textContent === t, text, { timeout: scaled(15000) });
}

before(async () => {
  mkdirSync(files, { recursive: true });
  writeFileSync(join(files, "a-pic.png"), PNG_1x1);
  writeFileSync(join(files, "b-pic.png"), PNG_1x1);
  writeFileSync(join(files, "c-five.pdf"), makePdf(5));
  writeFileSync(join(files, "d-long.pdf"), makePdf(300));
  const pdf = makePdf(3);
  writeFileSync(join(files, "e-broken.pdf"), pdf.subarray(0, Math.floor(pdf.length / 3)));
  writeFileSync(join(files, "f-report.docx"), await makeDocx(
    paragraph("Договор поставки № 7") +
    "<w:p><w:r><w:t>&lt;script&gt;alert(1)&lt;/script&gt; &lt;iframe src=&quot;https://evil.example/&quot;&gt;</w:t></w:r></w:p>" +
    hyperlink("rLink", "Сайт поставщика") + hyperlink("rJs", "Скрипт") + picture("rImg") + picture("rRemote", { external: true }),
    {
      rels: [
        { id: "rLink", type: "hyperlink", target: "https://supplier.example/terms?a=1", external: true },
        { id: "rJs", type: "hyperlink", target: "javascript:alert(document.cookie)", external: true },
        { id: "rImg", type: "image", target: "media/image1.png" },
        { id: "rRemote", type: "image", target: "http://evil.example/track.png", external: true },
      ],
      media: { "image1.png": PNG_1x1 },
    }));
  writeFileSync(join(files, "g-huge.docx"), Buffer.alloc(31 * 1024 * 1024, 1));
  writeFileSync(join(files, "h-bomb.docx"), await docxClaiming(300 * 1024 * 1024));
  writeFileSync(join(files, "i-notes.pages"), "not a preview");
  writeFileSync(join(files, "j-data.csv"), "name,sum\nАнна,10\n");
  await rig.start();
  page = await rig.page({ width: 1280, height: 860 });
  page.on("request", (r) => {
    const url = r.url();
    if (!url.startsWith(rig.base) && !url.startsWith("data:") && !url.startsWith("blob:")) outside.push(url);
  });
  await rig.open(page);
});

after(() => rig.stop());

const openFile = async (name) => {
  await page.locator(`#files-grid .file-card[data-name="${name}"]`).click();
  await page.waitForSelector("#docviewer:not(.hidden)");
};

test("the files view lists the store with its filters and thumbnails, and opens pictures", async () => {
  await page.locator("#sb-files").click();
  await page.waitForSelector("#files-view:not(.hidden) .file-card");
  assert.equal(await page.locator("#files-count").innerText(), "10");
  assert.deepEqual(await page.locator("#files-filters .chip").allInnerTexts(), [
    "apps\nВсе\n10", "image\nФото\n2", "description\nДокументы\n7", "table_chart\nТаблицы\n1",
  ]);
  await page.waitForSelector('.file-card[data-name="a-pic.png"] .file-thumb img');
  await rig.shot(page, "files-view");
  await page.locator('#files-filters [data-filter="image"]').click();
  // Cards skip their layout until drawn (content-visibility), so their
  // names are read as text, not as what is painted.
  assert.deepEqual(await page.locator("#files-grid .file-name").allTextContents(), ["a-pic.png", "b-pic.png"]);
  await page.locator('.file-card[data-name="a-pic.png"]').click();
  await page.waitForSelector("#lightbox:not(.hidden) #lb-img[src^='blob:']");
  // Escape closes the picture first, then the view.
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#lightbox").isVisible(), false);
  assert.equal(await page.locator("#files-view").isVisible(), true);

  // Deleting the last picture of the filter falls back to all files.
  for (const name of ["a-pic.png", "b-pic.png"]) {
    const card = page.locator(`.file-card[data-name="${name}"]`);
    await card.hover();
    await card.locator("[data-del]").click();
    assert.equal(await page.locator("#confirm-title").innerText(), `Удалить «${name}»?`);
    await page.locator("#confirm-ok").click();
    await toastSays("Файл удалён");
    await page.waitForFunction((n) => !document.querySelector(`.file-card[data-name="${n}"]`), name);
  }
  assert.equal(await page.locator("#files-filters .chip.active").innerText(), "apps\nВсе\n8");
  assert.deepEqual(page.errors, []);
});

test("a PDF opens with its pages; a 300-page one keeps few canvases alive while scrolled end to end", async () => {
  await openFile("c-five.pdf");
  await page.waitForSelector("#docviewer .pdf-page canvas");
  assert.equal(await page.locator("#docviewer-name").innerText(), "c-five.pdf");
  assert.equal(await page.locator(".pdf-page-label").innerText(), "Стр. 1 из 5");
  assert.equal(await page.locator(".pdf-page").count(), 5);
  const before = await page.locator(".pdf-scale").innerText();
  await page.locator('[data-pdf="zoom-in"]').click();
  assert.notEqual(await page.locator(".pdf-scale").innerText(), before);
  await page.waitForSelector("#docviewer .pdf-page canvas");
  await rig.shot(page, "pdf");
  await page.locator("#docviewer-close").click();

  await openFile("d-long.pdf");
  await page.waitForSelector("#docviewer .pdf-page canvas");
  assert.equal(await page.locator(".pdf-page-label").innerText(), "Стр. 1 из 300");
  let most = 0;
  for (let step = 0; step < 60; step++) {
    await page.locator(".pdf-area").evaluate((a, s) => { a.scrollTop = (a.scrollHeight * s) / 60; }, step + 1);
    await page.waitForTimeout(30);
    most = Math.max(most, await page.locator("#docviewer canvas").count());
  }
  await page.waitForFunction(() => document.querySelector(".pdf-page-label").textContent === "Стр. 300 из 300");
  assert.ok(most <= 8, `at most a handful of canvases, saw ${most}`);
  await page.locator("#docviewer-close").click();
  assert.equal(await page.locator("#docviewer canvas").count(), 0);

  await openFile("e-broken.pdf");
  await page.waitForSelector("#docviewer .dv-placeholder");
  assert.match(await page.locator(".dv-reason").innerText(), /^Не удалось показать PDF: .+/);
  await page.locator("#docviewer-close").click();
  assert.deepEqual(page.errors, []);
});

test("a DOCX shows its text and embedded picture, nothing from outside, and its links go only through the checked opener", async () => {
  await openFile("f-report.docx");
  await page.waitForSelector("#docviewer .dv-docx");
  const text = await page.locator(".dv-docx").innerText();
  assert.match(text, /Договор поставки № 7/);
  assert.match(text, /<script>alert\(1\)<\/script>/, "a text that looks like markup stays text");
  assert.equal(await page.locator(".dv-docx script, .dv-docx iframe, .dv-docx a, .dv-docx [onclick]").count(), 0);
  const pictures = await page.locator(".dv-docx img").evaluateAll((imgs) => imgs.map((i) => i.getAttribute("src").slice(0, 22)));
  assert.deepEqual(pictures, ["data:image/png;base64,"]);
  assert.equal(await page.locator(".dv-docx [data-extlink]").count(), 1);
  await rig.shot(page, "docx");
  await page.locator(".dv-docx [data-extlink]").click();
  assert.equal(await rig.waitAsked("opened", (u) => u.startsWith("https://supplier")), "https://supplier.example/terms?a=1");
  await page.locator(".dv-docx span", { hasText: "Скрипт" }).click();
  await page.waitForTimeout(300);
  assert.ok(!rig.asked.some((a) => String(a.opened ?? "").startsWith("javascript")));
  assert.deepEqual(outside, [], "nothing was fetched from outside the page");
  await page.locator("#docviewer-close").click();
  assert.deepEqual(page.errors, []);
});

test("DOCX files too large to preview, and files without a preview, show the placeholder with their actions", async () => {
  const cases = [
    ["g-huge.docx", "Не удалось показать документ: файл слишком большой для предпросмотра"],
    ["h-bomb.docx", "Не удалось показать документ: документ слишком большой для предпросмотра"],
    ["i-notes.pages", "Предпросмотр недоступен для этого типа файла."],
  ];
  for (const [name, reason] of cases) {
    await openFile(name);
    await page.waitForSelector("#docviewer .dv-placeholder", { timeout: scaled(20000) });
    assert.equal(await page.locator(".dv-reason").innerText(), reason, name);
    assert.equal(await page.locator("#docviewer-open, #docviewer-save, #docviewer-reveal").count(), 3);
    if (name === "i-notes.pages") {
      await rig.shot(page, "no-preview");
      await page.locator("#docviewer-reveal").click();
      assert.equal(await rig.waitAsked("revealed"), join(files, name));
      await page.locator("#docviewer-save").click();
      await page.waitForFunction(() => document.querySelector("#toast-inner")?.textContent.startsWith("Сохранено: "));
    }
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#docviewer").isVisible(), false);
  }
  // A sheet is shown as its text.
  await openFile("j-data.csv");
  await page.waitForSelector("#docviewer .dv-text");
  assert.equal(await page.locator(".dv-text").innerText(), "name,sum\nАнна,10\n");
  await page.keyboard.press("Escape");
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#files-view").isVisible(), false);
  assert.deepEqual(page.errors, []);
});
