import "./setup.mjs";
import assert from "node:assert/strict";
import { test } from "node:test";
import { hostProblemLines, pairingCountdown, pairingStep } from "../../../frontend/src/app/phone-rules.js";
import { canDelete, compareZura, confirmWord, deletionOutcome, normalizeZura } from "../../../frontend/src/app/zura-rules.js";

test("the pairing dialog's card follows the sign-in", () => {
  const cases = [
    [null, "steps"], [{ loggedIn: false, local: true }, "steps"], [{ loggedIn: "yes" }, "steps"],
    [{ loggedIn: true }, "code"], [{ loggedIn: true, local: false, link: true }, "code"], [{ loggedIn: true, local: true }, "host"],
  ];
  for (const [session, card] of cases) assert.equal(pairingStep(session), card, JSON.stringify(session));
});

test("the countdown shows whole minutes and two-digit seconds, and ends at zero or on an unreadable time", () => {
  const now = Date.parse("2026-01-01T10:00:00Z");
  const cases = [
    ["2026-01-01T10:01:05Z", { min: "1", sec: "05" }],
    ["2026-01-01T10:00:59.900Z", { min: "0", sec: "59" }],
    ["2026-01-01T10:10:00Z", { min: "10", sec: "00" }],
    ["2026-01-01T10:00:00.500Z", null],
    ["2026-01-01T09:59:00Z", null],
    ["", null], [undefined, null], ["завтра", null],
  ];
  for (const [at, want] of cases) assert.deepEqual(pairingCountdown(at, now), want, String(at));
});

test("a ZURA answer is kept only when every named field is a text", () => {
  const cases = [
    [null, { loggedIn: false }], ["x", { loggedIn: false }], [[], { loggedIn: false }],
    [{ loggedIn: "true", login: "a" }, { loggedIn: false }],
    [{ loggedIn: true, login: 5 }, { loggedIn: false }],
    [{ loggedIn: true, account: null }, { loggedIn: false }],
    [{ loggedIn: true }, { loggedIn: true }],
    [{ loggedIn: true, login: "Boss", tenantName: "Студия", account: "" }, { loggedIn: true, login: "Boss", tenantName: "Студия" }],
    [{ loggedIn: true, login: "Boss", account: "zt:Boss", extra: 1 }, { loggedIn: true, login: "Boss", account: "zt:Boss" }],
  ];
  for (const [answer, want] of cases) assert.deepEqual(normalizeZura(answer), want, JSON.stringify(answer));
});

test("two ZURA states compare as drop, bump or none", () => {
  const out = { loggedIn: false };
  const a = { loggedIn: true, login: "a", account: "t:a" };
  const cases = [
    [out, out, "none"], [out, a, "bump"], [a, out, "drop"], [a, a, "none"],
    [a, { loggedIn: true, login: "b", account: "t:b" }, "drop"],
    [a, { loggedIn: true, login: "a", account: "t2:a" }, "drop"],
    [{ loggedIn: true, login: "a" }, { loggedIn: true, login: "a", account: "" }, "none"],
    [out, { loggedIn: false, account: "x" }, "bump"],
  ];
  for (const [old, next, want] of cases) assert.equal(compareZura(old, next), want, JSON.stringify([old, next]));
});

test("deletion needs a password and the word, trimmed and in any case; the word is sent as checked", () => {
  const cases = [
    [{ password: "p", confirm: "  Удалить " }, true], [{ password: "p", confirm: "DELETE" }, true],
    [{ password: "p", confirm: "удали" }, false], [{ password: "", confirm: "удалить" }, false],
    [{ password: "p", confirm: "удалить", busy: true }, false], [{ password: " ", confirm: "delete" }, true],
  ];
  for (const [input, want] of cases) assert.equal(canDelete(input), want, JSON.stringify(input));
  assert.equal(confirmWord("  УДАЛИТЬ\t"), "удалить");
});

test("the deletion's answer becomes deleted, expired or error", () => {
  const unconfirmed = "Не удалось подтвердить удаление. Проверьте связь и состояние аккаунта перед новой попыткой.";
  const cases = [
    [[{ deleted: true, message: "Аккаунт ZURA удалён." }], { kind: "deleted", message: "Аккаунт ZURA удалён.", localLogout: true }],
    [[{ deleted: true, message: "m", localLogout: false }], { kind: "deleted", message: "m", localLogout: false }],
    [[{ deleted: true }], { kind: "error", message: unconfirmed }],
    [[null], { kind: "error", message: unconfirmed }],
    [[undefined, "Сессия истекла. Войдите снова перед удалением аккаунта."], { kind: "expired", message: "Сессия истекла. Войдите снова перед удалением аккаунта." }],
    [[undefined, "Неверный пароль. Аккаунт не удалён."], { kind: "error", message: "Неверный пароль. Аккаунт не удалён." }],
  ];
  for (const [args, want] of cases) assert.deepEqual(deletionOutcome(...args), want, JSON.stringify(args));
});

test("a hire's answer is taken only when it names a known outcome with a message; rentals map their statuses", async () => {
  const { hireReply, rentalStatus, parseCatalog, filterCatalog, categoriesOf } = await import("../../../frontend/src/app/showcase-rules.js");
  const unknown = "ZURA не подтвердил итог найма. Повторите его с тем же именем.";
  const cases = [
    [{ outcome: "hired", message: "Агент нанят", agentId: "zura~a~1" }, { outcome: "hired", message: "Агент нанят", agentId: "zura~a~1" }],
    [{ outcome: "not_owner", message: "m", agentId: "x" }, { outcome: "not_owner", message: "m" }],
    [{ outcome: "hired", message: "" }, { outcome: "uncertain", message: unknown }],
    [{ outcome: "done", message: "m" }, { outcome: "uncertain", message: unknown }],
    [{ outcome: "hired", message: "m", agentId: "" }, { outcome: "uncertain", message: unknown }],
    [null, { outcome: "uncertain", message: unknown }],
  ];
  for (const [answer, want] of cases) assert.deepEqual(hireReply(answer, unknown), want, JSON.stringify(answer));
  const statuses = [["paid", "active"], [" Completed ", "active"], ["payment_failed", "failed"], ["canceled", "cancelled"],
    ["ended", "expired"], ["waiting", "pending"], [undefined, "pending"]];
  for (const [s, want] of statuses) assert.equal(rentalStatus(s), want, String(s));
  const list = parseCatalog([{ key: " a ", title: "Юрист", categoryName: "Право", tasks: [" x ", "", 3] }, { key: "b", title: "" }, "junk",
    { key: "c", title: "Копирайтер", description: "Пишет ТЕКСТЫ", categoryName: "Маркетинг" }]);
  assert.deepEqual(list.map((p) => [p.id, p.tasks]), [["a", ["x"]], ["c", []]]);
  assert.deepEqual(categoriesOf(list), ["Право", "Маркетинг"]);
  assert.deepEqual(filterCatalog(list, " тексты ", null).map((p) => p.id), ["c"]);
  assert.deepEqual(filterCatalog(list, "", "Право").map((p) => p.id), ["a"]);
});

test("the settings' host section names why the bridge does not run, without the build's paths", () => {
  const missing = "В бандле нет ресурсов host-режима (/tmp/x/build/resources/host/node / /tmp/x/build/resources/host/bridge/server.js)";
  const cases = [
    [{ hostResources: false, bridgeProblem: missing, bridgeRunning: false },
      ["мост не запускается: в этой сборке нет программ автономного доступа (подробности в журнале приложения)"]],
    [{ hostResources: true, bridgeProblem: "порт 7000 занят другой программой — мост не поднимаю", bridgeRunning: false },
      ["мост не запущен: порт 7000 занят другой программой — мост не поднимаю"]],
    [{ hostResources: true, bridgeProblem: null, bridgeRunning: true }, []],
  ];
  for (const [status, lines] of cases) assert.deepEqual(hostProblemLines(status), lines, JSON.stringify(status));
});
