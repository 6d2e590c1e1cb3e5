// The mail section's rules without a window: what a folder and its filters
// show, when a filter change asks the bridge again, why a list is empty,
// the filters kept on top, a reply's phase and send button, the text of a
// refused reply, address suggestions and the word a count takes.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  answerable, changeFilters, emptyReason, filterActive, knownAddresses, labelParam, noFilters, quickAfter, quickLayout, readQuick,
  recentAfterSend, refusal, replyHasWork, replyLines, replyPhase, sendWord, shownList, suggestFor,
} from "../../../frontend/src/app/office/mail/rules.js";
import { dictionaries, tr } from "../../../frontend/src/ui/i18n.js";

const noon = (day) => `2026-05-${day}T12:00:00Z`;
const MAILS = [
  { id: "a", folder: "inbox", unread: true, hasAttachments: true, agentId: "olga", receivedAt: noon(10), source: { connectionId: "c1" } },
  { id: "b", folder: "inbox", unread: false, agentId: "petr", receivedAt: noon(12), source: { connectionId: "c2" } },
  { id: "c", folder: "sent", unread: true, receivedAt: noon(11), sentAt: noon(14), source: { connectionId: "c1" } },
  { id: "d", replyStatus: "sent", receivedAt: noon(13) }, // no folder: sent by its reply
  { id: "e", replyStatus: "failed", receivedAt: "" }, // no folder: incoming, no time
];
const section = (folder, filters = {}, extra = {}) => ({ items: MAILS, assigned: {}, folder, filters: { ...noFilters(), ...filters }, search: "", nextBefore: "", ...extra });
const ids = (m) => shownList(m).map((x) => x.id);

test("a folder and the filters in the window keep the mails they name", () => {
  const cases = [
    ["inbox", {}, ["a", "b", "e"]],
    ["sent", {}, ["c", "d"]],
    ["needsReply", {}, ["a", "e"]],
    ["inbox", { mailbox: "c1" }, ["a"]],
    ["inbox", { unread: true }, ["a"]],
    ["sent", { unread: true }, ["c", "d"]], // unread applies to incoming folders only
    ["inbox", { attachments: true }, ["a"]],
    ["inbox", { agentId: "petr" }, ["b"]],
    ["inbox", { since: "2026-05-11" }, ["b"]], // a mail without a time falls out of any date range
    ["inbox", { until: "2026-05-11" }, ["a"]],
    ["sent", { since: "2026-05-14", until: "2026-05-14" }, ["c"]], // the sending time before the receiving one
  ];
  for (const [folder, filters, want] of cases) assert.deepEqual(ids(section(folder, filters)), want, `${folder} ${JSON.stringify(filters)}`);
  // An assignment made here counts before the bridge shows it.
  assert.deepEqual(ids(section("inbox", { agentId: "vera" }, { assigned: { e: { agentId: "vera", agentName: "Вера" } } })), ["e"]);
});

test("a filter change asks the bridge again only when what it asks for changed", () => {
  const cases = [
    // [filters before, change, view, reload, label after, important after]
    [{}, { important: true }, false, true, "all", true],
    [{ label: "spam" }, { important: true }, false, true, "all", true],
    [{ important: true }, { label: "newsletter" }, false, true, "newsletter", false],
    [{}, { label: "all" }, false, false, "all", false],
    [{}, { attachments: true }, false, false, "all", false],
    [{}, { mailbox: "c1" }, false, false, "all", false],
    [{}, { unread: true }, false, false, "all", false], // the panel filters unread mail itself
    [{}, { unread: true }, true, true, "all", false], // the office view asks the bridge for it
  ];
  for (const [before, change, view, reload, label, important] of cases) {
    const m = section("inbox", before);
    assert.equal(changeFilters(m, change, view), reload, JSON.stringify([before, change, view]));
    assert.equal(m.filters.label, label);
    assert.equal(m.filters.important, important);
  }
  // Sent mail carries no label, so no label change reloads it.
  assert.equal(labelParam(section("sent", { important: true })), "");
  assert.equal(changeFilters(section("sent"), { label: "spam" }, false), false);
});

test("an empty list says why", () => {
  const empty = { items: [] };
  const cases = [
    [section("inbox", {}, { ...empty, search: " договор " }), false, "mail.empty.search"],
    [section("inbox", { unread: true }, empty), true, "mail.empty.unread"],
    [section("inbox", { unread: true }, empty), false, "mail.empty.filters"],
    [section("inbox", { agentId: "nobody" }), false, "mail.empty.filters"],
    [section("inbox", { agentId: "nobody" }, { nextBefore: noon(9) }), false, "mail.empty.loaded"],
    [section("inbox", {}, empty), false, "mail.empty.folder"],
    [section("inbox", { agentId: "nobody" }), true, "mail.empty.folder"],
  ];
  for (const [m, view, want] of cases) assert.equal(emptyReason(m, shownList(m), view), want, JSON.stringify([m.filters, m.search, view]));
  assert.equal(emptyReason(section("inbox"), shownList(section("inbox")), false), "");
});

test("the filters on top: a stored choice in a fixed order, the default for anything unreadable", () => {
  assert.deepEqual(readQuick('["agent","dates","nonsense","mailbox"]'), ["mailbox", "dates", "agent"]);
  assert.deepEqual(readQuick("[]"), []);
  for (const bad of [null, "", "{", '{"a":1}', "7"]) assert.deepEqual(readQuick(bad), ["mailbox", "unread", "important"], String(bad));
  assert.deepEqual(quickAfter(["mailbox", "important"], "agent", true), ["mailbox", "important", "agent"]);
  assert.deepEqual(quickAfter(["mailbox", "important"], "mailbox", false), ["important"]);
  // Sent mail has no unread, importance or triage label to filter by.
  assert.deepEqual(quickLayout(["mailbox", "label"], false), { applicable: ["mailbox", "dates", "attachments", "agent"], top: ["mailbox"], rest: ["dates", "attachments", "agent"] });
  assert.deepEqual(quickLayout(["label"], true).top, ["label"]);
  const f = { ...noFilters(), since: "2026-05-01", agentId: "olga" };
  assert.deepEqual(["mailbox", "unread", "important", "label", "dates", "attachments", "agent"].filter((k) => filterActive(f, k)), ["dates", "agent"]);
});

test("a reply opens asking first when the last one may have gone out, and sends only when it can", () => {
  const box = { source: { connectionId: "c1" }, replyAddress: "a@x.ru" };
  assert.equal(replyPhase({ ...box, replyStatus: "unknown" }), "unknown");
  assert.equal(replyPhase({ ...box, replyStatus: "failed" }), "ready");
  assert.equal(replyPhase({ replyStatus: "unknown" }), "ready"); // an office message has no mailbox to ask about
  assert.ok(answerable(box));
  assert.ok(answerable({}));
  assert.ok(!answerable({ source: { connectionId: "c1", disconnected: true }, replyAddress: "a@x.ru" }));
  assert.ok(!answerable({ source: { connectionId: "c1" }, replyAddress: "" }));
  const work = (phase, text, files = []) => replyHasWork({ reply: { phase, text }, files });
  assert.deepEqual([work("ready", "Да"), work("unknown", "Да"), work("ready", "  "), work("sent", "Да"), work("idle", "", [{ id: "f1" }])], [true, true, false, false, true]);
  assert.deepEqual([sendWord(true, true), sendWord(false, true), sendWord(false, false)], ["mail.sending", "mail.send.again", "mail.send"]);
});

test("the reply block tells where the reply goes, from which mailbox and to whom in copy", () => {
  const box = { source: { connectionId: "c1", account: "anna@romashka.ru" }, replyAddress: "petrov@client.ru" };
  const say = (x, all) => replyLines(x, all).map((l) => (l.key ? `${l.warn ? "!" : ""}${l.key} ${JSON.stringify(l.params ?? {})}` : `!${l.text}`));
  const to = 'mail.reply.to {"address":"petrov@client.ru"}';
  const from = 'mail.reply.from {"account":"anna@romashka.ru"}';
  const cases = [
    [box, false, [to, from]],
    [{ ...box, replyAddress: "" }, false, ["!mail.reply.no.address {}", from]],
    [{ ...box, replyToWarning: { text: "Ответ уйдёт на другой адрес" } }, false, ["!Ответ уйдёт на другой адрес", to, from]],
    [{ ...box, replyAllCc: ["buh@client.ru", "gl@client.ru"] }, true, [to, from, 'mail.cc.line {"cc":"buh@client.ru, gl@client.ru"}']],
    [{ ...box, replyAllCc: ["buh@client.ru"] }, false, [to, from]],
    [box, true, [to, from, "mail.reply.no.others {}"]],
    [{ replyAddress: "office@romashka.ru" }, false, []], // an office message goes back through the office
    [{}, true, ["mail.reply.no.others {}"]],
  ];
  for (const [x, all, want] of cases) assert.deepEqual(say(x, all), want, JSON.stringify([x, all]));
});

test("a refused reply says the bridge's words, else why by its reason", () => {
  const cases = [
    [{ reason: "offline", message: "Нет связи" }, { key: "mail.reply.offline" }],
    [{ reason: "bridge", message: "Адресаты изменились" }, { text: "Адресаты изменились" }],
    [{ reason: "empty", message: "" }, { key: "mail.reply.empty" }],
    [{ reason: "disconnected", message: "" }, { key: "mail.box.off.reply" }],
    [{ reason: "missingAddress", message: "" }, { key: "mail.reply.missing" }],
    [{ reason: "unexpected", message: "" }, { key: "mail.reply.failed" }],
  ];
  for (const [r, want] of cases) assert.deepEqual(refusal(r), want, r.reason);
});

test("address suggestions offer known addresses for the text after the last comma", () => {
  const known = knownAddresses(["Anna@x.ru", 7, "bad"], [{ to: "anna@x.ru, boris@y.ru", cc: "vera@y.ru" }]);
  assert.deepEqual(known, ["Anna@x.ru", "boris@y.ru", "vera@y.ru"]);
  assert.deepEqual(suggestFor(known, "boris@y.ru, y.r"), ["boris@y.ru, vera@y.ru"]);
  assert.deepEqual(suggestFor(known, ""), []);
});

test("after a send its recipients lead the recent addresses, once each in any case, at most 50", () => {
  const stored = Array.from({ length: 50 }, (_, i) => `u${i}@x.ru`);
  const after = recentAfterSend(["New@x.ru", "U3@x.ru", "new@x.ru"], stored);
  assert.equal(after.length, 50);
  assert.deepEqual(after.slice(0, 4), ["New@x.ru", "U3@x.ru", "u0@x.ru", "u1@x.ru"]);
  assert.ok(!after.includes("u3@x.ru"));
});

test("the word for a number of messages agrees with it in each language", () => {
  const cases = [[1, "письмо", "message"], [2, "письма", "messages"], [4, "письма", "messages"], [5, "писем", "messages"],
    [11, "писем", "messages"], [12, "писем", "messages"], [21, "письмо", "messages"], [22, "письма", "messages"],
    [111, "писем", "messages"], [0, "писем", "messages"]];
  for (const [n, ru, en] of cases) {
    assert.equal(tr("mail.bulk.ok", { n }, dictionaries, "ru"), `Готово: ${n} ${ru}.`, `ru ${n}`);
    assert.equal(tr("mail.bulk.ok", { n }, dictionaries, "en"), `Done: ${n} ${en}.`, `en ${n}`);
  }
});

test("a message the section keeps is said in the language it is drawn in", async () => {
  const { said, wording } = await import("../../../frontend/src/app/office/mail/state.js");
  const done = said("mail.bulk.ok", { n: 21 });
  assert.equal(wording(done, "ru"), "Готово: 21 письмо.");
  assert.equal(wording(done, "en"), "Done: 21 messages.");
  const partial = said("mail.bulk.partial", { ok: 1, n: 3, why: "Письмо не отмечено прочитанным" });
  assert.equal(wording(partial, "en"), "Done for 1 of 3. Письмо не отмечено прочитанным"); // the bridge's words stay as they came
  assert.equal(wording([{ text: "Связь прервалась" }, said("mail.unknown.sent")], "ru"),
    "Связь прервалась\nНеизвестно, ушло ли письмо — проверьте «Отправленные» в почте");
  assert.equal(wording("", "en"), "");
});
