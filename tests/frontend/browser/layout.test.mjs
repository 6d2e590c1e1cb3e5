// The window as a careful user looks at it, with long names and in both
// themes: boxes meant to sit side by side do not overlap, texts meant to fit
// are not cut, tooltips stay inside the window and off the menus they name,
// the connect dialog's kind buttons stay under the pointer, every scroller
// has scroll bars painted with it (not over everything), the first paint
// keeps the office panel's place; and messages tell the truth (a PDF read
// to its end, a file saved from a viewer, a support request kept on this
// computer, a folder that does not exist, host mode without its bridge).
// Pictures of each screen land in the test artifacts.
import assert from "node:assert/strict";
import { mkdirSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { PNG_1x1, makePdf } from "./docs.mjs";
import { startFakeBridge } from "./fake-bridge.mjs";
import { Rig } from "./rig.mjs";

const rig = new Rig("layout");
const files = join(rig.dataDir, "files");
const LONG_AGENT = "Ассистент отдела продаж и работы с ключевыми клиентами компании";
const agentDir = join(rig.home, ".claude-sales");
let page;

const LONG_FILES = [
  "2024-05-17 Отчёт о продажах за второй квартал, окончательная версия для совета директоров.pdf",
  "2024-05-18 Фотография витрины магазина на Тверской улице после ремонта.png",
  "2024-05-19 Сводная таблица платежей поставщикам за май и июнь.xlsx",
  "короткий.txt",
];

function history() {
  const list = [];
  for (let i = 0; i < 60; i++) {
    list.push({ role: i % 2 ? "agent" : "user", text: i % 2 ? `Ответ номер ${i}: всё сделано, подробности ниже.` : `Вопрос номер ${i}`, ts: "2025-01-02 10:00", attachments: [] });
  }
  list.push({ role: "agent", text: "Вот команда:\n```bash\nmake test\n```", ts: "2025-01-02 10:05", attachments: [] });
  return list;
}

before(async () => {
  mkdirSync(files, { recursive: true });
  for (const name of LONG_FILES) writeFileSync(join(files, name), name.endsWith(".png") ? PNG_1x1 : name.endsWith(".pdf") ? makePdf(2) : "данные");
  writeFileSync(join(files, "три страницы.pdf"), makePdf(3));
  mkdirSync(agentDir, { recursive: true });
  rig.writeData("agents.json", [{ id: "sales", name: LONG_AGENT, role: "Продажи", model: "sonnet", status: "online", avatarInitial: "А",
    color: "#6d5ef8", connector: { kind: "local", configDir: agentDir }, unread: 0 }]);
  mkdirSync(join(rig.dataDir, "history"), { recursive: true });
  rig.writeData("history/sales.json", history());
  rig.writeData("config.json", { maxConcurrent: 3, claudeTimeoutSec: 900, apiPort: 0, apiEnabled: false, supportAgentUrl: "" });
  await rig.start({ scrollBars: true });
  page = await rig.page({ width: 1280, height: 820 });
  await rig.open(page);
  await page.waitForSelector('.agent-row[data-agent="sales"]');
});

after(() => rig.stop());

const setTheme = (theme) => page.evaluate((t) => { document.documentElement.dataset.theme = t; }, theme);

async function openAgent() {
  if (await page.locator('.agent-row.selected[data-agent="sales"]').count()) return;
  await page.locator('.agent-row[data-agent="sales"]').click();
  await page.waitForSelector("#messages .code-block");
}

// Rectangles of the page, and the two questions asked of them.
const RECTS = `
  window.__rect = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height }; };
  window.__overlap = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
  window.__inside = (a, b) => a.left >= b.left - 0.5 && a.top >= b.top - 0.5 && a.right <= b.right + 0.5 && a.bottom <= b.bottom + 0.5;
`;

// The contrast of an element's text against what is really behind it: its
// own and its ancestors' backgrounds laid over the page's.
const CONTRAST = `
  window.__contrast = (el) => {
    const parse = (c) => { const m = c.match(/[\\d.]+/g).map(Number); return { r: m[0], g: m[1], b: m[2], a: m.length > 3 ? m[3] : 1 }; };
    const over = (top, under) => ({ r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a), b: top.b * top.a + under.b * (1 - top.a), a: 1 });
    const layers = [];
    for (let e = el; e; e = e.parentElement) layers.push(parse(getComputedStyle(e).backgroundColor));
    let bg = parse(getComputedStyle(document.documentElement).backgroundColor);
    if (bg.a < 1) bg = { r: 255, g: 255, b: 255, a: 1 };
    for (const l of layers.reverse()) bg = over(l, bg);
    const style = getComputedStyle(el);
    let fg = parse(style.color);
    fg = over({ ...fg, a: fg.a * Number(style.opacity) }, bg);
    const lum = (c) => { const ch = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); }; return 0.2126 * ch(c.r) + 0.7152 * ch(c.g) + 0.0722 * ch(c.b); };
    const [hi, lo] = [lum(fg), lum(bg)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
`;

async function helpers() {
  await page.evaluate(`${RECTS}${CONTRAST}`);
}

test("the files view: long names keep whole cards, icons, one meta line and a delete button clear of the text, in both themes", async () => {
  await page.locator("#sb-files").click();
  await page.waitForSelector("#files-view:not(.hidden) .file-card");
  await helpers();
  for (const theme of ["dark", "light"]) {
    await setTheme(theme);
    for (const card of await page.locator("#files-grid .file-card").all()) await card.hover();
    const faults = await page.evaluate(() => {
      const out = [];
      const cards = [...document.querySelectorAll("#files-grid .file-card")];
      cards.forEach((card, i) => {
        const name = card.dataset.name;
        const box = __rect(card);
        const thumb = __rect(card.querySelector(".file-thumb"));
        const title = card.querySelector(".file-name");
        const meta = card.querySelector(".file-meta");
        const del = card.querySelector(".file-del");
        del.style.opacity = "1";
        const parts = { thumb, title: __rect(title), meta: __rect(meta), del: __rect(del) };
        for (const [k, r] of Object.entries(parts)) if (!__inside(r, box)) out.push(`${name}: ${k} leaves its card`);
        if (thumb.width < box.width - 20) out.push(`${name}: the picture is squeezed to ${thumb.width}px`);
        if (__overlap(parts.title, parts.meta) || __overlap(parts.thumb, parts.title)) out.push(`${name}: texts overlap`);
        if (__overlap(parts.del, parts.title) || __overlap(parts.del, parts.meta)) out.push(`${name}: the delete button covers the text`);
        const line = parseFloat(getComputedStyle(meta).lineHeight) || 18;
        if (parts.meta.height > line * 1.5) out.push(`${name}: "size · date" wraps (${parts.meta.height}px)`);
        if (meta.scrollWidth > meta.clientWidth + 1) out.push(`${name}: "size · date" is cut`);
        if (title.clientWidth < box.width - 20) out.push(`${name}: the name has ${title.clientWidth}px`);
        for (const other of cards.slice(i + 1)) if (__overlap(box, __rect(other))) out.push(`${name} overlaps ${other.dataset.name}`);
      });
      return out;
    });
    assert.deepEqual(faults, [], theme);
    await rig.shot(page, `files-${theme}`);
  }
  await setTheme("dark");
  await page.locator("#files-close-btn").click();
  assert.deepEqual(page.errors, []);
});

test("the files view without files: its empty state stands centred across the view, its hint on one line", async () => {
  renameSync(files, `${files}.away`);
  try {
    await page.locator("#sb-files").click();
    await page.waitForSelector("#files-view:not(.hidden) .fv-empty");
    await helpers();
    const box = await page.evaluate(() => {
      const view = __rect(document.querySelector("#files-view"));
      const empty = document.querySelector("#files-grid .fv-empty");
      const hint = empty.querySelector(".muted");
      return {
        offCentre: Math.abs((__rect(empty).left + __rect(empty).right) / 2 - (view.left + view.right) / 2),
        hintLines: Math.round(__rect(hint).height / parseFloat(getComputedStyle(hint).lineHeight)),
        width: __rect(empty).width,
      };
    });
    await rig.shot(page, "files-empty");
    assert.ok(box.offCentre <= 1 && box.hintLines === 1, JSON.stringify(box));
  } finally {
    renameSync(`${files}.away`, files);
    await page.locator("#files-close-btn").click();
  }
  assert.deepEqual(page.errors, []);
});

test("a PDF read to its end is on its last page, and a file saved from a viewer says where it went, over the viewer", async () => {
  await page.locator("#sb-files").click();
  await page.locator('#files-grid .file-card[data-name="три страницы.pdf"]').click();
  await page.waitForSelector("#docviewer .pdf-page canvas");
  // Small pages in a tall area: page 3's top never comes near the top.
  for (let i = 0; i < 4; i++) await page.locator('[data-pdf="zoom-out"]').click();
  await page.locator(".pdf-area").evaluate((a) => { a.scrollTop = 0; });
  await page.waitForFunction(() => document.querySelector(".pdf-page-label").textContent === "Стр. 1 из 3");
  const scrolls = await page.locator(".pdf-area").evaluate((a) => a.scrollHeight > a.clientHeight);
  if (scrolls) {
    await page.locator(".pdf-area").evaluate((a) => { a.scrollTop = a.scrollHeight; });
    await page.waitForFunction(() => document.querySelector(".pdf-page-label").textContent === "Стр. 3 из 3");
  }
  await page.locator(".pdf-area").evaluate((a) => { a.scrollTop = a.scrollHeight; });

  await page.locator("#docviewer-hdr-save").click();
  await page.waitForFunction(() => document.querySelector("#toast-inner")?.textContent.startsWith("Сохранено: "));
  const toast = await page.locator("#toast-inner").innerText();
  assert.match(toast, /три страницы\.pdf$/);
  // The toast is what the user sees at its place, not the viewer.
  const seen = await page.evaluate(() => {
    // The toast lets presses through; for the look-up it takes them.
    const toast = document.querySelector("#toast");
    toast.style.pointerEvents = "auto";
    const r = document.querySelector("#toast-inner").getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    toast.style.pointerEvents = "";
    return Boolean(top?.closest("#toast"));
  });
  assert.ok(seen, "the toast is drawn over the viewer");
  await rig.shot(page, "pdf-end-saved");
  await page.keyboard.press("Escape");
  await page.keyboard.press("Escape");
  assert.deepEqual(page.errors, []);
});

test("tooltips stay inside the window at its edges and never cover the menu of the button they name", async () => {
  await openAgent();
  await helpers();
  for (const id of ["attach-btn", "emoji-btn", "mic-btn", "send-btn", "hdr-more", "hdr-info"]) {
    await page.mouse.move(0, 400);
    await page.locator(`#${id}`).hover();
    await page.waitForSelector("#tooltip:not(.hidden)");
    const got = await page.evaluate((anchorId) => {
      const tip = document.querySelector("#tooltip");
      const anchor = document.getElementById(anchorId);
      const view = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
      return { text: tip.textContent, title: anchor.getAttribute("title"), inside: __inside(__rect(tip), view), covers: __overlap(__rect(tip), __rect(anchor)) };
    }, id);
    assert.equal(got.text, got.title, id);
    assert.ok(got.inside, `${id}: the tooltip leaves the window`);
    assert.ok(!got.covers, `${id}: the tooltip covers its button`);
  }
  await page.mouse.move(0, 400);
  await page.locator("#mic-btn").hover();
  await page.waitForSelector("#tooltip:not(.hidden)");
  assert.equal(await page.locator("#tooltip").innerText(), "Голосовой ввод");
  await rig.shot(page, "tooltip-mic");

  // The model button: its tooltip goes at the press and stays away while
  // the menu is open, though the pointer rests on the button.
  await page.mouse.move(0, 400);
  await page.locator("#model-btn").hover();
  await page.waitForSelector("#tooltip:not(.hidden)");
  await page.locator("#model-btn").click();
  await page.waitForSelector("#model-menu:not(.hidden)");
  assert.equal(await page.locator("#tooltip").isVisible(), false);
  const box = await page.locator("#model-btn").boundingBox();
  await page.mouse.move(box.x + box.width / 2 + 3, box.y + box.height / 2 + 2);
  await page.waitForTimeout(900);
  assert.equal(await page.locator("#tooltip").isVisible(), false);
  await rig.shot(page, "model-menu");
  await page.keyboard.press("Escape");
  assert.deepEqual(page.errors, []);
});

test("code blocks keep a readable label, and every scroller paints its bars with itself, under the overlays", async () => {
  await openAgent();
  await helpers();
  for (const theme of ["dark", "light"]) {
    await setTheme(theme);
    const ratio = await page.evaluate(() => __contrast(document.querySelector("#messages .code-block .code-lang")));
    assert.ok(ratio >= 4.5, `${theme}: the code label's contrast is ${ratio.toFixed(2)}`);
    await rig.shot(page, `code-${theme}`);
  }
  await setTheme("dark");

  // The engine's own overlay scroll bars are painted after everything else
  // when it draws without a compositor: every scroller of the window has
  // the styled bar, painted with it (8 px, where the engine's take 15 or 0).
  const bars = await page.evaluate(() => {
    const out = {};
    for (const el of document.querySelectorAll("body *")) {
      const s = getComputedStyle(el);
      if (!/auto|scroll/.test(s.overflowY) || el.scrollHeight <= el.clientHeight || !el.getClientRects().length) continue;
      out[el.id || el.className] = el.offsetWidth - el.clientWidth - parseFloat(s.borderLeftWidth) - parseFloat(s.borderRightWidth);
    }
    return out;
  });
  assert.ok(Object.keys(bars).includes("chat-area"), JSON.stringify(bars));
  for (const [name, width] of Object.entries(bars)) assert.equal(width, 8, name);

  // Over a long chat the agent panel is what shows at the chat's right
  // edge, where its scroll bar runs.
  await page.locator("#hdr-info").click();
  await page.waitForSelector("#detail-panel:not(.hidden)");
  await rig.shot(page, "panel-over-chat");
  await page.locator("#detail-close").click();
  assert.deepEqual(page.errors, []);
});

test("the connect dialog keeps its kind buttons in place, and calls a folder that does not exist what it is", async () => {
  await page.locator("#connect-agent-btn").click();
  await page.waitForSelector("#connect-modal:not(.hidden)");
  // Measured once the dialog has risen into place.
  await page.waitForFunction(() => document.querySelector("#connect-modal").getAnimations({ subtree: true }).every((a) => a.playState === "finished"));
  const tabs = () => page.locator("#connect-segments").boundingBox();
  const first = await tabs();
  for (const kind of ["ssh", "http", "local", "ssh", "local"]) {
    await page.locator(`#connect-segments [data-kind=${kind}]`).click();
    assert.deepEqual(await tabs(), first, kind);
  }
  await page.locator("#f-name").fill("Ева");
  const missing = join(rig.home, "нет-такой-папки");
  await page.locator("#f-local-configDir").fill(missing);
  await page.locator("#connect-check").click();
  const status = page.locator("#connect-status span:last-child");
  await page.waitForFunction(() => document.querySelector("#connect-status.bad"));
  assert.match(await status.innerText(), new RegExp(`^Папка агента не найдена: ${missing}\\.`));
  assert.equal(await page.evaluate(() => document.activeElement.id), "f-local-configDir");
  assert.ok(await page.locator("#f-local-configDir.field-error").count());
  assert.deepEqual(await tabs(), first, "the status line does not move the buttons");
  await rig.shot(page, "connect-missing-folder");
  // A folder that is there is valid.
  await page.locator("#f-local-configDir").fill(agentDir);
  await page.locator("#connect-check").click();
  await page.waitForFunction(() => document.querySelector("#connect-status.ok"));
  assert.match(await status.innerText(), /^Конфигурация валидна — Local · /);
  await page.locator("#connect-close").click();
  assert.deepEqual(page.errors, []);
});

test("settings: the password's placeholder fits, the chosen accent has a ring in the light theme, host mode without its bridge says so", async () => {
  await page.locator("#vk-account-btn").click();
  await page.waitForSelector("#settings-modal:not(.hidden)");
  await helpers();
  const placeholderCut = () => page.evaluate(() => {
    const out = [];
    for (const input of document.querySelectorAll("#settings-modal input[placeholder]")) {
      if (!input.getClientRects().length) continue;
      const s = getComputedStyle(input);
      const ctx = document.createElement("canvas").getContext("2d");
      ctx.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
      const room = input.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
      const need = ctx.measureText(input.placeholder).width;
      if (need > room) out.push(`${input.id}: "${input.placeholder}" needs ${Math.ceil(need)}px of ${room}px`);
    }
    return out;
  });
  await page.locator("#mob-user-pass").scrollIntoViewIfNeeded();
  assert.deepEqual(await placeholderCut(), []);
  await rig.shot(page, "settings-accounts");

  await setTheme("light");
  const ring = await page.evaluate(() => {
    const sw = document.querySelector("#settings-accent .accent-swatch.selected");
    const shadow = getComputedStyle(sw).boxShadow;
    const colours = shadow.match(/rgba?\([^)]*\)/g);
    const probe = document.createElement("span");
    probe.style.color = colours.at(-1);
    probe.textContent = "x";
    sw.closest(".dialog").appendChild(probe);
    const ratio = __contrast(probe);
    probe.remove();
    return ratio;
  });
  assert.ok(ring >= 3, `the ring of the chosen accent has a contrast of ${ring.toFixed(2)}`);
  await page.locator("#settings-accent").scrollIntoViewIfNeeded();
  await rig.shot(page, "settings-accent-light");
  await setTheme("dark");

  // This rig has no host mode: both lines are red and no QR is offered.
  await page.locator("#host-state").scrollIntoViewIfNeeded();
  await page.waitForFunction(() => document.querySelector("#host-state").textContent.startsWith("🔴 мост"));
  await page.waitForSelector("#host-down:not(.hidden)");
  assert.equal(await page.locator("#host-qr-btn").isVisible(), false);
  assert.match(await page.locator("#host-down").innerText(), /^Мост этого компьютера не запущен/);
  await rig.shot(page, "settings-host-down");
  await page.locator("#settings-close").click();
  assert.deepEqual(page.errors, []);
});

test("a support request kept on this computer names its file once", async () => {
  await page.locator("#support-btn").evaluate((b) => b.click());
  await page.waitForSelector("#support-modal:not(.hidden)");
  await page.locator("#support-text").fill("Не открывается отчёт");
  await page.locator("#support-send").click();
  await page.waitForSelector("#support-status:not(.hidden)");
  const text = await page.locator("#support-status").innerText();
  const saved = /Сохранено локально: (\S+)\. /.exec(text)?.[1];
  assert.ok(saved, text);
  assert.equal(text.split(saved).length - 1, 1, text);
  assert.equal(text.split("Сохранено локально").length - 1, 1, text);
  assert.match(text, /URL агента поддержки не настроен\./);
  await rig.shot(page, "support-saved");
  await page.locator("#support-close").click();
  assert.deepEqual(page.errors, []);
});

test("the first paint keeps the office panel's place: the chat does not move when the panel arrives, and gives it back when none comes", async () => {
  const bridge = await startFakeBridge();
  try {
    rig.writeData("session.json", bridge.session());
    const watch = async (storage) => {
      const p = await rig.page({ storage, width: 1280, height: 820 });
      // The chat column's width at every frame from the first one on.
      await p.addInitScript(() => {
        window.__widths = [];
        const tick = () => {
          const col = document.getElementById("chat-col");
          if (col) window.__widths.push(Math.round(col.getBoundingClientRect().width));
          if (window.__widths.length < 400) requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      });
      await rig.open(p);
      return p;
    };
    const signedIn = await watch({ "novra.office.shown": "1", "novra.office.width": "420" });
    await signedIn.waitForSelector("#office-panel-host .op-content");
    await signedIn.waitForTimeout(300);
    const widths = await signedIn.evaluate(() => [...new Set(window.__widths)]);
    assert.deepEqual(widths, [1280 - 288 - 420], "the chat column keeps one width from the first frame");
    assert.equal(await signedIn.evaluate(() => localStorage.getItem("novra.office.shown")), "1");
    await rig.shot(signedIn, "first-paint-office");
    await signedIn.context().close();
  } finally {
    rig.writeData("session.json", "");
    await bridge.stop?.();
  }
  // Signed out, this computer's office answers: either its panel takes the
  // kept place, or the place goes and is not kept for the next start.
  const local = await rig.page({ storage: { "novra.office.shown": "1" }, width: 1280, height: 820 });
  await rig.open(local);
  await local.waitForFunction(() => !document.documentElement.dataset.officeSpace);
  const after = await local.evaluate(() => ({
    panel: Boolean(document.querySelector("#office-panel-host .op-frame")),
    shown: getComputedStyle(document.getElementById("office-panel-host")).display !== "none",
    kept: localStorage.getItem("novra.office.shown"),
  }));
  assert.ok(after.panel ? after.shown && after.kept === "1" : !after.shown && after.kept === null, JSON.stringify(after));
  await local.context().close();
});

test("the pill takes the main window's accent at once, and its block hugs the bar and the outcome line", async () => {
  const win = await rig.windows();
  await rig.open(win.main);
  await win.main.evaluate(() => localStorage.setItem("novra.accent", JSON.stringify({ c: "#10b981", deep: "#047857" })));
  await rig.openPill(win.pill);
  const send = () => win.pill.evaluate(() => {
    const s = getComputedStyle(document.querySelector("#send-btn"));
    return [s.backgroundColor, s.color];
  });
  assert.deepEqual(await send(), ["rgb(16, 185, 129)", "rgb(10, 13, 16)"]);
  // Another accent chosen in the main window's settings while the pill is open.
  await win.main.locator("#vk-account-btn").click();
  await win.main.locator('#settings-accent [title="NOVRA"]').click();
  await win.pill.waitForFunction(() => getComputedStyle(document.querySelector("#send-btn")).backgroundColor === "rgb(109, 94, 248)");
  assert.deepEqual(await send(), ["rgb(109, 94, 248)", "rgb(255, 255, 255)"]);

  // The page is taller than the pill's window ever is in these modes: the
  // block is the bar's height all the same.
  const block = () => win.pill.evaluate(() => document.querySelector("#pill").getBoundingClientRect().height);
  assert.ok(await block() <= 61, `the idle bar is ${await block()}px high`);
  await rig.shot(win.pill, "pill-idle");
  // No microphone in this browser: the outcome line, one row high.
  assert.equal(await rig.pressHotkey("CmdOrCtrl+Shift+Space"), true);
  await win.pill.waitForSelector('#pill[data-mode="done"]');
  assert.equal(await win.pill.locator("#result-text").innerText(), "Нет доступа к микрофону");
  assert.ok(await block() <= 61, `the outcome line's block is ${await block()}px high`);
  const shown = await win.pill.evaluate(() => [...document.querySelectorAll("#bar > *")].filter((e) => e.getClientRects().length).map((e) => e.id));
  assert.deepEqual(shown, ["result"]);
  await rig.shot(win.pill, "pill-outcome");
  assert.deepEqual(win.pill.errors, []);
  await win.context.close();
});
