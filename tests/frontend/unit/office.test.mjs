// The office's data access, dates and important-mail notifier, against a
// request function that records what would be sent.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as api from "../../../frontend/src/app/office/api.js";
import { dayOff, layoutColumns, meetingsOfDay, placement, productionYear, utcValue, localValue } from "../../../frontend/src/app/office/dates.js";
import { groupedBody, ImportantMailNotifier, loadMemory, memoryKey } from "../../../frontend/src/app/office/notifier.js";
import { dueFilter } from "../../../frontend/src/app/office/tasks.js";
import { pickedValue, pickerText, placePopup } from "../../../frontend/src/app/office/picker.js";
import { MessengerLinks } from "../../../frontend/src/app/office/messengers.js";

// A request function answering from a table ("METHOD path" -> answer or
// function), recording every call.
function bridge(table = {}) {
  const sent = [];
  const call = async (method, path, body) => {
    sent.push({ method, path, body });
    const a = table[`${method} ${path}`] ?? table[`${method} ${path.split("?")[0]}`];
    if (a === undefined) return { status: 404, body: { error: "not found" } };
    if (typeof a === "function") return a(body);
    return a;
  };
  return { call, sent };
}

const rejects = async (promise, status, message) => {
  await assert.rejects(promise, (e) => e instanceof api.BridgeError && e.status === status && e.message === message);
};

test("answers of the wrong shape, failed calls and refused ids become one error", async () => {
  const cases = [
    [{ status: 200, body: [1, 2] }, 200, api.SHAPE],
    [{ status: 200, body: {} }, 200, api.SHAPE], // an HTML page arrives as an empty body
    [{ status: 503, body: { code: "STORAGE_UNAVAILABLE", error: "storage" } }, 503, "Сервис временно недоступен, попробуйте позже"],
    [{ status: 500, body: { error: "Сломалось" } }, 500, "Сломалось"],
    [{ status: 502, body: "<html>" }, 502, ""],
    [{ body: {} }, 0, "Хост вернул неожиданный ответ"],
    [[], 0, "Хост вернул неожиданный ответ"],
  ];
  for (const [answer, status, message] of cases) {
    const { call } = bridge({ "GET /api/office/summary": answer });
    await rejects(api.getSummary(call), status, message);
  }
  await rejects(api.getSummary(async () => Promise.reject("нет связи")), 0, "нет связи");
  const { call, sent } = bridge();
  await rejects(api.readMail(call, "../x"), 0, "Неверный идентификатор записи");
  await rejects(api.readMail(call, "a".repeat(129)), 0, "Неверный идентификатор записи");
  await rejects(api.setMailboxAgent(call, "mail", "x"), 0, "Неверный идентификатор записи");
  await rejects(api.changeMessengerLink(call, "link", { done: true }), 0, "Неверный номер привязки");
  await rejects(api.saveAttachment(call, "m1", -1), 0, "Неверный номер вложения");
  await rejects(api.assignMail(call, "m1", " "), 0, "Выберите агента для письма");
  await rejects(api.setMailboxSwitches(call, "c1", {}), 0, "Нет изменений настроек ящика");
  assert.equal(sent.length, 0);
  assert.equal(api.failureText(new api.BridgeError(409, ""), "запасной"), "запасной");
  assert.equal(api.failureText(new api.BridgeError(409, "Занято"), "запасной"), "Занято");
  assert.ok(api.unavailable(new api.BridgeError(404, "")));
  assert.ok(api.unavailable(new api.BridgeError(0, "Путь не в белом списке")));
  assert.ok(!api.unavailable(new api.BridgeError(500, "")));
});

test("one display rule for every office failure: the bridge's words, else the connection advice only for a lost connection", async () => {
  const failed = "Не удалось загрузить задачи.";
  const advice = "Проверьте соединение и повторите.";
  // What a section's load throws, read through the same operations the
  // sections call.
  const thrown = async (answer) => {
    try {
      await api.listTasks(typeof answer === "function" ? answer : bridge({ "GET /api/office/tasks": answer }).call, "open");
    } catch (e) {
      return e;
    }
    assert.fail("no failure");
  };
  const cases = [
    ["an array where an object is due", await thrown({ status: 200, body: [1, 2] }), api.SHAPE],
    ["an HTML page", await thrown({ status: 200, body: {} }), api.SHAPE],
    ["the bridge's own refusal", await thrown({ status: 403, body: { error: "Нет доступа к офису" } }), "Нет доступа к офису"],
    ["a failure without words", await thrown({ status: 502, body: "<html>" }), `${failed} ${advice}`],
    ["no account", await thrown(async () => Promise.reject("Сессия не найдена — выполните вход")), `${failed} Сессия не найдена — выполните вход`],
    ["this computer's office still starting", await thrown(async () => Promise.reject("Офис на этом компьютере ещё запускается. Подождите несколько секунд и попробуйте снова")),
      `${failed} Офис на этом компьютере ещё запускается. Подождите несколько секунд и попробуйте снова`],
    ["a bridge that cannot be reached", await thrown(async () => Promise.reject("Не удалось подключиться к мосту: узел недоступен — связи нет (connection failed)")), `${failed} ${advice}`],
    ["a dropped connection", await thrown(async () => Promise.reject("operation timed out: no data for 30000 ms")), `${failed} ${advice}`],
    ["an empty failure", await thrown(async () => Promise.reject("")), `${failed} ${advice}`],
    ["a fault of the page", new TypeError("x is undefined"), `${failed} ${advice}`],
  ];
  for (const [what, e, want] of cases) assert.equal(api.failureText(e, failed, advice), want, what);
  // A screen without advice says only what failed.
  assert.equal(api.failureText(new api.BridgeError(0, "connection refused"), failed), failed);
  assert.equal(api.failureText(new api.BridgeError(200, api.SHAPE), failed), api.SHAPE);
  // A cause of its own behind a list of results: the native words alone, or
  // nothing (the list says the rest).
  assert.equal(api.failureText(new api.BridgeError(0, "Сессия не найдена"), ""), "Сессия не найдена");
  assert.equal(api.failureText(new api.BridgeError(0, "connection refused"), ""), "");
});

test("the messengers' block tells its failures by the office's one rule", async () => {
  const failed = "Не удалось загрузить мессенджеры.";
  const advice = "Проверьте соединение и повторите.";
  const cases = [
    ["an array where an object is due", { status: 200, body: [1, 2] }, api.SHAPE],
    ["an object without its lists", { status: 200, body: { links: [] } }, api.SHAPE],
    ["the bridge's own refusal", { status: 403, body: { error: "Нет доступа к мессенджерам" } }, "Нет доступа к мессенджерам"],
    ["the storage down", { status: 503, body: { code: "STORAGE_UNAVAILABLE", error: "storage" } }, "Сервис временно недоступен, попробуйте позже"],
    ["a failure without words", { status: 502, body: "<html>" }, `${failed} ${advice}`],
    ["no account", () => Promise.reject("Сессия не найдена — выполните вход"), `${failed} Сессия не найдена — выполните вход`],
    ["a lost connection", () => Promise.reject("Не удалось подключиться к мосту (connection refused)"), `${failed} ${advice}`],
  ];
  for (const [what, answer, want] of cases) {
    const call = typeof answer === "function" ? answer : bridge({ "GET /api/me/messengers": answer }).call;
    const panel = { s: { call }, t: (ru) => ru, section: "mail", conn: {}, render() {} };
    const links = new MessengerLinks(panel);
    await links.load();
    assert.equal(links.error, want, what);
    assert.equal(links.unavailable, false, what);
  }
  // A bot link to another host is an answer of the wrong shape, not a lost
  // connection.
  const table = {
    "GET /api/me/messengers": { status: 200, body: { available: [{ provider: "telegram", ready: true, bot: "novra_bot" }], links: [] } },
    "POST /api/me/messengers/link": { status: 200, body: { linkId: "L1", url: `https://evil.example/novra_bot?start=${"a".repeat(32)}`, expiresAt: new Date(Date.now() + 60000).toISOString() } },
  };
  const opened = [];
  const links = new MessengerLinks({ s: { call: bridge(table).call, openLink: (u) => opened.push(u) }, t: (ru) => ru, section: "mail", conn: {}, render() {} });
  await links.load();
  await links.start("telegram");
  assert.equal(links.per.telegram.error, api.SHAPE);
  assert.deepEqual(opened, []);
});

test("mail lists ask the bridge within limits and sort and filter what comes back", async () => {
  const table = { "GET /api/office/mail": { status: 200, body: { items: [
    { id: "a", receivedAt: "2026-01-02T10:00:00Z" }, { id: "b", unread: true, receivedAt: "2026-01-01T10:00:00Z" },
    { id: "c", unread: true, label: "spam", receivedAt: "2026-01-03T10:00:00Z" }, { id: " ", subject: "без id" },
    { id: "d", receivedAt: "garbage" }, { id: "e", receivedAt: "2026-01-02T10:00:00Z" }], nextBefore: "x" } } };
  const { call, sent } = bridge(table);
  const all = await api.listMail(call, { limit: 0 });
  assert.deepEqual(all.items.map((m) => m.id), ["c", "b", "e", "a", "d"]);
  const unread = await api.listMail(call, { unread: true, limit: 500, q: "я".repeat(300), folder: "inbox", label: "important" });
  assert.deepEqual(unread.items.map((m) => m.id), ["b"]);
  assert.equal(sent[0].path, "/api/office/mail?limit=50");
  const q = new URLSearchParams(sent[1].path.split("?")[1]);
  assert.deepEqual([...q.keys()], ["folder", "q", "label", "unread", "limit"]);
  assert.equal(q.get("q"), "я".repeat(200));
  assert.equal(q.get("limit"), "100");
  assert.equal(api.query([["q", "a!b'(c)*~"]]), "?q=a%21b%27%28c%29%2A%7E");
});

test("records take only what their rules allow", () => {
  const m = api.mailItem({ id: " x ", agentId: "a1", state: "weird", unread: "true", fraud: { level: "srednij", reasons: ["1", " ", "2", "3", "4", "5"] },
    source: { connectionId: "c1", account: "box", disconnected: "no" }, replyStatus: "lost", label: "important", replyToWarning: { text: "  " }, sentAt: "2026-01-01" });
  assert.equal(m.id, "x");
  assert.equal(m.agentName, "a1");
  assert.equal(m.state, "new");
  assert.equal(m.unread, false);
  assert.deepEqual(m.fraud.reasons, ["1", "2", "3"]);
  assert.deepEqual(m.source, { connectionId: "c1", account: "box" });
  assert.equal(m.replyStatus, undefined);
  assert.equal(m.receivedAt, "2026-01-01");
  assert.equal(m.replyToWarning, undefined);
  assert.equal(api.mailItem({ id: "y", fraud: { level: "low" } }).fraud, undefined);
  assert.equal(api.mailItem({ id: "z", source: { connectionId: " " } }).source, undefined);
  const c = api.connectionsSnapshot({ canManage: "yes", available: [{ service: "mail", providers: ["yandex", "aol"] }], connections: [{ id: "c", provider: "aol", state: "x" }, { id: "" }] });
  assert.equal(c.canManage, false);
  assert.deepEqual(c.available[0].providers, ["yandex", "unknown"]);
  assert.deepEqual(c.connections.map((x) => [x.provider, x.state, x.service]), [["unknown", "unknown", "mail"]]);
  const d = api.mailDetail({ id: "m", snippet: "кратко", attachments: [{ name: "a.pdf", size: 5 }, { size: 3 }] });
  assert.equal(d.body, "кратко");
  assert.equal(d.hasAttachments, true);
  assert.equal(d.attachments.length, 1);
});

test("a send's failure is read by the window's one list of connection words", () => {
  const cases = [
    ["tcp connect error: (os error 61)", "notSent"],
    ["Не удалось подключиться к мосту (connection refused)", "notSent"],
    ["connection reset by peer", "dropped"],
    ["Обрыв SSE-потока на 3-й секунде", "dropped"],
    ["operation timed out", "dropped"],
    ["connect to http://127.0.0.1:4455 failed: connection reset", "dropped"],
    ["Session expired, restored (network)", ""],
    ["Агент сейчас недоступен (network)", ""],
    ["claude cli не найден (/opt/network/claude)", ""],
    ["Сессия не найдена — выполните вход", ""],
    ["", ""],
  ];
  for (const [text, want] of cases) assert.equal(api.networkWording(text), want, text);
});

test("a reply refuses before sending what it cannot send, and reads the bridge's outcome", async () => {
  const mail = { id: "m1", source: { connectionId: "c1", account: "box" }, replyAddress: "p@x.ru", replyAllCc: ["b@x.ru"] };
  const office = { id: "m3" };
  const send = (answer) => bridge({ "POST /api/office/mail/m1/send": answer, "POST /api/office/mail/m3/send": answer });
  const cases = [
    // [mail, options, answer, outcome, reason, sends]
    [mail, { text: " " }, null, "refused", "empty", 0],
    [{ ...mail, source: { ...mail.source, disconnected: true } }, { text: "x" }, null, "refused", "disconnected", 0],
    [{ ...mail, replyAddress: "" }, { text: "x" }, null, "refused", "missingAddress", 0],
    [mail, { text: "x", cc: ["other@x.ru"] }, null, "refused", "bridge", 0],
    [mail, { text: "x" }, { status: 200, body: { ok: true, status: "sending" } }, "accepted", undefined, 1],
    [mail, { text: "x" }, { status: 200, body: { ok: true, status: "queued" } }, "unknown", "unexpected", 1],
    [office, { text: "x" }, { status: 200, body: { ok: true, status: "queued" } }, "accepted", undefined, 1],
    [office, { text: "x" }, { status: 200, body: { ok: true } }, "refused", "unexpected", 1],
    [mail, { text: "x" }, { status: 409, body: { unknownOutcome: true, error: "?" } }, "unknown", "bridge", 1],
    [mail, { text: "x" }, { status: 409, body: { error: "Адресаты изменились" } }, "refused", "bridge", 1],
    [mail, { text: "x" }, { status: 408, body: {} }, "unknown", "unexpected", 1],
    [mail, { text: "x" }, () => Promise.reject("os error 10061"), "refused", "offline", 1],
    [mail, { text: "x" }, () => Promise.reject("connection reset by peer"), "unknown", "network", 1],
    [office, { text: "x" }, () => Promise.reject("connection reset by peer"), "refused", "network", 1],
  ];
  for (const [m, options, answer, outcome, reason, sends] of cases) {
    const { call, sent } = send(answer);
    const r = await api.sendReply(call, m, options);
    assert.equal(r.outcome, outcome, JSON.stringify([options, answer]));
    if (reason) assert.equal(r.reason, reason);
    assert.equal(sent.length, sends);
    if (reason === "bridge" && !sends) assert.deepEqual([r.status, r.message], [409, "Адресаты изменились"]);
    if (reason === "network" && outcome === "unknown") assert.equal(r.message, "Связь прервалась во время отправки.");
  }
  const { call, sent } = send({ status: 200, body: { ok: true, status: "sending" } });
  await api.sendReply(call, mail, { text: " привет ", confirmUnknown: true, cc: ["b@x.ru"], files: [{ id: "f1", size: 1 }], draftId: "d1" });
  assert.deepEqual(sent[0].body, { text: "привет", to: "p@x.ru", connectionId: "c1", confirmUnknown: true, cc: ["b@x.ru"], files: [{ id: "f1" }], draftId: "d1" });
});

test("a new mail is checked point by point before it is sent", async () => {
  const ok = { connectionId: "c1", to: "a@x.ru", cc: "", subject: "s", text: "t", files: [] };
  const many = Array.from({ length: 51 }, (_, i) => `u${i}@x.ru`).join(", ");
  const cases = [
    [{ ...ok, connectionId: "" }, "connection"], [{ ...ok, to: "" }, "to"], [{ ...ok, to: "a@x.ru, bad" }, "to"],
    [{ ...ok, to: "a @x.ru" }, "to"], [{ ...ok, cc: "b@@x.ru" }, "cc"], [{ ...ok, to: many }, "recipients"],
    [{ ...ok, subject: "я".repeat(501) }, "subject"], [{ ...ok, text: "я".repeat(50001) }, "text"],
    [{ ...ok, files: [{ size: 15 * 1024 * 1024 }, { size: 6 * 1024 * 1024 }] }, "files"],
    [{ ...ok, files: Array.from({ length: 11 }, () => ({ size: 1 })) }, "files"], [ok, ""],
  ];
  for (const [draft, problem] of cases) assert.equal(api.composeProblem(draft), problem, JSON.stringify(draft).slice(0, 80));
  assert.equal(api.composeProblem(ok, [21 * 1024 * 1024]), "files");
  assert.equal(api.filesProblem([15 * 1024 * 1024, 6 * 1024 * 1024]), "size");
  const { call, sent } = bridge({ "POST /api/office/mail/compose": { status: 200, body: { ok: true, id: "n1", status: "queued" } } });
  const r = await api.sendNew(call, { ...ok, cc: "b@x.ru", forwardOf: "m1" }, { clientId: "k", confirmUnknown: true });
  assert.deepEqual([r.outcome, r.message], ["unknown", "Мост не подтвердил создание письма"]);
  assert.deepEqual(sent[0].body, { connectionId: "c1", to: ["a@x.ru"], subject: "s", text: "t", clientId: "k", cc: ["b@x.ru"], forwardOf: "m1", confirmUnknown: true });
  assert.equal((await api.sendNew(call, ok, {})).reason, "invalid");
  assert.equal(api.forwardSubject(" Fwd: FWD:  Счёт"), "Fwd: Счёт");
  assert.equal(api.cleanMailText("Смотрите [изображение в письме: баннер] тут\u200b \n\n\n\n[ссылка из письма · https://x]конец  "), "Смотрите  тут\n\nконец");
});

test("tasks and meetings are checked and edits send only what changed", async () => {
  assert.equal(api.taskProblem({ title: "я".repeat(501) }), "title");
  assert.equal(api.taskProblem({ title: "ok", details: "я".repeat(20001) }), "details");
  assert.equal(api.taskProblem({ title: "ok", due: "завтра" }), "due");
  const m = { title: "t", start: "2026-03-10T10:00:00Z" };
  assert.equal(api.meetingProblem({ ...m, end: "2026-03-10T09:00:00Z" }), "end");
  assert.equal(api.meetingProblem({ ...m, link: "ftp://files.example.ru" }), "link");
  assert.equal(api.meetingProblem({ ...m, place: "я".repeat(501) }), "place");
  assert.equal(api.meetingProblem({ ...m, link: "https://meet.example.ru/x" }), "");
  const stored = { id: "t1", title: "Старое", details: "d", due: "2026-01-01T10:00:00Z", agentId: "a", status: "open" };
  const { call, sent } = bridge({ "PATCH /api/office/tasks/t1": { status: 200, body: { id: "t1" } } });
  await api.editTask(call, "t1", { ...stored, due: "" }, stored);
  await api.editTask(call, "t1", { ...stored }, stored);
  await api.editTask(call, "t1", { ...stored, title: " Новое ", agentId: "" }, stored);
  assert.deepEqual(sent.map((s) => s.body), [{ due: null }, {}, { title: "Новое", agentId: null }]);
});

test("a mailbox form is checked before its password leaves", async () => {
  const f = { provider: "other", email: "a@x.ru", password: "p", agentId: "ag", imapHost: "imap.x.ru", imapPort: "143", smtpHost: "smtp.x.ru", smtpPort: "465" };
  assert.equal(api.mailboxProblem(f, true), "ports");
  assert.equal(api.mailboxProblem({ ...f, imapPort: "993" }, true), "");
  assert.equal(api.mailboxProblem({ ...f, imapPort: "993", agentId: "" }, true), "agent");
  assert.equal(api.mailboxProblem({ ...f, imapPort: "993", agentId: "" }, false), "");
  assert.equal(api.mailboxProblem({ ...f, password: "" }, false), "password");
  assert.equal(api.mailboxProblem({ ...f, provider: "aol" }, false), "provider");
  assert.ok(api.passwordRefusal("Сервер не принял пароль"));
  assert.ok(api.passwordRefusal("Неверный логин или пароль"));
  assert.ok(!api.passwordRefusal("Таймаут соединения"));
});

test("messenger answers and bot links are checked", async () => {
  const good = "https://t.me/novra_bot?start=" + "a".repeat(32);
  assert.ok(api.botLinkOk(good, "telegram", "@novra_bot"));
  for (const bad of [good.replace("t.me", "evil.example"), `${good}&x=1`, `${good}a`, good.replace("https", "http"), `${good}#x`, good.replace("t.me", "t.me:8443")]) {
    assert.ok(!api.botLinkOk(bad, "telegram", "novra_bot"), bad);
  }
  const { call } = bridge({ "GET /api/me/messengers": { status: 404, body: {} } });
  await rejects(api.getMessengers(call), 404, api.NO_MESSENGERS);
  assert.throws(() => api.messengerSnapshot({ available: [{ provider: "telegram", ready: true }], links: [] }));
  assert.throws(() => api.messengerSnapshot({ available: [], links: [{ id: "a", provider: "max" }, { id: "b", provider: "max" }] }));
  assert.equal(api.messengerSnapshot({ available: [{ provider: "icq" }], links: [] }).available.length, 0);
});

test("the production calendar, placement and columns of meetings", () => {
  assert.equal(dayOff(new Date(2026, 2, 9)).off, true); // 8 March 2026 is a Sunday
  assert.equal(dayOff(new Date(2027, 1, 22)).off, true);
  assert.equal(dayOff(new Date(2027, 1, 20)).off, false); // a Saturday worked by transfer
  assert.equal(dayOff(new Date(2026, 0, 7)).note[0], "Рождество Христово");
  assert.equal(dayOff(new Date(2026, 2, 10)).off, false);
  assert.equal(productionYear(2026), productionYear(2026));
  const day = new Date(2026, 4, 12);
  const local = (h, m = 0) => new Date(2026, 4, 12, h, m).toISOString();
  assert.equal(placement({ start: local(0), end: new Date(2026, 4, 12, 23, 59).toISOString() }).allDay, true);
  assert.equal(placement({ start: "2026-05-12" }).allDay, true);
  assert.equal(placement({ start: "когда-нибудь" }), null);
  const entries = meetingsOfDay([{ id: "a", start: local(10), end: local(11) }, { id: "b", start: local(10, 30), end: local(12) }, { id: "c", start: local(12), end: local(13) }], day);
  const laid = layoutColumns(entries.filter((e) => !e.allDay));
  const by = Object.fromEntries(laid.map((e) => [e.meeting.id, [e.col, e.cols, e.span]]));
  assert.deepEqual(by, { a: [0, 2, 1], b: [1, 2, 1], c: [0, 1, 1] });
  assert.equal(utcValue("2026-02-30T10:00"), null);
  assert.equal(localValue(utcValue("2026-05-12T10:15")), "2026-05-12T10:15");
});

test("due filters keep overdue open tasks under today", () => {
  const now = new Date(2026, 4, 13, 12); // a Wednesday
  const t = (id, due, status = "open", createdAt = "") => ({ id, due, status, createdAt });
  const tasks = [t("overdue", new Date(2026, 4, 12, 9).toISOString()), t("overdue-done", new Date(2026, 4, 12, 9).toISOString(), "done"),
    t("tomorrow", new Date(2026, 4, 14, 9).toISOString()), t("monday", new Date(2026, 4, 11, 9).toISOString(), "done"),
    t("nodue-today", "", "open", new Date(2026, 4, 13, 8).toISOString()), t("nodue-old", "", "open", new Date(2026, 4, 1).toISOString())];
  const ids = (which) => dueFilter(tasks, which, now).map((x) => x.id);
  assert.deepEqual(ids("today"), ["overdue", "nodue-today"]);
  assert.deepEqual(ids("tomorrow"), ["tomorrow"]);
  assert.deepEqual(ids("week"), ["overdue", "overdue-done", "tomorrow", "monday"]);
  assert.equal(ids("all").length, 6);
});

// ---------- the notifier ----------

function notifierRig({ connections, push = true } = {}) {
  const store = new Map();
  const shown = [];
  let now = Date.parse("2026-05-12T10:00:00Z");
  const office = {
    summary: { mail: { unread: 0, total: 0, important: 0 }, tasks: { open: 0, done: 0 } },
    mails: [],
    connections: connections ?? { connections: [{ id: "c1", service: "mail", state: "connected", uvedomleniya: true }, { id: "c2", service: "mail", state: "connected", uvedomleniya: false }] },
  };
  const call = async (method, path) => {
    if (path === "/api/office/summary") return { status: 200, body: office.summary };
    if (path.startsWith("/api/office/mail")) return { status: 200, body: { items: office.mails } };
    if (path === "/api/connections") return { status: 200, body: office.connections };
    return { status: 404, body: {} };
  };
  const env = { call, notify: async (title, body) => shown.push([title, body]), pushOn: () => push, store: { get: (k) => store.get(k) ?? null, set: (k, v) => store.set(k, v) },
    key: () => "novra.office.mailNotify:local", log: () => {}, now: () => now, setTimer: () => 1, clearTimer: () => {} };
  const n = new ImportantMailNotifier(env);
  const add = (id, extra = {}) => {
    office.mails.push({ id, unread: true, label: "important", from: `${id}@x.ru`, fromName: "", subject: `Письмо ${id}`, source: { connectionId: "c1", account: "a" }, ...extra });
    office.summary.mail.important = office.mails.length;
  };
  const poll = async () => {
    await n.poll();
    await new Promise((ok) => setTimeout(ok, 0));
  };
  return { n, office, shown, store, add, poll, advance: (ms) => (now += ms) };
}

test("important mail: three single notices, then one grouped notice, then silence for ten minutes", async () => {
  const r = notifierRig();
  r.add("old");
  r.n.start();
  await r.poll(); // the baseline: mail present at start is never told
  assert.equal(r.shown.length, 0);
  for (const id of ["a", "b", "c", "d"]) r.add(id);
  await r.poll();
  assert.deepEqual(r.shown.map((s) => s[0]), ["Важное письмо", "Важное письмо", "Важное письмо", "Важные письма"]);
  assert.equal(r.shown[0][1], "d@x.ru — Письмо d"); // the newest first (same time: by id)
  assert.equal(r.shown[3][1], "И ещё 1 важное письмо");
  r.add("e");
  r.advance(60000);
  await r.poll();
  assert.equal(r.shown.length, 4);
  // After the ten minutes the waiting mail is told, but the mail already
  // told in the group is never told again on its own.
  r.advance(10 * 60000);
  await r.poll();
  assert.deepEqual(r.shown.slice(4).map((s) => s[1]), ["e@x.ru — Письмо e"]);
  r.advance(11 * 60000);
  await r.poll();
  assert.equal(r.shown.length, 5);
});

test("important mail: quiet mailboxes and quiet mails raise nothing but become seen", async () => {
  const r = notifierRig();
  r.n.start();
  await r.poll();
  r.add("off", { source: { connectionId: "c2", account: "b" } });
  r.add("quiet", { tiho: true });
  await r.poll();
  assert.equal(r.shown.length, 0);
  r.add("on");
  await r.poll();
  assert.deepEqual(r.shown.map((s) => s[1]), ["on@x.ru — Письмо on"]);
});

test("important mail: a restart within ten minutes of three notices groups the next one", async () => {
  const r = notifierRig();
  r.n.start();
  await r.poll();
  for (const id of ["a", "b", "c"]) r.add(id);
  await r.poll();
  r.n.stop();
  r.n.start();
  await r.poll();
  r.add("d");
  await r.poll();
  assert.deepEqual(r.shown.map((s) => s[0]), ["Важное письмо", "Важное письмо", "Важное письмо", "Важные письма"]);
  const mem = loadMemory(r.store.get("novra.office.mailNotify:local"), Date.parse("2026-05-12T10:00:00Z"));
  assert.equal(mem.shownAt.length, 3);
});

test("notifier memory keys and grouped wording", () => {
  const main = "https://bridge.novra.app", reserve = "https://bridge-reserve.novra.app:9443";
  assert.equal(memoryKey({ base: "", tenant: "", login: "" }, main, reserve), "novra.office.mailNotify:local");
  assert.equal(memoryKey({ base: "https://bridge-reserve.novra.app:9443/", tenant: " T1 ", login: "Anna" }, main, reserve), "novra.office.mailNotify:b:https://bridge.novra.app|t:t1|u:anna");
  assert.equal(memoryKey({ base: "http://127.0.0.1:80/office/", tenant: "t", login: "a" }, main, reserve), "novra.office.mailNotify:b:http://127.0.0.1/office/|t:t|u:a");
  assert.equal(memoryKey({ base: "ftp://x", tenant: "t", login: "a" }, main, reserve), null);
  assert.equal(groupedBody(2, false), "И ещё 2 важных письма");
  assert.equal(groupedBody(11, false), "И ещё 11 важных писем");
  assert.equal(groupedBody(21, true), "И ещё не меньше 21 важного письма");
  const now = 1_000_000_000;
  assert.deepEqual(loadMemory(JSON.stringify({ shownAt: [now - 700000, now - 1000, now + 5, now - 2, now - 3, now - 4], groupedAt: now - 700000, waiting: ["a", "", 5] }), now),
    { shownAt: [now - 2, now - 3, now - 4], groupedAt: null, waiting: ["a"] });
  assert.deepEqual(loadMemory("{", now), { shownAt: [], groupedAt: null, waiting: [] });
});

test("the date picker's field text, the value it writes and where its popup goes", () => {
  for (const [value, opts, want] of [
    ["2026-03-08T09:05", {}, "8 марта 2026, 09:05"],
    ["2026-03-08T09:05", { dayOnly: true }, "8 марта 2026"],
    ["2026-12-31T23:55", { lang: "en" }, "December 31, 2026, 23:55"],
    ["2026-05-01T00:00", { lang: "en", dayOnly: true }, "May 1, 2026"],
    ["", {}, ""],
    ["2026-02-30", {}, ""],
  ]) assert.equal(pickerText(value, opts), want, `${value} ${JSON.stringify(opts)}`);

  const now = new Date(2026, 5, 10, 14, 20);
  const today = new Date(2026, 5, 10), other = new Date(2026, 5, 12);
  for (const [day, opts, want] of [
    [other, { dayOnly: false, hours: 9, minutes: 58 }, "2026-06-12T09:55"],
    [other, { dayOnly: false, hours: 23, minutes: 7 }, "2026-06-12T23:05"],
    [other, { dayOnly: true, previous: "2026-06-01T16:45" }, "2026-06-12T16:45"],
    [other, { dayOnly: true, previous: "" }, "2026-06-12T10:00"],
    [today, { dayOnly: true, previous: "" }, "2026-06-10T15:00"],
    [today, { dayOnly: true, previous: "", now: new Date(2026, 5, 10, 23, 30) }, "2026-06-10T23:00"],
  ]) assert.equal(pickedValue(day, { now, ...opts }), want, JSON.stringify(opts));

  const win = { width: 1000, height: 700 };
  const size = { width: 280, height: 320 };
  // Below the field, 6 px under it, left edges aligned.
  assert.deepEqual(placePopup({ top: 100, bottom: 130, left: 200 }, size, win), { top: 136, left: 200, maxHeight: 684 });
  // No room below: above it, 6 px over it.
  assert.deepEqual(placePopup({ top: 600, bottom: 630, left: 200 }, size, win), { top: 274, left: 200, maxHeight: 684 });
  // Near the right edge: kept 8 px inside.
  assert.equal(placePopup({ top: 100, bottom: 130, left: 900 }, size, win).left, 712);
  // A window lower than the popup: 8 px from the top, at most its height less 16, never under 120.
  assert.deepEqual(placePopup({ top: 50, bottom: 80, left: 10 }, size, { width: 1000, height: 200 }), { top: 8, left: 10, maxHeight: 184 });
  assert.equal(placePopup({ top: 50, bottom: 80, left: 10 }, size, { width: 1000, height: 100 }).maxHeight, 120);
});
