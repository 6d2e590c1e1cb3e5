// The reply block under an open mail, phase by phase, against the scripted
// bridge through the real office_call: idle (the note and three buttons),
// preparing and failed (the agent's draft), ready (where the reply goes,
// from which mailbox, the copies, the text to review), sending, sent, and
// unknown, where the earlier reply may or may not have gone out and nothing
// is sent again without the user's word; then the same block in English.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startFakeBridge } from "./fake-bridge.mjs";
import { officeFixtures, officeRoutes, officeSession, waitFor } from "./office-bridge.mjs";
import { Rig } from "./rig.mjs";

const rig = new Rig("office-reply");
let bridge;
let office;
let page;

const box = { connectionId: "c1", account: "anna@romashka.ru" };
const mail = (id, subject, extra) => ({ id, agentId: "lawyer", agentName: "Ольга", from: `${id}@client.ru`, fromName: "Клиент", to: "anna@romashka.ru",
  folder: "inbox", subject, snippet: subject, receivedAt: new Date(Date.now() - 3600000).toISOString(), unread: false, source: box, replyAddress: `${id}@client.ru`, ...extra });

before(async () => {
  office = officeFixtures();
  office.mails.push(
    mail("warned", "Оплата счёта", { replyAddress: "pay@other.ru",
      replyToWarning: { from: "warned@client.ru", replyTo: "pay@other.ru", text: "Ответ уйдёт не отправителю, а на pay@other.ru" } }),
    mail("noaddr", "Без обратного адреса", { replyAddress: "" }),
    mail("unsure", "Акт сверки", { replyStatus: "unknown" }),
    mail("off", "Из отключённого ящика", { source: { ...box, disconnected: true } }),
  );
  for (const id of ["warned", "noaddr", "unsure", "off"]) office.details[id] = { body: "Текст письма", attachments: [] };
  bridge = await startFakeBridge({ routes: officeRoutes(office) });
  rig.writeData("session.json", officeSession(bridge));
  rig.writeData("agents.json", []);
  await rig.start();
  page = await rig.page({ width: 1400, height: 900 });
  await rig.open(page);
  await page.waitForSelector(".op-panel");
  await page.locator("#office-panel-host .op-nav-btn[data-section='mail']").click();
  await page.waitForSelector(".op-mail-open[data-id='m1']");
});

after(async () => {
  await rig.stop();
  await bridge.stop();
});

const reply = () => page.locator("#office-panel-host .op-reply");
const sends = (id) => bridge.requests.filter((r) => r.method === "POST" && r.path === `/api/office/mail/${id}/send`);
const bodyOf = (r) => JSON.parse(r.body || "{}");
const lines = () => reply().locator("[data-reply-line]").allInnerTexts();
const sendButton = () => reply().locator("[data-act='reply-send']");
const replyButtons = () => reply().locator("[data-act='reply-open'], [data-act='reply-draft']");

// Opens a mail from the list (closing the open one first, dropping what
// was typed), and waits for its reply block.
async function openMail(id) {
  const card = `#office-panel-host .op-mail-open[data-id='${id}']`;
  const close = page.locator("#office-panel-host [data-act='mail-close']");
  if (await close.count()) {
    await close.click();
    await page.waitForSelector(`#confirm-modal:not(.hidden), ${card}`);
    if (await page.locator("#confirm-modal:not(.hidden)").count()) await page.locator("#confirm-ok").click();
  }
  await page.locator(card).click();
  await page.waitForSelector(`[data-open-mail='${id}'] .op-reply`);
}

// The order in which the block's parts stand, by the texts they begin with.
async function order(...texts) {
  const all = await reply().innerText();
  const at = texts.map((t) => all.indexOf(t));
  assert.ok(at.every((i, k) => i >= 0 && (k === 0 || i > at[k - 1])), `${JSON.stringify(texts)} in ${JSON.stringify(all)}`);
}

test("idle: a note for the agent and three buttons, all off while the mailbox is disconnected", async () => {
  await openMail("m1");
  assert.equal(await reply().getAttribute("aria-label"), "Ответ агента под письмом");
  assert.equal(await reply().locator("[data-field='draft-note']").getAttribute("placeholder"), "Пожелание к черновику (необязательно)");
  assert.deepEqual(await replyButtons().allInnerTexts(), ["Ответить", "Ответить всем", "Черновик агента"]);
  assert.deepEqual(await replyButtons().evaluateAll((els) => els.map((b) => b.disabled)), [false, false, false]);
  await openMail("off");
  assert.deepEqual(await replyButtons().evaluateAll((els) => els.map((b) => b.disabled)), [true, true, true]);
});

test("preparing, failed, then ready: the agent's draft is asked with the note, its failure shown, its text put up for review", async () => {
  await openMail("m1");
  office.draftState = { status: "pending" };
  await reply().locator("[data-field='draft-note']").fill("Коротко и вежливо");
  await reply().locator("[data-act='reply-draft']").click();
  await page.waitForSelector(".op-reply [data-act='reply-draft']:has-text('Агент готовит черновик…')");
  assert.deepEqual(await replyButtons().evaluateAll((els) => els.map((b) => b.disabled)), [true, true, true]);
  // The block says the agent prepares before the request is on its way.
  const asked = await waitFor(() => bridge.requests.filter((r) => r.method === "POST" && r.path === "/api/office/mail/m1/draft").at(-1), "the draft request");
  assert.deepEqual(bodyOf(asked), { agentId: "lawyer", note: "Коротко и вежливо" });
  office.draftState = { status: "failed", error: "Агент сейчас занят" };
  await page.waitForSelector(".op-reply .op-error:has-text('Агент сейчас занят')");
  assert.deepEqual(await replyButtons().evaluateAll((els) => els.map((b) => b.disabled)), [false, false, false]);
  office.draftState = { status: "ready", text: "Добрый день! Договор подпишем в пятницу.", draftId: "dr1", agentId: "lawyer", kind: "reply" };
  await reply().locator("[data-act='reply-draft']").click();
  await page.waitForSelector(".op-reply textarea[data-field='reply-text']");
  assert.equal(await reply().locator("textarea").inputValue(), "Добрый день! Договор подпишем в пятницу.");
  assert.equal(await reply().locator(".op-note").innerText(), "Черновик подготовил агент Ольга. Проверьте его и нажмите «Отправить».");
  assert.equal(await reply().locator(".op-reply-unknown").count(), 0);
  office.draftState = { status: "pending" };
});

test("ready: the reply to review, where it goes and from which mailbox, with the copies of a reply to all", async () => {
  await openMail("m1");
  await reply().locator("[data-act='reply-open'][data-all='1']").click();
  await page.waitForSelector(".op-reply textarea[data-field='reply-text']");
  // The review text names the field the user writes in.
  assert.equal(await page.getByLabel("Проверьте и при необходимости измените ответ").getAttribute("data-field"), "reply-text");
  assert.deepEqual(await lines(), ["Ответ уйдёт: petrov@client.ru", "Ответ уйдёт с ящика anna@romashka.ru", "Копия: buh@client.ru"]);
  await rig.shot(page, "reply-ready");
  await order("Ответ на письмо", "Проверьте и при необходимости измените ответ", "Ответ уйдёт: petrov@client.ru", "Ответ уйдёт с ящика anna@romashka.ru",
    "Копия: buh@client.ru", "Вложения", "Без вашего «Отправить» письмо не уходит.", "Отправить");
  assert.equal(await reply().locator(".op-reply-unknown").count(), 0);
  assert.equal(await sendButton().innerText(), "Отправить");
  assert.ok(await sendButton().isDisabled(), "nothing to send yet");
  await reply().locator("textarea").fill("Спасибо, получили.");
  assert.ok(await sendButton().isEnabled());
  // A reply-to address the sender did not write from is said in the block too.
  await openMail("warned");
  await reply().locator("[data-act='reply-open']").first().click();
  await page.waitForSelector(".op-reply textarea[data-field='reply-text']");
  assert.deepEqual(await lines(), ["Ответ уйдёт не отправителю, а на pay@other.ru", "Ответ уйдёт: pay@other.ru", "Ответ уйдёт с ящика anna@romashka.ru"]);
  assert.equal(await reply().locator("[data-reply-line].op-warn").first().innerText(), "Ответ уйдёт не отправителю, а на pay@other.ru");
  // Without a reply address the block says so, and the reply cannot leave.
  await openMail("noaddr");
  await reply().locator("[data-act='reply-open']").first().click();
  await reply().locator("textarea").fill("Ответ в никуда");
  assert.deepEqual(await lines(), ["Адресат не указан. Откройте письмо заново.", "Ответ уйдёт с ящика anna@romashka.ru"]);
  assert.equal(await reply().locator("[data-reply-line].op-warn").innerText(), "Адресат не указан. Откройте письмо заново.");
  assert.ok(await sendButton().isDisabled());
  // An office message goes back through the office: no mailbox to name.
  await openMail("m3");
  await reply().locator("[data-act='reply-open']").first().click();
  await page.waitForSelector(".op-reply textarea[data-field='reply-text']");
  assert.deepEqual(await lines(), []);
  assert.equal(sends("noaddr").length + sends("m1").length + sends("m3").length, 0);
});

test("sending, then sent: the reply cannot change while the bridge answers, and the block says it went", async () => {
  await openMail("m1");
  await reply().locator("[data-act='reply-open']").first().click();
  await reply().locator("textarea").fill("Договор во вложении.");
  let release;
  office.replies["POST /api/office/mail/m1/send"] = [{ status: 200, body: { ok: true, status: "sending" }, hold: new Promise((ok) => (release = ok)) }];
  await sendButton().click();
  await page.waitForSelector(".op-reply [data-act='reply-send']:has-text('Отправляем…')");
  assert.ok(await reply().locator("textarea").isDisabled());
  assert.ok(await sendButton().isDisabled());
  assert.deepEqual(await lines(), ["Ответ уйдёт: petrov@client.ru", "Ответ уйдёт с ящика anna@romashka.ru"]);
  await waitFor(() => sends("m1").length === 1, "the send to reach the bridge");
  release();
  await page.waitForSelector(".op-reply .op-msg-ok:has-text('Ответ отправляется.')");
  assert.equal(await reply().locator("textarea").count(), 0);
  assert.deepEqual(bodyOf(sends("m1")[0]), { text: "Договор во вложении.", to: "petrov@client.ru", connectionId: "c1" });
  // An office message is handed to its agent instead.
  await openMail("m3");
  await reply().locator("[data-act='reply-open']").first().click();
  await reply().locator("textarea").fill("Принято");
  await sendButton().click();
  await page.waitForSelector(".op-reply .op-msg-ok:has-text('Ответ передан агенту и поставлен в очередь.')");
});

test("unknown: a send whose outcome is unknown asks before sending again, and says the bridge's words", async () => {
  await openMail("warned");
  await reply().locator("[data-act='reply-open']").first().click();
  await reply().locator("textarea").fill("Оплатим завтра.");
  office.replies["POST /api/office/mail/warned/send"] = [{ status: 409, body: { unknownOutcome: true, error: "Почта не ответила вовремя" } }];
  await sendButton().click();
  await page.waitForSelector(".op-reply .op-reply-unknown");
  assert.equal(await reply().locator(".op-reply-unknown").innerText(),
    "Неизвестно, ушло ли прошлое письмо. Проверьте «Отправленные» в почте. Отправить ещё раз?");
  assert.equal(await reply().locator(".op-reply-unknown").getAttribute("role"), "alert");
  assert.equal(await reply().locator(".op-error").innerText(), "Почта не ответила вовремя");
  await order("Неизвестно, ушло ли прошлое письмо", "Почта не ответила вовремя", "Проверьте и при необходимости измените ответ", "Ответ уйдёт не отправителю");
  assert.equal(await sendButton().innerText(), "Отправить ещё раз");
  assert.equal(await reply().locator("textarea").inputValue(), "Оплатим завтра.");
  assert.equal(sends("warned").length, 1);
  assert.equal(bodyOf(sends("warned")[0]).confirmUnknown, undefined);
  await sendButton().click();
  await page.waitForSelector(".op-reply .op-msg-ok:has-text('Ответ отправляется.')");
  assert.equal(sends("warned").length, 2);
  assert.equal(bodyOf(sends("warned")[1]).confirmUnknown, true);
});

test("a reopened mail whose last reply may have gone out never sends again without the user's word", async () => {
  // Opened with its own reply: the question stands before anything is typed.
  await openMail("unsure");
  await reply().locator("[data-act='reply-open']").first().click();
  await page.waitForSelector(".op-reply .op-reply-unknown");
  assert.equal(await reply().locator(".op-reply-unknown").innerText(),
    "Неизвестно, ушло ли прошлое письмо. Проверьте «Отправленные» в почте. Отправить ещё раз?");
  assert.equal(await sendButton().innerText(), "Отправить ещё раз");
  await reply().locator("textarea").fill("Высылаем акт ещё раз.");
  await rig.shot(page, "reply-unknown");
  await reply().locator("textarea").press("Enter");
  assert.equal(sends("unsure").length, 0, "typing sends nothing");
  // A refusal sends nothing and leaves the question standing: the next
  // press carries the user's word again.
  office.replies["POST /api/office/mail/unsure/send"] = [{ status: 422, body: { error: "Ящик временно не принимает письма" } }];
  await sendButton().click();
  await page.waitForSelector(".op-reply .op-error:has-text('Ящик временно не принимает письма')");
  assert.equal(await reply().locator(".op-reply-unknown").count(), 1);
  assert.equal(await sendButton().innerText(), "Отправить ещё раз");
  await sendButton().click();
  await page.waitForSelector(".op-reply .op-msg-ok:has-text('Ответ отправляется.')");
  assert.deepEqual(sends("unsure").map((r) => bodyOf(r).confirmUnknown), [true, true]);
  // Opened again with a draft the agent had ready: shown under the same question.
  office.mails.find((x) => x.id === "unsure").replyStatus = "unknown";
  office.draftState = { status: "ready", text: "Акт во вложении.", draftId: "dr2", agentId: "lawyer", kind: "reply" };
  await openMail("unsure");
  await page.waitForSelector(".op-reply .op-reply-unknown");
  assert.equal(await reply().locator("textarea").inputValue(), "Акт во вложении.");
  assert.equal(await sendButton().innerText(), "Отправить ещё раз");
  assert.equal(sends("unsure").length, 2, "an agent's draft is never sent by itself");
  await sendButton().click();
  await page.waitForSelector(".op-reply .op-msg-ok:has-text('Ответ отправляется.')");
  assert.deepEqual(bodyOf(sends("unsure")[2]), { text: "Акт во вложении.", to: "unsure@client.ru", connectionId: "c1", confirmUnknown: true, draftId: "dr2" });
  office.draftState = { status: "pending" };
  assert.deepEqual(page.errors, []);
});

test("in English the reply block tells the same in English", async () => {
  await page.evaluate(() => localStorage.setItem("novra.lang", "en"));
  await page.reload();
  await page.waitForSelector(".op-panel");
  await page.locator("#office-panel-host .op-nav-btn[data-section='mail']").click();
  await page.waitForSelector(".op-mail-open[data-id='unsure']");
  await openMail("unsure");
  await reply().locator("[data-act='reply-open'][data-all='1']").click();
  await page.waitForSelector(".op-reply .op-reply-unknown");
  assert.equal(await reply().locator(".op-reply-unknown").innerText(), "We do not know whether the previous message was sent. Check Sent in your mail app. Send again?");
  assert.ok(await page.getByLabel("Review and edit the reply if needed").isVisible());
  assert.deepEqual(await lines(), ["Reply will go to: unsure@client.ru", "The reply will be sent from anna@romashka.ru",
    "There are no other participants in this message: the reply will go to the sender only."]);
  assert.equal(await sendButton().innerText(), "Send again");
  await openMail("noaddr");
  await reply().locator("[data-act='reply-open']").first().click();
  assert.deepEqual(await lines(), ["The recipient is missing. Open the message again.", "The reply will be sent from anna@romashka.ru"]);
  assert.doesNotMatch(await reply().innerText(), /[А-Яа-яЁё]/);
  assert.deepEqual(page.errors, []);
});
