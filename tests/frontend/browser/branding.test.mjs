// The settings dialog's branding section against the real core and the
// scripted bridge: without a sign-in the brand is local (any picture under
// 2 MiB, a big one kept downscaled so local storage never holds a large
// logo); signed in, the owner's edits go to the bridge (typing sends once,
// with the whole name; a new logo goes once; a GIF is refused), and a user
// who is not the owner sees the brand locked.
import assert from "node:assert/strict";
import { deflateSync } from "node:zlib";
import { after, before, test } from "node:test";
import { startFakeBridge } from "./fake-bridge.mjs";
import { Rig } from "./rig.mjs";

const rig = new Rig("branding");
let bridge;

// A PNG of random pixels (it does not compress): `side` squared, RGB.
function noisePng(side) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(side, 0);
  ihdr.writeUInt32BE(side, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const rows = Buffer.alloc(side * (side * 3 + 1));
  for (let i = 0; i < rows.length; i++) rows[i] = i % (side * 3 + 1) === 0 ? 0 : (Math.random() * 256) | 0;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(rows)), chunk("IEND", Buffer.alloc(0))]);
}
const GIF = Buffer.from("R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==", "base64");

const waitToast = (page, want) =>
  page.waitForFunction((t) => document.querySelector("#toast-inner")?.innerText === t, want);

async function openSettings(page) {
  await page.locator("#vk-account-btn").click();
  await page.waitForSelector("#settings-modal:not(.hidden)");
}

before(async () => {
  bridge = await startFakeBridge();
  rig.writeData("agents.json", []);
  await rig.start();
});

after(async () => {
  await rig.stop();
  await bridge?.stop();
});

test("without a sign-in the brand is local: any picture under 2 MiB, a big one kept small, a reset empties it", async () => {
  rig.writeData("session.json", "");
  const page = await rig.page();
  await rig.open(page);
  await openSettings(page);
  assert.ok(await page.locator("#settings-brand-lock.hidden").count());
  await page.locator("#settings-brand-name").fill("Вектор");
  await page.waitForFunction(() => document.querySelector("#app-brand-label")?.textContent === "Вектор");
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem("novra.brand.v2:local"))).name, "Вектор");

  const file = page.locator("#settings-brand-logo-file");
  await file.setInputFiles({ name: "big.png", mimeType: "image/png", buffer: Buffer.alloc(2 * 1024 * 1024 + 1) });
  await waitToast(page, "Логотип слишком большой (макс. 2 МБ)");
  // A GIF under a PNG name: only the size counts here.
  await file.setInputFiles({ name: "logo.png", mimeType: "image/gif", buffer: GIF });
  await page.waitForFunction(() => (document.querySelector("#app-brand-logo")?.getAttribute("src") ?? "").startsWith("data:image/gif"));

  // A picture of half a megabyte is kept downscaled, never whole.
  const big = noisePng(420);
  assert.ok(big.length > 400 * 1024);
  await file.setInputFiles({ name: "photo.png", mimeType: "image/png", buffer: big });
  await page.waitForFunction(() => {
    const kept = JSON.parse(localStorage.getItem("novra.brand.v2:local") || "{}");
    return typeof kept.logo === "string" && kept.logo.startsWith("data:image/") && !kept.logo.startsWith("data:image/gif");
  });
  const stored = await page.evaluate(() => localStorage.getItem("novra.brand.v2:local"));
  assert.ok(stored.length <= 256 * 1024, String(stored.length));
  await rig.shot(page, "local");

  await page.locator("#settings-brand-reset").click();
  await waitToast(page, "Брендинг сброшен");
  assert.equal(await page.evaluate(() => localStorage.getItem("novra.brand.v2:local")), null);
  assert.ok(await page.locator("#app-brand-label.hidden").count());
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("the owner's edits go to the bridge: one write for a typed name, the logo once, a GIF refused", async () => {
  rig.writeData("session.json", bridge.session());
  bridge.employees.mode = "owner";
  const page = await rig.page();
  await rig.open(page);
  await page.waitForSelector("#employees-open-btn:not(.hidden)");
  await openSettings(page);
  assert.ok(await page.locator("#settings-brand-lock.hidden").count());
  const writes = () => bridge.brand.writes.filter((w) => w.method === "POST");

  await page.locator("#settings-brand-logo-file").setInputFiles({ name: "logo.gif", mimeType: "image/gif", buffer: GIF });
  await waitToast(page, "Знак компании должен быть в формате PNG, JPG или WebP.");
  assert.equal(writes().length, 0);

  await page.locator("#settings-brand-name").pressSequentially("Луч!", { delay: 50 });
  await page.waitForFunction(() => document.querySelector("#app-brand-label")?.textContent === "Луч!");
  assert.deepEqual(writes().map((w) => w.body), [{ name: "Луч!" }]);

  const png = noisePng(8);
  await page.locator("#settings-brand-logo-file").setInputFiles({ name: "logo.png", mimeType: "image/png", buffer: png });
  await page.waitForFunction(() => (document.querySelector("#app-brand-logo")?.getAttribute("src") ?? "").startsWith("data:image/png"));
  assert.deepEqual(writes().at(-1).body, { name: "Луч!", filename: "logo.png", contentBase64: png.toString("base64") });
  await page.locator("#settings-brand-name").fill("Луч");
  await page.waitForFunction((n) => document.querySelector("#app-brand-label")?.textContent === "Луч", null);
  assert.deepEqual(writes().at(-1).body, { name: "Луч" });
  await page.context().close();

  // Not the owner: the section only shows the brand.
  bridge.employees.mode = "denied";
  const other = await rig.page();
  await rig.open(other);
  await openSettings(other);
  await other.waitForFunction(() => document.querySelector("#settings-brand-lock")?.innerText === "Знак и название компании задаёт её владелец — здесь они показаны для справки.");
  assert.equal(await other.locator("#settings-brand-name").isDisabled(), true);
  assert.equal(await other.locator("#settings-brand-logo-btn").isDisabled(), true);
  assert.deepEqual(other.errors, []);
  bridge.employees.mode = "owner";
  await other.context().close();
});
