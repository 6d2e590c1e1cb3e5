// The office in the main window against the scripted bridge, through the
// real office_call: the panel for a signed-in account (overview, tasks,
// calendar, mail with letters, replies and new mail, files, journal,
// connections), the office view, and what the page sent each time.
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startFakeBridge } from "./fake-bridge.mjs";
import { officeFixtures, officeRoutes, officeSession, panelMode, recordCommand, waitFor } from "./office-bridge.mjs";
import { Rig } from "./rig.mjs";

const rig = new Rig("office");
let bridge;
let office;
let page;
const opened = []; // addresses given to open_url_cmd
let refuseLinks = false;
const oauthOpened = []; // {url, nonce} given to yandex_oauth_open

before(async () => {
  office = officeFixtures();
  bridge = await startFakeBridge({ routes: officeRoutes(office) });
  // The bridge answers the activity feed itself (the cabinet reads it too).
  bridge.cabinet.activity = { items: office.activity };
  rig.writeData("session.json", officeSession(bridge));
  rig.writeData("agents.json", []);
  await rig.start();
  page = await rig.page({ width: 1400, height: 900 });
  await recordCommand(page, "open_url_cmd", opened, { answer: () => (refuseLinks ? { err: "Адрес отклонён" } : { ok: null }), pick: (a) => a.url });
  await recordCommand(page, "yandex_oauth_open", oauthOpened);
  await rig.open(page);
  await page.waitForSelector(".op-panel");
});

after(async () => {
  await rig.stop();
  await bridge.stop();
});

const body = () => page.locator("#office-panel-host .op-body");
const officeRequests = () => bridge.requests.filter((r) => r.path.startsWith("/api/office") || r.path.startsWith("/api/connections") || r.path.startsWith("/api/files"));
const sentTo = (method, path) => bridge.requests.filter((r) => r.method === method && r.path === path);
const bodyOf = (r) => JSON.parse(r.body || "{}");
const section = (name) => page.locator(`#office-panel-host .op-nav-btn[data-section="${name}"], #office-panel-host .op-foot [data-section="${name}"]`).first().click();


test("the panel opens for the signed-in account with the overview of the office", async () => {
  await page.waitForSelector(".op-counters");
  const counters = await page.locator(".op-counter").allInnerTexts();
  assert.deepEqual(counters.map((t) => t.replace(/\s+/g, " ").trim()), ["2 В работе", "1 Выполнено", "1 Нужно ваше решение", "1 Требует внимания"]);
  assert.match(await body().innerText(), /Отправить договор контрагенту\?/);
  assert.match(await body().innerText(), /Планёрка/);
  assert.match(await body().innerText(), /anna@romashka\.ru/);
  const asked = officeRequests().map((r) => `${r.method} ${r.path}${r.query}`);
  for (const want of ["GET /api/office/summary", "GET /api/office/mail?limit=50", "GET /api/office/tasks?status=open", "GET /api/office/tasks?status=done", "GET /api/connections"]) {
    assert.ok(asked.includes(want), want);
  }
  assert.equal(await page.locator("#office-panel-host").getAttribute("class"), "office-panel-host op-host op-mode-narrow");
  await rig.shot(page, "overview");
});

test("a mode asked for while the last change still animates is no error", async () => {
  // Two presses in one go: the second change starts before the first one's
  // animation has run, which skips that animation.
  await page.evaluate(() => {
    const grip = document.querySelector("#office-panel-host .op-grip");
    grip.click();
    grip.click();
  });
  await page.waitForSelector("#office-panel-host.op-mode-full");
  await page.waitForTimeout(500);
  assert.deepEqual(page.errors, []);
  await panelMode(page, "narrow");
});

test("an approval request is decided from the overview", async () => {
  bridge.conv.confirms.a1 = { state: "pending" };
  await page.locator(".op-body [data-act='decide'][data-allow='1']").click();
  await waitFor(async () => !(await body().innerText()).includes("Отправить договор контрагенту?"), "the request to leave");
  assert.equal(bridge.conv.confirms.a1.state, "allowed");
});

test("the task editor checks the title, details and dates, and saves only then", async () => {
  await section("tasks");
  await page.waitForSelector("[data-act='task-new']");
  await page.locator("[data-act='task-new']").click();
  const posts = () => sentTo("POST", "/api/office/tasks").length;
  await page.fill("[data-editor] [data-field='title']", "я".repeat(501));
  await page.locator("[data-act='task-save']").click();
  assert.equal(await page.locator("[data-editor] .op-error").innerText(), "Название длиннее 500 знаков. Сократите его.");
  await page.fill("[data-editor] [data-field='title']", "Подготовить акт");
  await page.fill("[data-editor] [data-field='details']", "я".repeat(20001));
  await page.locator("[data-act='task-save']").click();
  assert.equal(await page.locator("[data-editor] .op-error").innerText(), "Текст длиннее 20 000 знаков.");
  assert.equal(posts(), 0);
  await page.fill("[data-editor] [data-field='details']", "До пятницы");
  await page.locator("[data-editor] [data-act='quick-day'][data-days='1']").click();
  await page.locator("[data-act='task-save']").click();
  await waitFor(() => posts() === 1, "the task to be created");
  const sent = bodyOf(sentTo("POST", "/api/office/tasks")[0]);
  assert.equal(sent.title, "Подготовить акт");
  assert.equal(sent.details, "До пятницы");
  assert.ok(Number.isFinite(Date.parse(sent.due)));
  await page.waitForSelector(".op-task:has-text('Подготовить акт')");
  await page.locator(".op-task:has-text('Позвонить поставщику') [data-act='task-status']").click();
  await waitFor(() => sentTo("PATCH", "/api/office/tasks/t2").length === 1, "the status change");
  assert.deepEqual(bodyOf(sentTo("PATCH", "/api/office/tasks/t2")[0]), { status: "done" });
  // The answer is drawn before the next case opens an editor.
  await page.waitForSelector(".op-task:has-text('Позвонить поставщику') [data-act='task-status']:not([disabled])");
});

test("a pulse while an editor is open redraws nothing and loses nothing typed", async () => {
  await page.locator(".op-task:has-text('Проверить договор') [data-act='task-open']").click();
  const title = page.locator("[data-editor] [data-field='title']");
  await title.fill("Проверить договор и акт");
  const before = sentTo("GET", "/api/office/summary").length;
  const handle = await title.elementHandle();
  await page.evaluate(() => window.dispatchEvent(new Event("online")));
  await waitFor(() => sentTo("GET", "/api/office/summary").length > before, "the summary refresh");
  await page.waitForTimeout(300);
  assert.equal(await handle.evaluate((el) => el.isConnected), true);
  assert.equal(await title.inputValue(), "Проверить договор и акт");
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.field), "title");
  // Escape asks before dropping the change.
  await page.keyboard.press("Escape");
  await page.waitForSelector("#confirm-modal:not(.hidden)");
  assert.equal(await page.locator("#confirm-title").innerText(), "Закрыть без сохранения?");
  await page.locator("#confirm-ok").click();
  await page.waitForSelector("[data-act='task-new']");
});

// Chooses a day in the picker of a date field: opens it, moves to the month
// of the day and presses the day, then "Готово".
async function pickDay(name, day) {
  await page.locator(`[data-date-of='${name}'][data-picker]`).click();
  const popup = page.locator(".op-picker");
  for (let i = 0; i < 24 && !(await popup.locator(`[data-day='${day}']`).count()); i++) {
    await popup.locator(`[data-pk='${day < (await popup.locator(".op-pk-day.active").getAttribute("data-day")) ? "prev" : "next"}']`).click();
  }
  await popup.locator(`[data-day='${day}']`).click();
  await popup.locator("[data-pk='done']").click();
  await page.waitForSelector(".op-picker", { state: "detached" });
}

const isoDay = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
// Today in the page's time zone, as a date of this process holding the same
// calendar day (only days are counted with it).
const pageToday = async () => new Date(...(await page.evaluate(() => {
  const d = new Date();
  return [d.getFullYear(), d.getMonth(), d.getDate()];
})));

test("the date picker of an editor: its month grid, keys, outside presses, clearing and the value saved", async () => {
  await page.locator("[data-act='task-new']").click();
  await page.fill("[data-editor] [data-field='title']", "Сверить счета");
  const field = page.locator("[data-date-of='due'][data-picker]");
  assert.equal(await field.getAttribute("placeholder"), "Выберите день");
  assert.equal(await field.getAttribute("aria-valuetext"), "Дата и время не выбраны");
  await field.click();
  const popup = page.locator(".op-picker");
  assert.equal(await popup.getAttribute("aria-label"), "Выбор даты и времени");
  assert.deepEqual(await popup.locator(".op-pk-week span").allTextContents(), ["Пн", "Вт", "Ср", "Чт", "Пт", "Сб", "Вс"]);
  assert.equal(await popup.locator(".op-pk-day").count(), 42);
  const today = await pageToday();
  assert.equal(await popup.locator(".op-pk-day.today").getAttribute("data-day"), isoDay(today));
  assert.equal(await popup.locator(".op-pk-time").count(), 0, "the panel picks days only");
  assert.deepEqual(await popup.locator(".op-pk-foot button").allTextContents(), ["Сегодня", "Очистить", "Готово"]);
  // Below the field, inside the window.
  const f = await field.boundingBox(), b = await popup.boundingBox();
  assert.ok(Math.abs(b.y - (f.y + f.height + 6)) <= 1 || Math.abs(b.y + b.height - (f.y - 6)) <= 1, JSON.stringify({ f, b }));
  assert.ok(b.x >= 8 && b.x + b.width <= 1400 - 8);
  // Escape closes the popup only: the editor stays.
  await page.keyboard.press("Escape");
  await page.waitForSelector(".op-picker", { state: "detached" });
  assert.equal(await page.locator("[data-editor]").count(), 1);
  assert.equal(await field.getAttribute("data-value"), "");
  // Keys: a day on, a week on, a month on; Enter writes it with the next full hour or 10:00.
  await field.click();
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("PageDown");
  const moved = new Date(today.getFullYear(), today.getMonth(), today.getDate() + 8);
  const last = new Date(moved.getFullYear(), moved.getMonth() + 2, 0).getDate();
  const want = new Date(moved.getFullYear(), moved.getMonth() + 1, Math.min(moved.getDate(), last));
  assert.equal(await popup.locator(".op-pk-day.active").getAttribute("data-day"), isoDay(want));
  await page.keyboard.press("Enter");
  await page.waitForSelector(".op-picker", { state: "detached" });
  assert.equal(await field.getAttribute("data-value"), `${isoDay(want)}T10:00`);
  const months = ["января", "февраля", "марта", "апреля", "мая", "июня", "июля", "августа", "сентября", "октября", "ноября", "декабря"];
  assert.equal(await field.inputValue(), `${want.getDate()} ${months[want.getMonth()]} ${want.getFullYear()}`);
  assert.equal(await page.locator("[data-date-of='due'][data-date-part='time']").inputValue(), "10:00");
  // A press outside closes without change; "Очистить" empties the field.
  await field.click();
  await popup.locator("[data-pk='next']").click();
  await page.mouse.click(5, 5);
  await page.waitForSelector(".op-picker", { state: "detached" });
  assert.equal(await field.getAttribute("data-value"), `${isoDay(want)}T10:00`);
  await field.click();
  await popup.locator("[data-pk='clear']").click();
  assert.equal(await field.getAttribute("data-value"), "");
  // A picked day keeps the time typed before.
  await page.locator("[data-date-of='due'][data-date-part='time']").fill("16:45");
  const later = new Date(today.getFullYear(), today.getMonth(), today.getDate() + 3);
  await pickDay("due", isoDay(later));
  assert.equal(await field.getAttribute("data-value"), `${isoDay(later)}T16:45`);
  const posts = sentTo("POST", "/api/office/tasks").length;
  await page.locator("[data-act='task-save']").click();
  await waitFor(() => sentTo("POST", "/api/office/tasks").length === posts + 1, "the task to be created");
  const sent = bodyOf(sentTo("POST", "/api/office/tasks").at(-1));
  const want16 = await page.evaluate(([y, m, d]) => new Date(y, m, d, 16, 45).getTime(), [later.getFullYear(), later.getMonth(), later.getDate()]);
  assert.equal(new Date(sent.due).getTime(), want16);
  await page.waitForSelector(".op-task:has-text('Сверить счета')");
});

test("the meeting editor refuses an end before the start and a link that is not http", async () => {
  await requestMode("full");
  await section("calendar");
  await page.waitForSelector(".op-cal-head");
  await page.locator(".op-cal-head [data-act='meeting-new']").click();
  await page.fill("[data-editor] [data-field='title']", "Встреча с банком");
  const start = (await page.locator("[data-date-of='start'][data-picker]").getAttribute("data-value")).split("T")[0];
  // One picker open at a time.
  await page.locator("[data-date-of='start'][data-picker]").click();
  await page.locator("[data-date-of='end'][data-picker]").evaluate((el) => el.click()); // under the first popup
  assert.equal(await page.locator(".op-picker").count(), 1);
  assert.equal(await page.locator("[data-date-of='end'][data-picker]").getAttribute("aria-expanded"), "true");
  await page.keyboard.press("Escape");
  await page.waitForSelector(".op-picker", { state: "detached" });
  await page.locator("[data-date-of='end'][data-date-part='time']").fill("01:00");
  await pickDay("end", start);
  await page.locator("[data-date-of='start'][data-date-part='time']").fill("15:00");
  await page.locator("[data-date-of='end'][data-date-part='time']").fill("09:00");
  await page.locator("[data-act='meeting-save']").click();
  assert.equal(await page.locator("[data-editor] .op-error").innerText(), "Конец встречи не может быть раньше начала.");
  await page.locator("[data-date-of='end'][data-date-part='time']").fill("16:00");
  await page.fill("[data-editor] [data-field='link']", "ftp://files.example.ru/x");
  await page.locator("[data-act='meeting-save']").click();
  assert.equal(await page.locator("[data-editor] .op-error").innerText(), "Ссылка должна начинаться с http:// или https://");
  assert.equal(sentTo("POST", "/api/office/meetings").length, 0);
  await page.fill("[data-editor] [data-field='link']", "https://meet.example.ru/bank");
  await page.locator("[data-act='meeting-save']").click();
  await waitFor(() => sentTo("POST", "/api/office/meetings").length === 1, "the meeting");
  const sent = bodyOf(sentTo("POST", "/api/office/meetings")[0]);
  assert.equal(new Date(sent.end) - new Date(sent.start), 3600000);
  assert.equal(sent.link, "https://meet.example.ru/bank");
});

test("the week lays overlapping meetings side by side and the month counts them", async () => {
  await page.locator("[data-act='cal-view'][data-view='week']").click();
  await page.waitForSelector(".op-grid .op-block-m");
  const widths = await page.locator(".op-day-col.today .op-block-m").evaluateAll((els) => els.map((e) => e.style.width));
  assert.ok(widths.filter((w) => w === "50%").length >= 2, widths.join());
  await rig.shot(page, "week");
  await page.locator("[data-act='cal-view'][data-view='month']").click();
  await page.waitForSelector(".op-month-grid");
  assert.equal(await page.locator(".op-month-grid .op-cell").count(), 42);
  await rig.shot(page, "month");
  // In narrow mode, choosing the month opens the office over the window.
  await requestMode("narrow");
  await page.locator("[data-act='cal-view'][data-view='month']").click();
  await page.waitForSelector("#office-panel-host.op-mode-full .op-month-grid");
  assert.ok(await page.locator("#app-root.op-full").count());
  await requestMode("narrow");
});

const requestMode = (mode) => panelMode(page, mode);

test("a letter shows in a sandboxed frame without scripts, refreshes, forms or remote pictures; its links open only through the opener", async () => {
  await section("mail");
  await page.waitForSelector(".op-mail-open[data-id='m1']");
  await page.locator(".op-mail-open[data-id='m1']").click();
  const frame = page.locator("iframe.op-letter");
  await frame.waitFor();
  assert.equal(await frame.getAttribute("sandbox"), "allow-same-origin");
  const inner = page.frameLocator("iframe.op-letter");
  await inner.locator("#greeting").waitFor();
  const doc = await frame.evaluate((f) => f.contentDocument.documentElement.outerHTML);
  assert.ok(!/http-equiv="refresh"/i.test(doc), "meta refresh removed");
  assert.ok(!/<script|<form|evil\.example\/pixel|evil\.example\/s\.css/i.test(doc), "nothing that runs or reaches out");
  assert.ok(/Content-Security-Policy/.test(doc));
  assert.notEqual(await page.title(), "hacked");
  assert.equal(await inner.locator("#tracker").getAttribute("src"), null);
  assert.equal(await inner.locator("#js-link").getAttribute("href"), null);
  await inner.locator("#site-link").click();
  await waitFor(() => opened.includes("https://example.ru/offer?id=7"), "the link to open");
  await inner.locator("#greeting").waitFor();
  await inner.locator("a:has-text('shop.example.ru/promo')").click();
  await waitFor(() => opened.includes("https://shop.example.ru/promo"), "the plain address to open");
  // A refusal of the opener is final: nothing else opens the address.
  refuseLinks = true;
  const popups = [];
  page.context().on("page", (p) => popups.push(p));
  const count = opened.length;
  await inner.locator("#site-link").click();
  await waitFor(() => opened.length === count + 1, "the refused open");
  await page.waitForTimeout(300);
  assert.equal(popups.length, 0);
  await inner.locator("#greeting").waitFor();
  refuseLinks = false;
  assert.ok(sentTo("POST", "/api/office/mail/m1/read").length >= 1);
  await rig.shot(page, "letter");
});

test("an attachment is saved through the office into Downloads", async () => {
  await page.locator(".op-attachments [data-n='0']").click();
  await page.waitForSelector(".op-msg-ok:has-text('Файл сохранён: ')");
  assert.equal(sentTo("POST", "/api/office/mail/m1/attachments/0").length, 1);
  const downloads = join(rig.home, "Downloads");
  await waitFor(() => existsSync(downloads) && readdirSync(downloads).includes("договор.pdf"), "the saved file");
  assert.equal(readFileSync(join(downloads, "договор.pdf"), "utf8"), "bytes of договор.pdf");
});

test("attachments over 20 MB in all are refused before any upload", async () => {
  await page.locator("[data-act='reply-open'][data-all='1']").click();
  await page.waitForSelector("[data-field='reply-text']");
  assert.match(await page.locator(".op-reply").innerText(), /Копия: buh@client\.ru/);
  await page.locator(".op-reply input[type=file]").setInputFiles([
    { name: "big.bin", mimeType: "application/octet-stream", buffer: Buffer.alloc(15 * 1024 * 1024) },
    { name: "more.bin", mimeType: "application/octet-stream", buffer: Buffer.alloc(6 * 1024 * 1024) },
  ]);
  await page.waitForSelector(".op-reply .op-error:has-text('Вложения вместе должны быть не больше 20 МБ.')");
  assert.equal(sentTo("POST", "/api/files").length, 0);
});

test("a send whose outcome is unknown is repeated only when the user presses again, with the confirmation flag", async () => {
  office.replies["POST /api/office/mail/m1/send"] = [{ status: 409, body: { unknownOutcome: true, error: "Связь с почтой прервалась" } }];
  await page.fill("[data-field='reply-text']", "Договор во вложении.");
  await page.locator("[data-act='reply-send']").click();
  await page.waitForSelector("[data-act='reply-send']:has-text('Отправить ещё раз')");
  assert.match(await page.locator(".op-reply").innerText(), /Связь с почтой прервалась/);
  await page.waitForTimeout(500);
  const sends = sentTo("POST", "/api/office/mail/m1/send");
  assert.equal(sends.length, 1);
  assert.deepEqual(bodyOf(sends[0]), { text: "Договор во вложении.", to: "petrov@client.ru", connectionId: "c1", cc: ["buh@client.ru"] });
  await page.locator("[data-act='reply-send']").click();
  await page.waitForSelector(".op-reply .op-msg-ok:has-text('Ответ отправляется.')");
  const again = sentTo("POST", "/api/office/mail/m1/send");
  assert.equal(again.length, 2);
  assert.equal(bodyOf(again[1]).confirmUnknown, true);
});

test("a reply-all whose recipients changed on the bridge is refused and shown", async () => {
  await page.locator("[data-act='mail-close']").click();
  await page.locator(".op-mail-open[data-id='m2']").click();
  await page.waitForSelector("[data-act='reply-open']");
  office.replies["POST /api/office/mail/m2/send"] = [{ status: 409, body: { error: "Адресаты изменились" } }];
  await page.locator("[data-act='reply-open'][data-all='1']").click();
  await page.fill("[data-field='reply-text']", "Спасибо");
  await page.locator("[data-act='reply-send']").click();
  await page.waitForSelector(".op-reply .op-error:has-text('Адресаты изменились')");
  assert.match(await page.locator("[data-act='reply-send']").innerText(), /^Отправить$/);
  assert.match(await page.locator(".op-mail-view").innerText(), /Подозрительное письмо/);
  await page.locator("[data-act='mail-close']").click();
  await page.waitForSelector("#confirm-modal:not(.hidden)");
  await page.locator("#confirm-ok").click();
  await page.waitForSelector(".op-mail-open[data-id='m1']");
});

test("a new mail checks its recipients and goes to Sent after sending", async () => {
  await page.locator("[data-act='mail-compose']").click();
  await page.waitForSelector("[data-composer]");
  const many = Array.from({ length: 51 }, (_, i) => `u${i}@x.ru`).join(", ");
  await page.fill("[data-field='compose-to']", many);
  await page.locator("[data-act='compose-send']").click();
  assert.equal(await page.locator("[data-composer] .op-error").innerText(), "В одном письме может быть не больше 50 адресатов.");
  await page.fill("[data-field='compose-to']", "client@firm.ru");
  await page.fill("[data-field='compose-subject']", "Счёт");
  await page.fill("[data-field='compose-text']", "Счёт во вложении");
  await page.locator("[data-act='compose-send']").click();
  await waitFor(() => sentTo("POST", "/api/office/mail/compose").length === 1, "the new mail");
  const sent = bodyOf(sentTo("POST", "/api/office/mail/compose")[0]);
  assert.deepEqual({ ...sent, clientId: typeof sent.clientId }, { connectionId: "c1", to: ["client@firm.ru"], subject: "Счёт", text: "Счёт во вложении", clientId: "string" });
  assert.match(sent.clientId, /^[0-9a-f]{32}$/);
  await page.waitForSelector(".op-chip.active[data-folder='sent']");
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("novra.office.recentAddresses:account:anna"))), ["client@firm.ru"]);
});

test("agents' drafts open in the composer and are discarded after a question", async () => {
  await page.locator("[data-act='mail-drafts']").click();
  await page.waitForSelector("[data-draft='d1']");
  await page.locator("[data-draft='d1'] [data-act='draft-open']").click();
  await page.waitForSelector("[data-composer]");
  assert.match(await page.locator("[data-composer] .op-note").innerText(), /Черновик подготовил агент Пётр/);
  assert.equal(await page.locator("[data-field='compose-to']").inputValue(), "client@firm.ru");
  await page.keyboard.press("Escape");
  await page.waitForSelector("[data-draft='d1']");
  await page.locator("[data-draft='d1'] [data-act='draft-discard']").click();
  assert.equal(await page.locator("#confirm-title").innerText(), "Убрать черновик?");
  await page.locator("#confirm-ok").click();
  await page.waitForSelector(".op-msg-ok:has-text('Черновик убран.')");
  assert.equal(sentTo("POST", "/api/office/drafts/d1/discard").length, 1);
});

test("the mailbox password is checked before use, wiped after every use and never stored", async () => {
  await requestMode("full");
  const askedMessengers = sentTo("GET", "/api/me/messengers").length;
  await section("connections");
  await page.waitForSelector("[data-act='conn-form']");
  // The mailboxes the mail section read earlier draw the form at once, while
  // the messengers' block still says it has nothing yet or is loading: only
  // once the messengers' answer is drawn does the block's absence answer.
  await waitFor(() => sentTo("GET", "/api/me/messengers").length > askedMessengers, "the messengers to be asked");
  await page.waitForFunction(() => !/Загружаем мессенджеры…|Подключения мессенджеров пока не загружены/
    .test(document.querySelector("#office-panel-host .op-messengers")?.textContent ?? ""));
  assert.equal(await page.locator(".op-messengers").count(), 0); // the bridge has no messengers
  const errors = await page.locator(".op-error").allInnerTexts();
  assert.deepEqual(errors, [], `the section shows an error; the office's requests: ${JSON.stringify(officeRequests().slice(-6).map((r) => `${r.method} ${r.path}`))}`);
  await page.locator("[data-act='conn-form']").click();
  await page.selectOption("[data-change='conn-provider']", "other");
  await page.fill("[data-field='conn-email']", "box@firm.ru");
  await page.fill("[data-op-password='mail']", "секрет-пароль-1");
  await page.fill("[data-field='conn-imapHost']", "imap.firm.ru");
  await page.fill("[data-field='conn-imapPort']", "143");
  await page.fill("[data-field='conn-smtpHost']", "smtp.firm.ru");
  await page.locator("[data-act='conn-check']").click();
  assert.equal(await page.locator("[data-conn-form] .op-msg").innerText(), "Используйте TLS-порты: IMAP 993 и SMTP 465.");
  assert.equal(sentTo("POST", "/api/connections/mail/check").length, 0);
  await page.fill("[data-field='conn-imapPort']", "993");
  await page.locator("[data-act='conn-check']").click();
  await page.waitForSelector("[data-conn-form] .op-msg-ok");
  assert.equal(await page.locator("[data-op-password='mail']").inputValue(), "");
  assert.equal(bodyOf(sentTo("POST", "/api/connections/mail/check")[0]).password, "секрет-пароль-1");
  assert.equal(bodyOf(sentTo("POST", "/api/connections/mail/check")[0]).agentId, undefined);
  await page.fill("[data-op-password='mail']", "секрет-пароль-2");
  await page.locator("[data-act='conn-connect']").click();
  await page.waitForSelector(".op-msg-ok:has-text('Ящик подключён. Первая загрузка писем уже идёт.')");
  const sent = bodyOf(sentTo("POST", "/api/connections/mail")[0]);
  assert.deepEqual({ ...sent }, { provider: "other", email: "box@firm.ru", password: "секрет-пароль-2", agentId: sent.agentId, imapHost: "imap.firm.ru", imapPort: 993, smtpHost: "smtp.firm.ru", smtpPort: 465 });
  const stored = await page.evaluate(() => JSON.stringify(Object.entries(localStorage)));
  assert.ok(!stored.includes("секрет-пароль"), "no password in local storage");
  assert.ok(!rig.logText().includes("секрет-пароль"), "no password in the log");
  assert.equal(await page.locator("input[data-op-password]").count(), 0);
});

test("a mailbox card saves switches and reconnects with a wiped password", async () => {
  await page.locator(".op-conn[data-id='c1']").click();
  await page.waitForSelector("[data-conn-card='c1']");
  await page.locator("[data-change='conn-switch'][data-name='uvedomleniya']").uncheck();
  await page.waitForSelector(".op-msg-ok:has-text('Настройки ящика сохранены.')");
  assert.deepEqual(bodyOf(sentTo("PATCH", "/api/connections/c1").at(-1)), { uvedomleniya: false });
  await page.fill("[data-op-password='reconnect']", "новый-пароль");
  await page.locator("[data-act='conn-reconnect']").click();
  await page.waitForSelector(".op-msg-ok:has-text('Ящик снова подключён.')");
  assert.equal(await page.locator("[data-op-password='reconnect']").inputValue(), "");
});

test("the Yandex sign-in for a mailbox goes through the sign-in window and its return event", async () => {
  await page.locator("[data-conn-card] [data-act='conn-yandex']").click();
  const call = await waitFor(() => oauthOpened[0], "the sign-in window");
  assert.equal(call.url, "https://oauth.yandex.ru/authorize?x=1");
  assert.match(call.nonce, /^[0-9a-f]{24}$/);
  assert.deepEqual(bodyOf(sentTo("POST", "/api/connections/oauth/yandex/start")[0]), { connectionId: "c1" });
  await rig.invoke("test_emit", { event: "yandex-oauth-return", payload: { nonce: "other", status: "pending", ticket: "wrong" } });
  await rig.invoke("test_emit", { event: "yandex-oauth-return", payload: { nonce: call.nonce, status: "pending", ticket: "tk-1" } });
  await page.waitForSelector(".op-msg-ok:has-text('Ящик Яндекса подключён. Первые письма уже загружаются')");
  assert.deepEqual(sentTo("POST", "/api/connections/oauth/yandex/finish").map(bodyOf), [{ ticket: "tk-1" }]);
});

test("a user who may not manage connections sees no editing controls", async () => {
  office.connections.canManage = false;
  await page.locator("#office-panel-host [data-act='reload']").first().click();
  await waitFor(async () => (await body().innerText()).includes("Подключать и изменять ящики может владелец компании."), "the owner note");
  assert.equal(await page.locator("[data-act='conn-form']").count(), 0);
  await page.locator(".op-conn[data-id='c1']").click();
  assert.match(await body().innerText(), /Изменять подключение может владелец компании\./);
  assert.equal(await page.locator("[data-conn-card] select, [data-conn-card] input").count(), 0);
  await page.keyboard.press("Escape");
  office.connections.canManage = true;
  await page.locator("#office-panel-host [data-act='reload']").first().click();
  await page.waitForSelector("[data-act='conn-form']");
});

test("the journal and files sections show what agents did and what mail carries", async () => {
  await section("journal");
  await waitFor(async () => (await body().innerText()).includes("Чтение письма"), "the mail journal");
  assert.match(await body().innerText(), /Проверила договор/);
  assert.match(await body().innerText(), /Подключение ящика/);
  await section("files");
  await waitFor(async () => (await body().innerText()).includes("договор.pdf"), "the attachments");
  await section("assignments");
  await waitFor(async () => (await body().innerText()).includes("Проверить договор"), "the assignments");
  await requestMode("narrow");
});

test("the office view opens from the sidebar with its tiles and unread-only mail", async () => {
  await page.locator("#office-open-btn").click();
  await page.waitForSelector("#office-view:not(.hidden) .op-tiles");
  await rig.shot(page, "office-view");
  await page.locator("#office-view [data-act='tile-mail']").click();
  await page.waitForSelector("#office-view .op-chip.active[data-filter='unread']");
  const q = sentTo("GET", "/api/office/mail").at(-1).query;
  assert.match(q, /unread=1/);
  await page.locator("#office-view [data-act='mail-toggle'][data-filter='unread']").click();
  await waitFor(() => !/unread=1/.test(sentTo("GET", "/api/office/mail").at(-1).query), "the inbox without the filter");
  await page.locator("#office-nav [data-section='meetings']").click();
  await page.waitForSelector("#office-view [data-day]");
  const days = await page.locator("#office-view section[data-day] h4").allTextContents();
  assert.match(days[0], /^Сегодня · /);
  assert.ok(days.length >= 3);
  await page.keyboard.press("Escape");
  await page.waitForSelector("#office-view.hidden", { state: "attached" });
  assert.deepEqual(page.errors, []);
});

test("the office view picks the day and the time of a date in one popup", async () => {
  await page.locator("#office-open-btn").click();
  await page.waitForSelector("#office-view:not(.hidden) .op-tiles");
  await page.locator("#office-nav [data-section='tasks']").click();
  await page.locator("#office-view [data-act='task-new']").click();
  const field = page.locator("#office-view [data-date-of='due'][data-picker='full']");
  assert.equal(await field.getAttribute("placeholder"), "Выберите дату и время");
  assert.equal(await page.locator("#office-view [data-date-of='due'][data-date-part='time']").count(), 0);
  await field.click();
  const popup = page.locator(".op-picker");
  assert.equal(await popup.locator("select[data-pk='hours'] option").count(), 24);
  assert.deepEqual(await popup.locator("select[data-pk='minutes'] option").allTextContents(), ["00", "05", "10", "15", "20", "25", "30", "35", "40", "45", "50", "55"]);
  const now = await pageToday();
  const day = isoDay(new Date(now.getFullYear(), now.getMonth(), now.getDate() + 2));
  await pickTime(popup, day, "14", "35");
  assert.equal(await field.getAttribute("data-value"), `${day}T14:35`);
  assert.match(await field.inputValue(), /^\d{1,2} [а-я]+ \d{4}, 14:35$/);
  await page.locator("#office-view [data-act='editor-cancel']").first().click();
  await page.waitForSelector("#office-view [data-act='task-new']");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#office-view.hidden", { state: "attached" });
  assert.deepEqual(page.errors, []);
});

test("the office view names its first section «Сводка» and tells a malformed answer as the bridge's, not as a lost connection", async () => {
  // The panel's host is the window's aside, named for assistive technology.
  const host = page.locator("#office-panel-host");
  assert.equal(await host.evaluate((h) => h.tagName), "ASIDE");
  assert.equal(await host.getAttribute("aria-label"), "Мой офис");
  assert.equal(await host.getAttribute("role"), null);

  await page.locator("#office-open-btn").click();
  await page.waitForSelector("#office-view:not(.hidden) #office-nav .op-nav-btn");
  const labels = await page.locator("#office-nav .op-nav-btn").evaluateAll((bs) => bs.map((b) => b.firstChild.textContent.trim()));
  assert.deepEqual(labels, ["Сводка", "Почта", "Задачи", "Встречи", "Подключения"]);

  // Both task lists come back as something else than an object.
  office.replies["GET /api/office/tasks"] = [{ status: 200, body: [1, 2] }, { status: 200, body: "<html><body>502</body></html>" }];
  await page.locator("#office-nav [data-section='tasks']").click();
  await page.waitForFunction(() => document.querySelector("#office-body .op-error")?.innerText.trim() === "Мост ответил непонятно. Попробуйте ещё раз");
  assert.doesNotMatch(await page.locator("#office-body").innerText(), /Проверьте соединение/);
  await rig.shot(page, "office-view-malformed");
  // Once the bridge answers properly again, the refresh shows the tasks.
  await page.locator("#office-refresh-btn").click();
  await page.waitForSelector("#office-body .op-task");
  assert.equal(await page.locator("#office-body .op-error").count(), 0);
  // The mail and the drafts follow the same rule as the other sections.
  office.replies["GET /api/office/mail"] = [{ status: 200, body: [] }, { status: 200, body: [] }];
  await page.locator("#office-nav [data-section='mail']").click();
  await page.waitForFunction(() => document.querySelector("#office-body .op-error")?.innerText.includes("Мост ответил непонятно. Попробуйте ещё раз"));
  assert.doesNotMatch(await page.locator("#office-body").innerText(), /Проверьте соединение/);
  await page.keyboard.press("Escape");
  await page.waitForSelector("#office-view.hidden", { state: "attached" });
  delete office.replies["GET /api/office/tasks"];
  delete office.replies["GET /api/office/mail"];
  assert.deepEqual(page.errors, []);
});

test("the place kept for a panel left over the whole window never hides the chat and is given back when no answer comes", async () => {
  const p = await rig.page({ storage: { "novra.office.shown": "1", "novra.office.mode": "full" }, width: 1400, height: 900 });
  // The check of the session never answers, so nothing tells the window
  // whether a panel is coming.
  const held = [];
  await p.route("**/__ipc/bridge_session_status", (route) => held.push(route));
  // At every frame from the first on, while the place is kept: whether the
  // chat column was drawn.
  await p.addInitScript(() => {
    window.__place = { frames: 0, chatHidden: 0 };
    const tick = () => {
      const kept = Boolean(document.documentElement.dataset.officeSpace);
      const col = document.getElementById("chat-col");
      if (kept) window.__place.frames += 1;
      if (kept && col && (getComputedStyle(col).display === "none" || col.getBoundingClientRect().width === 0)) window.__place.chatHidden += 1;
      if (kept || !window.__place.frames) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  await rig.open(p);
  await p.waitForFunction(() => !document.documentElement.dataset.officeSpace, null, { timeout: 60000 });
  const seen = await p.evaluate(() => ({
    ...window.__place,
    chatWidth: document.getElementById("chat-col").getBoundingClientRect().width,
    host: getComputedStyle(document.getElementById("office-panel-host")).display,
    remembered: localStorage.getItem("novra.office.shown"),
  }));
  assert.ok(held.length > 0, "the session check was held");
  assert.ok(seen.frames > 0, "the place was kept at first");
  assert.equal(seen.chatHidden, 0, "the chat column was hidden under the kept place");
  assert.ok(seen.chatWidth > 0);
  assert.equal(seen.host, "none", "the empty place is gone");
  // Nothing was learnt about the office: the next start keeps the place again.
  assert.equal(seen.remembered, "1");
  assert.deepEqual(p.errors, []);
  await p.context().close();
});

async function pickTime(popup, day, hours, minutes) {
  for (let i = 0; i < 3 && !(await popup.locator(`[data-day='${day}']`).count()); i++) await popup.locator("[data-pk='next']").click();
  await popup.locator(`[data-day='${day}']`).click();
  await popup.locator("select[data-pk='hours']").selectOption(String(Number(hours)));
  await popup.locator("select[data-pk='minutes']").selectOption(String(Number(minutes)));
  await popup.locator("[data-pk='done']").click();
  await page.waitForSelector(".op-picker", { state: "detached" });
}
