// One language at a time: a switch of the language redraws the whole main
// window at once. With each main screen open in turn (and the office panel
// beside it, in each of its sections), RU→EN→RU must leave, within a second
// of the press, no text of the other language: no Cyrillic in English, and
// none of the English-only texts of the dictionaries in Russian. The user's
// data (agents, letters, tasks, the company) is written in Latin letters
// here, so any Cyrillic left in English is the window's own.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { dictionaries } from "../../../frontend/src/i18n/index.js";
import { BRIDGE_AGENTS, startFakeBridge } from "./fake-bridge.mjs";
import { hostResources } from "./host-resources.mjs";
import { officeFixtures, officeRoutes, officeSession, panelMode } from "./office-bridge.mjs";
import { Rig, sourceDir } from "./rig.mjs";

// Russian letters of the fixtures in Latin ones, so that user data carries
// no Cyrillic (and no English word either).
const LATIN = {
  а: "a", б: "b", в: "v", г: "g", д: "d", е: "e", ё: "yo", ж: "zh", з: "z", и: "i", й: "y", к: "k", л: "l", м: "m", н: "n", о: "o",
  п: "p", р: "r", с: "s", т: "t", у: "u", ф: "f", х: "kh", ц: "ts", ч: "ch", ш: "sh", щ: "shch", ъ: "", ы: "y", ь: "", э: "e", ю: "yu", я: "ya",
};
const latinText = (s) => s.replace(/[А-Яа-яЁё]/g, (c) => {
  const l = LATIN[c.toLowerCase()] ?? "";
  return c === c.toLowerCase() ? l : l.charAt(0).toUpperCase() + l.slice(1);
});
function latin(v) {
  if (typeof v === "string") return latinText(v);
  if (Array.isArray(v)) return v.map(latin);
  if (v && typeof v === "object") return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, latin(x)]));
  return v;
}

// English texts that Russian never uses, of two words or more: those of the
// dictionaries without placeholders, and the English halves of the pairs
// the screens write in code (t("…", "…"), pick("…", "…")).
const RU_VALUES = new Set(Object.values(dictionaries.ru));
const PAIR = /\b(?:t|pick|say)\(\s*"((?:[^"\\]|\\.)*)",\s*"((?:[^"\\]|\\.)*)"\s*\)/g;
function codePairs(dir) {
  const out = [];
  for (const name of readdirSync(dir, { recursive: true })) {
    if (!String(name).endsWith(".js")) continue;
    for (const m of readFileSync(join(dir, String(name)), "utf8").matchAll(PAIR)) out.push([m[1], m[2]]);
  }
  return out;
}
const ENGLISH_ONLY = [...new Set([...Object.values(dictionaries.en), ...codePairs(join(sourceDir, "frontend/src/app")).map(([, en]) => en)])]
  .filter((t) => !/[{}]/.test(t) && !RU_VALUES.has(t) && /[A-Za-z]{2,}\s+[A-Za-z]{2,}/.test(t));

// Texts the native side sends as they are (an agent's status line).
const NATIVE_TEXTS = new Set(["Доступен через мост NOVRA"]);

const rig = new Rig("language");
let bridge;
let page;

before(async () => {
  const office = latin(officeFixtures());
  office.messengers = { available: [{ provider: "telegram", ready: true, bot: "novra_office_bot" }, { provider: "max", ready: false }], links: [], canDecideApprovals: true };
  bridge = await startFakeBridge({ routes: officeRoutes(office), agents: latin(BRIDGE_AGENTS), tenant: { id: "t1", name: "Romashka" } });
  bridge.cabinet.activity = { items: office.activity };
  bridge.cabinet.dashboard = { totals: { agents: 2, active24h: 1, messages24h: 3 }, agents: [] };
  const now = new Date();
  const stamp = (min) => new Date(now.getTime() - min * 60000).toISOString();
  bridge.conv.raw.lawyer = [
    { role: "user", text: "Proverte dogovor", ts: stamp(30) },
    { role: "assistant", text: "Gotovo, dva zamechaniya", ts: stamp(29) },
  ];
  rig.writeData("session.json", latin(officeSession(bridge)));
  rig.writeData("agents.json", []);
  // Host mode runs, so that the settings offer the host's QR.
  await rig.start({ env: hostResources(rig.home) });
  page = await rig.page({ width: 1400, height: 900 });
  await rig.open(page);
  await page.waitForSelector(".op-panel");
});

after(async () => {
  await rig.stop();
  await bridge?.stop();
});

// Presses the language switch and gives what the user still sees in the
// other language a second later (nothing when the window was redrawn in
// time): texts, tooltips, placeholders and labels of what is drawn.
async function switchTo(lang) {
  return page.evaluate(async ({ lang, englishOnly, native }) => {
    const english = new Set(englishOnly);
    const fromNative = new Set(native);
    const wrong = (text) => {
      const t = text.replace(/\s+/g, " ").trim();
      if (!t || fromNative.has(t)) return false;
      return lang === "en" ? /[А-Яа-яЁё]/.test(t) : english.has(t);
    };
    const where = (el) => {
      const path = [];
      for (let e = el; e && e !== document.body && path.length < 4; e = e.parentElement) {
        path.unshift(e.id ? `#${e.id}` : `${e.tagName.toLowerCase()}${e.classList[0] ? `.${e.classList[0]}` : ""}`);
      }
      return path.join(" > ");
    };
    const seen = (el) => Boolean(el) && el.checkVisibility({ visibilityProperty: true });
    const leftovers = () => {
      const out = [];
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if (n.parentElement?.closest("script, style, template, iframe") || !seen(n.parentElement)) continue;
        if (wrong(n.nodeValue)) out.push(`${where(n.parentElement)}: ${n.nodeValue.trim().slice(0, 80)}`);
      }
      for (const el of document.body.querySelectorAll("[title], [placeholder], [aria-label]")) {
        if (!seen(el)) continue;
        for (const a of ["title", "placeholder", "aria-label"]) {
          const v = el.getAttribute(a);
          if (v && wrong(v)) out.push(`${where(el)} [${a}]: ${v.slice(0, 80)}`);
        }
      }
      return out;
    };
    const started = performance.now();
    document.querySelector(`#lang-toggle [data-lang="${lang}"]`).click();
    for (;;) {
      const left = leftovers();
      if (!left.length || performance.now() - started > 1000) return left;
      await new Promise((ok) => setTimeout(ok, 50));
    }
  }, { lang, englishOnly: ENGLISH_ONLY, native: [...NATIVE_TEXTS] });
}

async function bothWays(label) {
  assert.deepEqual(await switchTo("en"), [], `${label}: Russian left in English`);
  assert.deepEqual(await switchTo("ru"), [], `${label}: English left in Russian`);
  assert.deepEqual(page.errors, [], label);
}


test("the chats, with messages and without, and the collapsed office switch both ways at once", async () => {
  await page.locator('.agent-row[data-agent="lawyer"]').click();
  await page.waitForSelector(".msg-row");
  await bothWays("chat");
  await page.locator('.agent-row[data-agent="sales"]').click();
  await page.waitForSelector(".chat-empty");
  await bothWays("empty chat");
  await panelMode(page, "collapsed");
  await bothWays("collapsed office");
  await panelMode(page, "narrow");
});

test("every section of the office panel switches both ways at once", async () => {
  await panelMode(page, "full");
  for (const section of ["overview", "tasks", "calendar", "mail", "files", "assignments", "journal", "connections"]) {
    await page.locator(`#office-panel-host .op-nav-btn[data-section="${section}"]`).click();
    await page.waitForSelector(`#office-panel-host .op-nav-btn.active[data-section="${section}"]`);
    await page.waitForFunction(() => !document.querySelector("#office-panel-host .op-body")?.textContent.match(/Загружаем|Собираем/));
    await bothWays(`office ${section}`);
  }
  await page.waitForSelector("#office-panel-host .op-messengers");
  await panelMode(page, "narrow");
});

test("the full-window screens switch both ways at once beside the office panel", async () => {
  const screens = [
    // label, opened by, shown when, closed by (the activity feed opens over the dashboard)
    ["dashboard", "#sb-dashboard", "#dashboard-view:not(.hidden) .dash-card", null],
    ["activity", "#dash-activity-btn", "#activity-view:not(.hidden) .act-block", "#activity-close-btn"],
    ["dashboard again", null, "#dashboard-view:not(.hidden)", "#dash-close-btn"],
    ["files", "#sb-files", "#files-view:not(.hidden)", "#files-close-btn"],
    ["office view", "#office-open-btn", "#office-view:not(.hidden) .op-tiles", "#office-close-btn"],
  ];
  for (const [label, opener, shown, closer] of screens) {
    if (opener) await page.locator(opener).click();
    await page.waitForSelector(shown);
    await bothWays(label);
    if (closer) await page.locator(closer).click();
  }
});

test("the dialogs switch both ways at once: settings with the host's QR, pairing, connecting an agent", async () => {
  for (const end = Date.now() + 60000; (await rig.invoke("host_status")).bridgeRunning !== true;) {
    assert.ok(Date.now() < end, "host mode's bridge did not start");
    await new Promise((r) => setTimeout(r, 100));
  }
  await page.locator("#vk-account-btn").click();
  await page.waitForSelector("#settings-modal:not(.hidden)");
  await page.locator("#host-qr-btn").click();
  await page.waitForSelector('#host-qr-area [data-act="copy-full"]');
  await bothWays("settings");
  await page.locator("#settings-close").click();
  await page.locator("#vk-phone-qr-link").click();
  await page.waitForSelector("#pairing-modal:not(.hidden) .pairing-card");
  await bothWays("pairing");
  await page.locator("#pairing-close").click();
  await page.locator("#connect-agent-btn").click();
  await page.waitForSelector("#connect-modal:not(.hidden)");
  await bothWays("connect");
  await page.locator("#connect-close").click();
});

test("the account's screens switch both ways at once: cabinet, employees, support, agent search", async () => {
  const press = (id) => page.evaluate((x) => document.getElementById(x).click(), id);
  const screens = [
    ["cabinet", () => press("cabinet-btn"), "#cabinet-view:not(.hidden) .cab-figures", "#cabinet-close-btn"],
    ["employees", () => page.locator("#employees-open-btn").click(), "#employees-view:not(.hidden) .emp-form", "#employees-close-btn"],
    ["support", () => press("support-btn"), "#support-modal:not(.hidden)", "#support-close"],
    ["discover", () => press("discover-btn"), "#discover-modal:not(.hidden), .overlay:not(.hidden) #discover-close", "#discover-close"],
  ];
  for (const [label, open, shown, closer] of screens) {
    await open();
    await page.waitForSelector(shown);
    await bothWays(label);
    await page.locator(closer).click();
  }
});
