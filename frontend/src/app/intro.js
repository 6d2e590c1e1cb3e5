// The welcome dialog (once per account, and from the settings) and the
// what's-new dialog (once per computer and release, with the user's own
// pill hot key drawn as key caps).
import { invoke } from "../shared/ipc.js";
import { byId, hide, html, isShown, setHtml, show } from "../ui/dom.js";
import { closeOnBackdrop } from "../ui/feedback.js";
import { currentLang } from "../ui/i18n.js";
import { elementLayer, registerLayer } from "../ui/layers.js";
import { legacyAccountKey, storage } from "../ui/storage.js";
import { isMacLike, keyCaps, seenNotes } from "./settings-rules.js";
import { configFormSettled } from "./config-form.js";
import { openSettings } from "./settings-frame.js";
import { state, tenantId } from "./state.js";

export const NOTE_ID = "vhod-po-ssylke-0590";
const SEEN_NOTES = "novra.whatsnew.seen.v1";
const CLOSE_ANIMATION_MS = 160;

// The release note of this version, in both languages.
export const NOTE = {
  ru: {
    badge: "Что нового",
    title: "Остановка работает у всех агентов",
    lead: "Кнопка «Прервать», слово «стоп» и сообщения, отправленные, пока агент работает, теперь доходят и до агентов на этом компьютере.",
    stepsTitle: "Что изменилось",
    steps: [
      { icon: "send", title: "Сообщение во время работы доходит сразу", text: "Напишите агенту или продиктуйте через пилюлю ({hotkey}), не дожидаясь ответа — он учтёт это по ходу работы." },
      { icon: "stop_circle", title: "«Прервать» и «стоп»", text: "Кнопка «Прервать» рядом с идущим ответом или слово «стоп» останавливают агента за несколько секунд." },
    ],
    tipsTitle: "Полезно знать",
    tips: [
      "На втором компьютере можно войти по ссылке: скопируйте её в окне «Подключить телефон».",
      "Агенту можно отправить файл до 200 МБ; если у его сервера предел меньше, приложение об этом скажет.",
      "Остановить агента можно и с телефона — словом «стоп».",
      "Сочетание клавиш пилюли меняется в настройках, в разделе «Голосовая пилюля».",
    ],
    ok: "Понятно",
    settings: "Сменить сочетание",
  },
  en: {
    badge: "What's new",
    title: "Stopping works for every agent",
    lead: "The interrupt button, the word “stop” and messages sent while the agent works now also reach agents running on this computer.",
    stepsTitle: "What changed",
    steps: [
      { icon: "send", title: "A message sent mid-task arrives at once", text: "Write to the agent or dictate through the pill ({hotkey}) without waiting for the reply — it takes it into account as it works." },
      { icon: "stop_circle", title: "“Interrupt” and “stop”", text: "The interrupt button beside a running reply, or the word “стоп”, stops the agent within seconds." },
    ],
    tipsTitle: "Good to know",
    tips: [
      "Sign in on a second computer with a link: copy it in the “Connect a phone” dialog.",
      "Files up to 200 MB can be sent to an agent; if its server has a smaller limit, the app tells you.",
      "You can stop an agent from your phone too — with the word “стоп”.",
      "The pill's shortcut can be changed in the settings, in the “Voice pill” section.",
    ],
    ok: "Got it",
    settings: "Change shortcut",
  },
};

// ---- welcome ----

let closingTimer = null;

const introKey = () => `novra.intro.seen.v1:${legacyAccountKey({ login: state.login, tenantId: tenantId() })}`;

function introSeen() {
  const key = introKey();
  try {
    return globalThis.localStorage.getItem(key) === "1";
  } catch {
    return true; // a storage that cannot be read never nags
  }
}

export function openIntro() {
  const logo = byId("intro-logo");
  if (logo && !logo.firstChild) logo.append(Object.assign(document.createElement("span"), { className: "logo-mark big" }));
  clearTimeout(closingTimer);
  closingTimer = null;
  const modal = byId("intro-modal");
  modal?.classList.remove("closing");
  show(modal, true);
  modal?.classList.add("entering");
  setTimeout(() => modal?.classList.remove("entering"), 600);
  for (const el of [modal, byId("intro-body"), ...(modal?.querySelectorAll("*") ?? [])]) if (el && el.scrollTop) el.scrollTop = 0;
}

export const introOpen = () => isShown(byId("intro-modal"));

export function closeIntro() {
  const modal = byId("intro-modal");
  if (!introOpen() || closingTimer) return;
  storage.set(introKey(), "1");
  const finish = () => {
    closingTimer = null;
    modal?.classList.remove("closing");
    hide(modal);
    whatsNewCheck();
  };
  if (matchMedia?.("(prefers-reduced-motion: reduce)").matches) return finish();
  modal?.classList.add("closing");
  closingTimer = setTimeout(finish, CLOSE_ANIMATION_MS);
}

export function introCheck() {
  if (introSeen()) return;
  if (!navigator.onLine || state.bridgeDown) return;
  openIntro();
}

// ---- what's new ----

function readSeen() {
  try {
    return { ok: true, ids: seenNotes(globalThis.localStorage.getItem(SEEN_NOTES)) };
  } catch {
    return { ok: false, ids: [] };
  }
}

export function whatsNewCheck() {
  const seen = readSeen();
  if (!seen.ok || seen.ids.includes(NOTE_ID) || introOpen()) return;
  openWhatsNew();
}

const whatsNewOpen = () => isShown(byId("whatsnew-modal"));
let whatsNewOpening = false;

export async function openWhatsNew() {
  if (whatsNewOpen() || whatsNewOpening) return;
  whatsNewOpening = true;
  let hotkey = "";
  try {
    hotkey = String((await invoke("pill_hotkey_status"))?.hotkey ?? "");
  } catch {}
  whatsNewOpening = false;
  if (whatsNewOpen() || introOpen()) return;
  const lang = currentLang() === "en" ? "en" : "ru";
  const note = NOTE[lang];
  const caps = keyCaps(hotkey, String(navigator.platform ?? "").toUpperCase().includes("MAC"), lang);
  const capsHtml = html`<span class="key-caps">${caps.map((c) => html`<kbd class="key-cap">${c}</kbd>`)}</span>`;
  const withKeys = (text) => {
    const parts = String(text).split("{hotkey}");
    return html`${parts.map((p, i) => html`${p}${i < parts.length - 1 ? capsHtml : ""}`)}`;
  };
  const put = (id, text) => {
    const el = byId(id);
    if (el) el.textContent = text;
  };
  put("whatsnew-badge", note.badge);
  put("whatsnew-title", note.title);
  put("whatsnew-lead", note.lead);
  put("whatsnew-steps-title", note.stepsTitle);
  put("whatsnew-tips-title", note.tipsTitle);
  put("whatsnew-ok", note.ok);
  put("whatsnew-settings", note.settings);
  setHtml(byId("whatsnew-demo-keys"), html`${caps.map((c) => html`<kbd class="key-cap">${c}</kbd>`)}`);
  setHtml(byId("whatsnew-steps"), html`${note.steps.map((s, i) => html`<li><span class="step-n">${i + 1}</span><span class="icon">${s.icon}</span><div><b>${s.title}</b><p>${withKeys(s.text)}</p></div></li>`)}`);
  setHtml(byId("whatsnew-tips"), html`${note.tips.map((t) => html`<li><span class="icon">check</span><span>${t}</span></li>`)}`);
  const bars = byId("whatsnew-modal")?.querySelector(".demo-bars");
  if (bars && !bars.childElementCount) bars.append(...Array.from({ length: 28 }, (_, i) => {
    const b = document.createElement("i");
    b.style.animationDelay = `${(i % 7) * 90}ms`;
    return b;
  }));
  show(byId("whatsnew-modal"), true);
  const body = byId("whatsnew-body");
  if (body) body.scrollTop = 0;
}

export function closeWhatsNew() {
  if (!whatsNewOpen()) return;
  const seen = readSeen();
  if (!seen.ids.includes(NOTE_ID)) storage.setJson(SEEN_NOTES, [...seen.ids, NOTE_ID]);
  hide(byId("whatsnew-modal"));
}

// After the layout is up: the welcome dialog when due, then what's new.
export function runStartDialogs() {
  introCheck();
  whatsNewCheck();
}

export function wireIntro() {
  byId("intro-skip")?.addEventListener("click", closeIntro);
  byId("intro-start")?.addEventListener("click", closeIntro);
  closeOnBackdrop(byId("intro-modal"), closeIntro);
  registerLayer("welcome", { isOpen: introOpen, close: closeIntro });
  byId("whatsnew-ok")?.addEventListener("click", closeWhatsNew);
  byId("whatsnew-close")?.addEventListener("click", closeWhatsNew);
  closeOnBackdrop(byId("whatsnew-modal"), closeWhatsNew);
  registerLayer("whatsnew", elementLayer("whatsnew-modal", closeWhatsNew));
  byId("whatsnew-settings")?.addEventListener("click", () => {
    closeWhatsNew();
    openSettings();
    // The field shows once the configuration has been read.
    configFormSettled().then(() => {
      const field = byId("cfg-pillHotkey");
      field?.scrollIntoView({ block: "center" });
      field?.focus();
    });
  });
}
