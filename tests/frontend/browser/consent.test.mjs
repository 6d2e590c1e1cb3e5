// Consent against the real core and the scripted bridge: a required consent
// holds the welcome dialog until both required boxes are ticked (none is
// ticked in advance) and sends the sentences shown; a status that cannot be
// read blocks with "Повторить" and no boxes; a command refused for missing
// consent opens the request; the legal viewer shows a document, falls back
// to the Russian text with a note, and closes before the welcome dialog.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startFakeBridge } from "./fake-bridge.mjs";
import { Rig } from "./rig.mjs";

const rig = new Rig("consent");
let bridge;

before(async () => {
  bridge = await startFakeBridge();
  rig.writeData("session.json", bridge.session());
  rig.writeData("agents.json", []);
  await rig.start();
});

after(async () => {
  await rig.stop();
  await bridge?.stop();
});

function requireConsent() {
  Object.assign(bridge.consent.status, { required: true });
  Object.assign(bridge.consent.status.accepted, { terms: false, pdn: false, marketing: false });
}

const boxes = (page) => page.locator("#consent-boxes input").evaluateAll((els) => els.map((e) => e.checked));

test("a required consent holds the dialog until both required boxes are ticked, and sends what was shown", async () => {
  requireConsent();
  const page = await rig.page();
  await rig.open(page);
  await page.waitForSelector("#intro-modal:not(.hidden) #consent-boxes");
  assert.deepEqual(await boxes(page), [false, false, false]);
  assert.ok(await page.locator("#intro-skip.hidden").count());
  assert.ok(await page.locator("#intro-again.hidden").count());
  const start = page.locator("#intro-start");
  assert.equal(await start.innerText(), "Начать работу");
  assert.equal(await start.isDisabled(), true);
  assert.match(await page.locator("#consent-operator").innerText(), /^Оператор персональных данных/);

  // Neither Escape nor the backdrop lets it go.
  await page.keyboard.press("Escape");
  await page.mouse.click(3, 3);
  assert.ok(await page.locator("#intro-modal:not(.hidden)").count());

  // A link opens the document without ticking its box; the viewer closes first.
  await page.locator('#consent-terms-text [data-doc="offer"]').click();
  await page.waitForSelector("#legal-modal:not(.hidden)");
  assert.equal(await page.locator("#legal-title").innerText(), "Публичной оферты");
  await page.waitForFunction(() => /Публичная оферта/.test(document.querySelector("#legal-body")?.innerText ?? ""));
  assert.equal(await page.locator("#consent-terms").isChecked(), false);
  await page.keyboard.press("Escape");
  await page.waitForSelector("#legal-modal.hidden", { state: "attached" });
  assert.ok(await page.locator("#intro-modal:not(.hidden)").count());

  await page.locator("#consent-terms").check();
  assert.equal(await start.isDisabled(), true);
  await page.locator("#consent-pdn").check();
  assert.equal(await start.isDisabled(), false);
  await rig.shot(page, "required");
  await start.click();
  await page.waitForSelector("#intro-modal.hidden", { state: "attached" });
  const sent = bridge.consent.accepts.at(-1);
  assert.deepEqual(sent.accepted, { marketing: false, pdn: true, terms: true });
  assert.deepEqual(sent.checkboxTexts, {
    terms: "Я принимаю условия Публичной оферты и ознакомлен с Политикой обработки персональных данных",
    pdn: "Я даю Согласие на обработку персональных данных, включая передачу содержания моих заданий и файлов поставщикам ИИ-технологий и трансграничную передачу",
    marketing: "Согласен получать от NOVRA рекламные и информационные сообщения",
  });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("a status that cannot be read blocks with only the no-connection message and a retry that lets go once it is read", async () => {
  bridge.consent.fail = true;
  const page = await rig.page();
  await rig.open(page);
  await page.waitForSelector("#intro-modal:not(.hidden) #consent-error:not(.hidden)");
  assert.equal(await page.locator("#consent-boxes").count(), 0);
  assert.match(await page.locator("#consent-error").innerText(), /^Нет связи с сервером — тексты согласий не загрузились/);
  assert.equal(await page.locator("#intro-start").innerText(), "Повторить");
  assert.ok(await page.locator("#intro-skip.hidden").count());
  await page.keyboard.press("Escape");
  assert.ok(await page.locator("#intro-modal:not(.hidden)").count());
  // Still failing: it stays.
  await page.locator("#intro-start").click();
  await page.waitForFunction(() => !document.querySelector("#intro-start").disabled);
  assert.ok(await page.locator("#intro-modal:not(.hidden)").count());
  bridge.consent.fail = false;
  Object.assign(bridge.consent.status, { required: false });
  await page.locator("#intro-start").click();
  await page.waitForSelector("#intro-modal.hidden", { state: "attached" });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("an English document the bridge has only in Russian shows the Russian text with a note; the languages switch", async () => {
  requireConsent();
  const page = await rig.page({ storage: { "novra.lang": "en" } });
  await rig.open(page);
  await page.waitForSelector("#intro-modal:not(.hidden) #consent-boxes");
  assert.equal(await page.locator("#intro-start").innerText(), "Get started");
  await page.locator('#consent-terms-text [data-doc="offer"]').click();
  await page.waitForSelector("#legal-note:not(.hidden)");
  assert.equal(await page.locator("#legal-title").innerText(), "Public Offer");
  assert.equal(await page.locator("#legal-note").innerText(),
    "This document has no translation yet — the Russian text is shown. The Russian version is the legally binding one.");
  assert.match(await page.locator("#legal-body").innerText(), /Публичная оферта/);
  assert.deepEqual(await page.locator("#legal-langs button").allInnerTexts(), ["RU", "EN"]);
  assert.equal(await page.locator("#legal-langs .active").innerText(), "EN");
  await page.locator('#legal-langs [data-lang="ru"]').click();
  await page.waitForFunction(() => document.querySelector("#legal-langs .active")?.innerText === "RU" && !document.querySelector("#legal-langs button").disabled);
  assert.ok(await page.locator("#legal-note.hidden").count());
  await page.locator("#legal-close").click();
  await page.locator('#consent-pdn-text [data-doc="consent"]').click();
  await page.waitForFunction(() => /I consent/.test(document.querySelector("#legal-body")?.innerText ?? ""));
  assert.ok(await page.locator("#legal-note.hidden").count());
  await page.locator("#legal-close").click();
  assert.equal(await page.locator("#legal-title").innerText(), "");
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("a command refused for missing consent opens the request and says why", async () => {
  Object.assign(bridge.consent.status, { required: false });
  bridge.consent.blockAgents = true;
  const page = await rig.page();
  await rig.open(page);
  await page.waitForSelector("#intro-modal:not(.hidden) #consent-boxes");
  await page.waitForFunction(() => /Работа с агентами закрыта, пока не дано согласие/.test(document.querySelector("#toast-inner")?.innerText ?? ""));
  assert.deepEqual(await boxes(page), [false, false, false]);
  assert.ok(await page.locator("#intro-skip.hidden").count());
  bridge.consent.blockAgents = false;
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
