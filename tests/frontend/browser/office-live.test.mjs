// The office panel's timed and bulk work against the scripted bridge, on the
// page's own clock: the important-mail notifier (single notices, then one
// grouped notice whose mails are never told again), the 30-second pulse, the
// 300 ms pause of the mail search, the filters "Важные" and the triage
// labels, actions on several letters at once, and linking a messenger
// through its bot (a link to another host refused).
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startFakeBridge } from "./fake-bridge.mjs";
import { officeFixtures, officeRoutes, officeSession, panelMode, recordCommand, waitFor } from "./office-bridge.mjs";
import { Rig } from "./rig.mjs";

const rig = new Rig("office-live");
let bridge;
let office;
let page;
const notices = []; // {title, body} given to notify_native
const opened = []; // addresses given to open_url_cmd

before(async () => {
  office = officeFixtures();
  bridge = await startFakeBridge({ routes: officeRoutes(office) });
  rig.writeData("session.json", officeSession(bridge));
  rig.writeData("agents.json", []);
  await rig.start();
  page = await rig.page({ width: 1400, height: 900, clock: true });
  await recordCommand(page, "notify_native", notices, { pick: (a) => ({ title: a.title, body: a.body }) });
  await recordCommand(page, "open_url_cmd", opened, { pick: (a) => a.url });
  await rig.open(page);
  await page.waitForSelector("#office-panel-host .op-counters");
});

after(async () => {
  await rig.stop();
  await bridge.stop();
});

const body = () => page.locator("#office-panel-host .op-body");
const sentTo = (method, path) => bridge.requests.filter((r) => r.method === method && r.path === path);
const bodyOf = (r) => JSON.parse(r.body || "{}");
const mailLists = () => sentTo("GET", "/api/office/mail");


async function section(name) {
  await page.evaluate((n) => document.querySelector(`#office-panel-host [data-section="${n}"]`).click(), name);
}

const requestMode = (mode) => panelMode(page, mode);

const important = (i) => ({
  id: `imp${i}`, agentId: "lawyer", agentName: "Ольга", from: `boss${i}@client.ru`, fromName: `Директор ${i}`, to: "anna@romashka.ru", folder: "inbox",
  subject: `Срочно ${i}`, snippet: "Нужен ответ", receivedAt: new Date(Date.now() + i * 1000).toISOString(), unread: true, label: "important",
  source: { connectionId: "c1", account: "anna@romashka.ru" }, replyAddress: `boss${i}@client.ru`,
});

test("important mail: mails present at start stay quiet, three new ones are told one by one, the rest once together and never again", async () => {
  // The start read the important list and took it as the baseline.
  await waitFor(() => sentTo("GET", "/api/office/mail").some((r) => /label=important/.test(r.query) && /limit=20/.test(r.query)), "the baseline");
  assert.deepEqual(notices, []);
  for (let i = 1; i <= 5; i++) office.mails.push(important(i));
  office.summary.mail.important = 6;
  await page.clock.fastForward(60000);
  await waitFor(() => notices.length === 4, "four notices");
  assert.deepEqual(notices.slice(0, 3).map((n) => n.title), ["Важное письмо", "Важное письмо", "Важное письмо"]);
  assert.match(notices[0].body, /^Директор \d — Срочно \d$/);
  assert.deepEqual(notices[3], { title: "Важные письма", body: "И ещё 2 важных письма" });
  // The two told together became seen: the next polls tell nothing more.
  const polls = () => sentTo("GET", "/api/office/summary").length;
  for (let round = 0; round < 2; round++) {
    const before = polls();
    await page.clock.fastForward(60000);
    await waitFor(() => polls() > before, "the next poll");
  }
  await page.waitForTimeout(200);
  assert.equal(notices.length, 4);
});

test("a check of the session that finds the same user restarts the notifier, which takes a new baseline", async () => {
  office.summary.mail.important = 0; // polls with a baseline then list nothing
  const baselines = () => mailLists().filter((r) => /label=important/.test(r.query) && /limit=20/.test(r.query)).length;
  const polls = () => sentTo("GET", "/api/office/summary").length;
  // One poll first: the list an earlier poll asked for may still be on its
  // way on a busy machine, and must not count against this one.
  let before = polls();
  await page.clock.fastForward(60000);
  await waitFor(() => polls() > before, "a poll");
  await page.waitForTimeout(200);
  before = polls();
  const listed = baselines();
  await page.clock.fastForward(60000);
  await waitFor(() => polls() > before, "a poll");
  await page.waitForTimeout(200);
  assert.equal(baselines(), listed, "a poll with a baseline lists nothing when no mail is important");
  before = polls();
  await page.evaluate(() => window.dispatchEvent(new Event("online")));
  await waitFor(() => baselines() > listed, "the restarted notifier's baseline");
  assert.deepEqual(notices.length, 4);
  office.summary.mail.important = 6;
});

test("the panel refreshes every 30 seconds while the window is visible", async () => {
  const summaries = () => sentTo("GET", "/api/office/summary").length;
  const before = summaries();
  await page.clock.fastForward(30000);
  await waitFor(() => summaries() > before, "the pulse");
});

test("the mail search asks the bridge 300 ms after the last key, once", async () => {
  await section("mail");
  await page.waitForSelector("#office-panel-host .op-search");
  const searches = () => mailLists().filter((r) => /[?&]q=/.test(r.query));
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  try {
    await page.locator("#office-panel-host .op-search").pressSequentially("Дог");
    await page.clock.runFor(299);
    await page.waitForTimeout(200);
    assert.equal(searches().length, 0, "nothing asked before 300 ms have passed");
    await page.clock.runFor(1);
    await waitFor(() => searches().length === 1, "the search");
    assert.match(searches()[0].query, /q=%D0%94%D0%BE%D0%B3/);
    await page.clock.runFor(1000);
    await page.waitForTimeout(200);
    assert.equal(searches().length, 1, "one search for one pause");
  } finally {
    await page.clock.resume();
  }
  await waitFor(async () => (await body().innerText()).includes("Договор поставки"), "the letter found");
  await page.locator("#office-panel-host .op-search").fill("");
  await waitFor(() => !/[?&]q=/.test(mailLists().at(-1).query), "the whole inbox again");
});

test("a triage label turns the filter of important mail off, and the important filter the label", async () => {
  const last = () => new URLSearchParams(mailLists().at(-1).query.replace(/^\?/, ""));
  let before = mailLists().length;
  await page.locator("#office-panel-host [data-act='mail-toggle'][data-filter='important']").click();
  await waitFor(() => mailLists().length > before, "the important list");
  assert.equal(last().get("label"), "important");
  await page.locator("#office-panel-host [data-act='mail-more-filters']").click();
  before = mailLists().length;
  await page.locator("#office-panel-host [data-act='mail-label-filter'][data-label='newsletter']").click();
  await waitFor(() => mailLists().length > before, "the newsletters");
  assert.equal(last().get("label"), "newsletter");
  assert.equal(await page.locator("#office-panel-host [data-act='mail-toggle'][data-filter='important']").getAttribute("aria-pressed"), "false");
  await waitFor(async () => (await body().innerText()).includes("Скидки недели"), "the newsletter shown");
  assert.doesNotMatch(await body().innerText(), /Договор поставки/);
  before = mailLists().length;
  await page.locator("#office-panel-host [data-act='mail-toggle'][data-filter='important']").click();
  await waitFor(() => mailLists().length > before, "the important list again");
  assert.equal(last().get("label"), "important");
  assert.equal(await page.locator("#office-panel-host [data-act='mail-label-filter'][data-label='all']").getAttribute("class"), "op-chip active");
  await page.locator("#office-panel-host [data-act='mail-toggle'][data-filter='important']").click();
  await waitFor(() => !last().get("label"), "the whole inbox");
});

test("several letters at once: marked read, assigned to an agent and hidden after a question", async () => {
  await page.waitForSelector("#office-panel-host [data-act='mail-select-mode']");
  await page.locator("#office-panel-host [data-act='mail-select-mode']").click();
  const check = (id) => page.locator(`#office-panel-host [data-change='mail-check'][data-id='${id}']`);
  await check("m1").check();
  await check("m2").check();
  assert.match(await page.locator("#office-panel-host .op-bulk").innerText(), /Выбрано: 2/);
  await page.locator("#office-panel-host [data-act='mail-bulk'][data-op='read']").click();
  await waitFor(() => sentTo("POST", "/api/office/mail/m1/read").length && sentTo("POST", "/api/office/mail/m2/read").length, "both marked read");
  await waitFor(async () => /Готово: 2/.test(await page.locator("#office-panel-host .op-bulk").innerText()), "the result");
  const options = page.locator("#office-panel-host [data-change='mail-bulk-assign'] option");
  assert.ok((await options.count()) > 1, "the agents to assign to");
  const agent = await options.nth(1).getAttribute("value");
  await page.locator("#office-panel-host [data-change='mail-bulk-assign']").selectOption(agent);
  await waitFor(() => sentTo("POST", "/api/office/mail/m1/assign").length && sentTo("POST", "/api/office/mail/m2/assign").length, "both assigned");
  assert.equal(bodyOf(sentTo("POST", "/api/office/mail/m1/assign")[0]).agentId, agent);
  await page.locator("#office-panel-host [data-act='mail-bulk'][data-op='hide']").click();
  await page.waitForSelector("#confirm-modal:not(.hidden)");
  assert.equal(await page.locator("#confirm-title").innerText(), "Убрать из офиса: 2 письма?");
  await page.locator("#confirm-ok").click();
  await waitFor(() => sentTo("POST", "/api/office/mail/m1/hide").length && sentTo("POST", "/api/office/mail/m2/hide").length, "both hidden");
  await waitFor(async () => !(await body().innerText()).includes("Договор поставки"), "the hidden letters gone");
  assert.equal(sentTo("POST", "/api/office/mail/m3/hide").length, 0);
});

test("a messenger is linked through its bot; a bot link to another host is refused", async () => {
  office.messengers = { available: [{ provider: "telegram", ready: true, bot: "novra_office_bot" }, { provider: "max", ready: false }], links: [], canDecideApprovals: true };
  const token = "a".repeat(32);
  office.linkStart = { linkId: "L1", url: `https://evil.example/novra_office_bot?start=${token}`, expiresAt: new Date(Date.now() + 600000).toISOString() };
  await requestMode("full");
  await section("connections");
  await page.waitForSelector("#office-panel-host [data-act='msgr-start'][data-provider='telegram']");
  assert.equal(await page.locator("#office-panel-host [data-messenger='max'] button").innerText(), "Скоро");
  await page.locator("#office-panel-host [data-act='msgr-start'][data-provider='telegram']").click();
  await waitFor(async () => (await page.locator("#office-panel-host [data-messenger='telegram'] .op-error").count()) > 0, "the refusal");
  assert.deepEqual(opened, []);
  office.linkStart = { ...office.linkStart, url: `https://t.me/novra_office_bot?start=${token}` };
  office.linkState = { state: "waiting" };
  await page.locator("#office-panel-host [data-act='msgr-start'][data-provider='telegram']").click();
  await waitFor(() => opened.length === 1, "the bot opened");
  assert.equal(opened[0], `https://t.me/novra_office_bot?start=${token}`);
  await page.waitForSelector("#office-panel-host [data-act='msgr-poll'][data-provider='telegram']");
  const link = { id: "ml1", provider: "telegram", account: "@anna", linkedAt: new Date().toISOString() };
  office.linkState = { state: "linked", link };
  office.messengers.links = [link];
  const polls = () => sentTo("GET", "/api/me/messengers/link/L1").length;
  const before = polls();
  await page.clock.fastForward(1500);
  await waitFor(() => polls() > before, "the attempt polled");
  await waitFor(async () => (await page.locator("#office-panel-host [data-messenger='telegram']").innerText()).includes("Подключено: @anna"), "the link shown");
  await page.locator("#office-panel-host [data-change='msgr-switch'][data-provider='telegram'][data-name='replies']").check();
  await waitFor(() => sentTo("PATCH", "/api/me/messengers/ml1").length === 1, "the switch saved");
  assert.deepEqual(bodyOf(sentTo("PATCH", "/api/me/messengers/ml1")[0]), { replies: true });
  assert.deepEqual(page.errors, []);
});
