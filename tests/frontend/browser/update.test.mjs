// The update banner against the harness, with the built-in update addresses
// sent to a loopback HTTPS server: the checks (from the settings and the
// quiet one after start), the offer and its dismissal, the download's
// progress, a refused signature, and an install beside the program's own
// folder that ends with the restart.
import assert from "node:assert/strict";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { harnessPath, Rig, scaled } from "./rig.mjs";
import { FIRST, SECOND, makeKey, makePackage, startUpdateServer } from "./update-server.mjs";

const work = mkdtempSync(join(tmpdir(), "novra-update-"));
// The harness runs from an install folder of its own, as a packaged
// program does, so that an install replaces that folder and no other.
const installDir = join(work, "opt", "novra");
mkdirSync(installDir, { recursive: true });
copyFileSync(harnessPath, join(installDir, "novra-harness"));
chmodSync(join(installDir, "novra-harness"), 0o755);
writeFileSync(join(installDir, ".novra-install"), "0.5.90\n");
const key = makeKey();
const rig = new Rig("update", { harnessPath: join(installDir, "novra-harness") });
let srv;

before(async () => {
  srv = await startUpdateServer(join(work, "tls"));
  Object.assign(process.env, srv.env, { NOVRA_TEST_UPDATE_PUBKEY: key.publicBase64 });
  await rig.start();
});

after(async () => {
  await rig.stop();
  await srv.close();
  rmSync(work, { recursive: true, force: true });
});

async function opened(storage = {}) {
  const page = await rig.page({ storage });
  await rig.open(page);
  return page;
}

async function checkFromSettings(page) {
  if (await page.locator("#settings-modal.hidden").count()) await page.click("#vk-account-btn");
  await page.click("#settings-check-update");
}

const banner = (page) => page.evaluate(() => {
  const shown = (id) => !document.getElementById(id).classList.contains("hidden");
  const text = document.getElementById("update-pill-text");
  return {
    shown: shown("update-pill"),
    text: text.textContent,
    hint: text.title,
    multiline: text.classList.contains("multiline"),
    progress: shown("update-pill-progress"),
    bar: document.getElementById("update-pill-bar").style.width,
    percent: document.getElementById("update-pill-percent").textContent,
    action: shown("update-pill-action") ? document.getElementById("update-pill-action").textContent : null,
    close: shown("update-pill-close"),
  };
});

const bannerText = (page, text) =>
  page.waitForFunction((t) => {
    const el = document.getElementById("update-pill");
    return !el.classList.contains("hidden") && document.getElementById("update-pill-text").textContent.startsWith(t);
  }, text, { timeout: scaled(60000) });

test("the settings check: the latest version, a manifest that does not read, then the second address decides", async () => {
  const page = await opened();
  const status = () => page.locator("#settings-update-status").textContent();
  srv.routes.set(FIRST, { body: srv.manifest("0.5.90", srv.packageUrl("x.tar.gz"), "eA==") });
  await checkFromSettings(page);
  await page.waitForFunction(() => document.getElementById("settings-update-status").textContent === "У вас последняя версия");

  srv.routes.set(FIRST, { body: "<html>502</html>" });
  await page.click("#settings-check-update");
  await page.waitForFunction(() => document.getElementById("settings-update-status").textContent === "Не удалось проверить обновления");

  // The first address is down: the second one's offer shows over the settings.
  srv.routes.set(FIRST, { destroy: true });
  srv.routes.set(SECOND, { body: srv.manifest("0.6.0", srv.packageUrl("x.tar.gz"), "eA==", "Быстрее и надёжнее") });
  await page.click("#settings-check-update");
  await bannerText(page, "Доступно обновление 0.6.0");
  // The quiet check after start may have shown the same offer a moment
  // before the settings' own check ended and put its line away.
  await page.waitForSelector("#settings-update-status.hidden", { state: "attached" });
  const offer = await banner(page);
  assert.equal(offer.hint, "Быстрее и надёжнее");
  assert.equal(offer.action, "Скачать");
  assert.equal(offer.close, true);
  assert.equal(offer.progress, false);
  await rig.shot(page, "offer-over-settings");

  // "Позже" keeps that version quiet, but the settings still offer it.
  await page.click("#update-pill-close");
  assert.equal((await banner(page)).shown, false);
  assert.equal(await page.evaluate(() => localStorage.getItem("novra.update.skipped")), "0.6.0");
  await page.click("#settings-check-update");
  await bannerText(page, "Доступно обновление 0.6.0");
  assert.equal(await status(), "Проверяю…");
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("the quiet check after start stays silent for a skipped version and offers a newer one", async () => {
  const asked = srv.requests.filter((p) => p === SECOND).length;
  const quiet = await opened({ "novra.update.skipped": "0.6.0" });
  await srv.until(SECOND, asked + 1);
  // The answer is in; give the page a moment to act on it.
  await quiet.waitForTimeout(1500);
  assert.equal((await banner(quiet)).shown, false);
  await quiet.context().close();

  srv.routes.set(FIRST, { body: srv.manifest("0.7.0", srv.packageUrl("x.tar.gz"), "eA==") });
  const newer = await opened({ "novra.update.skipped": "0.6.0" });
  await bannerText(newer, "Доступно обновление 0.7.0");
  await newer.context().close();
});

test("a download shows its progress with neither action nor close, then a bad signature shows the error and a retry", async () => {
  const pkg = makePackage(work, "0.6.0", "novra-harness");
  srv.routes.set("/dl/packages/bad.tar.gz", { body: pkg, type: "application/gzip", pieces: 5, pauseMs: 600 });
  srv.routes.set(FIRST, { body: srv.manifest("0.6.0", srv.packageUrl("bad.tar.gz"), key.signature(Buffer.concat([pkg, Buffer.from("x")]))) });
  const page = await opened({ "novra.update.skipped": "0.6.0" });
  await checkFromSettings(page);
  await bannerText(page, "Доступно обновление 0.6.0");
  await page.click("#update-pill-action");
  await page.waitForFunction(() => /^([1-9]|[1-9]\d) %$/.test(document.getElementById("update-pill-percent").textContent));
  const during = await banner(page);
  assert.equal(during.text, "Скачиваю обновление…");
  assert.equal(during.action, null);
  assert.equal(during.close, false);
  assert.match(during.bar, /^\d+%$/);
  await rig.shot(page, "downloading");

  await bannerText(page, "Обновиться не удалось:");
  const failed = await banner(page);
  assert.equal(failed.text, "Обновиться не удалось: подпись пакета не совпадает с ключом обновлений");
  assert.equal(failed.hint, failed.text);
  assert.equal(failed.multiline, true);
  assert.equal(failed.action, "Повторить");
  assert.equal(failed.close, true);
  await rig.shot(page, "bad-signature");
  assert.equal(readFileSync(join(installDir, ".novra-install"), "utf8"), "0.5.90\n");
  await page.context().close();
});

test("a download without a length shows a full bar and no number, installs beside and asks for the restart", async () => {
  const pkg = makePackage(work, "0.6.1", "novra-harness");
  srv.routes.set("/dl/packages/good.tar.gz", { body: pkg, type: "application/gzip", chunked: true, pieces: 4, pauseMs: 600 });
  srv.routes.set(FIRST, { body: srv.manifest("0.6.1", srv.packageUrl("good.tar.gz"), key.signature(pkg)) });
  const restarted = new Promise((ok) => rig.lines.on("line", (l) => l.includes('"restart":"requested"') && ok()));
  const page = await opened({ "novra.update.skipped": "0.6.1" });
  await checkFromSettings(page);
  await bannerText(page, "Доступно обновление 0.6.1");
  await page.click("#update-pill-action");
  await page.waitForFunction(() => document.getElementById("update-pill-bar").classList.contains("unknown"));
  const during = await banner(page);
  assert.equal(during.text, "Скачиваю обновление…");
  assert.equal(during.bar, "100%");
  assert.equal(during.percent, "");
  await rig.shot(page, "downloading-no-length");

  await bannerText(page, "Устанавливаю, приложение перезапустится…");
  const installing = await banner(page);
  assert.equal(installing.percent, "100 %");
  assert.equal(installing.action, null);
  assert.equal(installing.close, false);
  await restarted;
  assert.equal(readFileSync(join(installDir, ".novra-install"), "utf8"), "0.6.1\n");
  assert.equal(readFileSync(join(installDir, "resources", "release.txt"), "utf8"), "release 0.6.1\n");
  // The old version stays beside until the new one has started.
  assert.equal(readFileSync(join(work, "opt", ".novra.previous", ".novra-install"), "utf8"), "0.5.90\n");
  assert.ok(existsSync(join(work, "opt", ".novra.previous", "novra-harness")));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
