// Consent: the request in the welcome dialog (required, given again, or not
// learnable), the legal documents' viewer, and the consent a failed command
// reports missing. No box is ever ticked for the user: every drawing of the
// boxes starts them empty.
import "../styles/consent.css";
import { invoke } from "../shared/ipc.js";
import { byId, hide, html, raw, setHtml, show } from "../ui/dom.js";
import { setConsentRequiredHandler, userErrorText } from "../ui/errors.js";
import { closeOnBackdrop, showToast } from "../ui/feedback.js";
import { currentLang, onLanguageChange, tr } from "../ui/i18n.js";
import { elementLayer, registerLayer } from "../ui/layers.js";
import { renderMarkdown } from "./chat/render.js";
import { closeIntro, introGate, introOpen, openIntro, runStartDialogs } from "./intro.js";
import { provide, state } from "./state.js";
import { consentView, documentLanguages, usableConsent } from "./consent-rules.js";

const consent = { required: false, unknown: false, voluntary: false, busy: false, error: null };

// Other screens (the cabinet's documents) follow every change.
const followers = new Set();
export function onConsentChange(fn) {
  followers.add(fn);
  return () => followers.delete(fn);
}
const tellFollowers = () => followers.forEach((fn) => fn());

export const consentState = () => ({ ...consent });

export async function loadConsentStatus() {
  let answer;
  try {
    answer = await invoke("bridge_consent_status");
  } catch {
    answer = null;
  }
  if (usableConsent(answer)) {
    consent.required = answer.required;
    consent.unknown = false;
  } else {
    consent.unknown = true;
  }
  return answer;
}

// ---- the texts ----

const DOCS = { offer: "consent.link.offer", privacy: "consent.link.privacy", consent: "consent.link.consent" };
const KIND = { offer: "terms", privacy: "privacy", consent: "pdn" };

const docLink = (doc) => html`<span class="consent-link" role="link" tabindex="0" data-doc="${doc}">${tr(DOCS[doc])}</span>`;

// A sentence with its {name} places filled by `fill(name)`.
function sentence(key, fill) {
  const text = tr(key);
  const parts = text.split(/(\{[a-z]+\})/);
  return html`${parts.map((p) => (/^\{[a-z]+\}$/.test(p) ? fill(p.slice(1, -1)) : p))}`;
}

// The three sentences as they are sent with an acceptance: the link labels
// as plain text, in the language shown.
export function checkboxTexts() {
  const plain = (key) => tr(key, { offer: tr(DOCS.offer), privacy: tr(DOCS.privacy), consent: tr(DOCS.consent) });
  return { terms: plain("consent.terms"), pdn: plain("consent.pdn"), marketing: tr("consent.marketing") };
}

function drawError() {
  const line = byId("consent-error");
  if (!line) return;
  if (!consent.error) return hide(line);
  line.textContent = consent.error.err !== undefined ? tr(consent.error.key, { err: consent.error.err }) : tr(consent.error.key);
  show(line);
}

function drawButton() {
  const start = byId("intro-start");
  if (!start) return;
  const view = consentView(consent);
  if (view.offline) {
    start.textContent = tr("consent.retry");
    start.disabled = consent.busy;
  } else if (view.boxes) {
    start.textContent = tr(consent.voluntary && !consent.required ? "consent.agree.again" : "intro.start");
    start.disabled = consent.busy || !(byId("consent-terms")?.checked && byId("consent-pdn")?.checked);
  } else {
    start.textContent = tr("intro.start");
    start.disabled = false;
  }
}

// The section as the state asks; `fresh` draws the boxes anew (unticked).
function drawSection(fresh) {
  const box = byId("intro-consent");
  if (!box) return;
  const view = consentView(consent);
  if (!view.section) {
    setHtml(box, html``);
    hide(box);
  } else {
    const ticked = (id) => !fresh && byId(id)?.checked === true;
    const row = (id, text, note) => html`<label class="consent-row">
      <input type="checkbox" id="${id}"${ticked(id) ? raw(" checked") : ""}>
      <span><span id="${id}-text">${text}</span> <span class="consent-tag">${tr(note)}</span></span></label>`;
    setHtml(box, html`<div id="consent-heading" class="settings-section-title">${tr("consent.section")}</div>
      ${view.boxes ? html`<div id="consent-boxes" class="consent-boxes">
        ${row("consent-terms", sentence("consent.terms", (n) => docLink(n)), "consent.required")}
        ${row("consent-pdn", sentence("consent.pdn", (n) => docLink(n)), "consent.required")}
        ${row("consent-marketing", tr("consent.marketing"), "consent.optional")}
      </div>` : ""}
      <div id="consent-error" class="settings-status bad hidden" role="alert"></div>
      ${view.boxes ? html`<p id="consent-operator" class="settings-note">${tr("consent.operator")}</p>` : ""}`);
    show(box);
  }
  const leave = view.mayLeave;
  byId("intro-skip")?.classList.toggle("hidden", !leave);
  byId("intro-again")?.classList.toggle("hidden", !leave);
  drawError();
  drawButton();
}

function opening() {
  const view = consentView(consent);
  if (view.boxes) consent.error = null;
  if (view.offline) consent.error = { key: "consent.check.failed" };
  drawSection(true);
}

async function start() {
  const view = consentView(consent);
  if (view.offline) {
    if (consent.busy) return;
    consent.busy = true;
    consent.error = null;
    drawButton();
    drawError();
    await loadConsentStatus();
    consent.busy = false;
    tellFollowers();
    if (!consent.required && !consent.unknown) return closeIntro();
    return openIntro();
  }
  if (view.boxes) {
    const terms = byId("consent-terms")?.checked === true;
    const pdn = byId("consent-pdn")?.checked === true;
    if (consent.busy || !terms || !pdn) return drawButton();
    consent.busy = true;
    consent.error = null;
    drawError();
    drawButton();
    try {
      await invoke("bridge_consent_accept", {
        terms, pdn, marketing: byId("consent-marketing")?.checked === true, checkboxTexts: checkboxTexts(),
      });
    } catch (e) {
      consent.busy = false;
      consent.error = { key: "consent.save.failed", err: userErrorText(e) };
      drawError();
      drawButton();
      return;
    }
    consent.required = false;
    consent.voluntary = false;
    consent.busy = false;
    closeIntro();
    tellFollowers();
    return;
  }
  closeIntro();
}

// After the main layout is up for a signed-in window: the consent status
// first; the welcome dialog opens when consent is required or unknown, else
// as it would anyway.
async function startDialogs() {
  if (!state.login) return runStartDialogs();
  await loadConsentStatus();
  tellFollowers();
  if (consent.required || consent.unknown) return openIntro();
  runStartDialogs();
}

// The user asks to give consent again (the cabinet's documents).
export async function agreeAgain() {
  const wasUnknown = consent.unknown;
  await loadConsentStatus();
  if (consent.unknown && !wasUnknown) {
    consent.unknown = false;
    showToast(tr("consent.check.failed"));
    return false;
  }
  consent.voluntary = true;
  openIntro();
  return true;
}

function consentRequiredByError() {
  if (consent.required) return;
  consent.required = true;
  consent.unknown = false;
  if (introOpen()) drawSection(true);
  else openIntro();
}

// ---- the legal viewer ----

const legal = { doc: null, load: 0 };

function langButtons(langs, pressed, disabled) {
  setHtml(byId("legal-langs"), html`${langs.map((l) => html`<button type="button" data-lang="${l}" class="${l === pressed ? "active" : ""}"${disabled ? raw(" disabled") : ""}>${l.toUpperCase()}</button>`)}`);
}

async function loadDocument(lang) {
  const doc = legal.doc;
  const load = ++legal.load;
  const body = byId("legal-body");
  if (body) body.textContent = tr("cab.consent.loading");
  hide(byId("legal-note"));
  langButtons(["ru", "en"], lang, true);
  let answer;
  try {
    answer = await invoke("bridge_consent_document", { kind: KIND[doc], lang });
  } catch {
    if (doc !== legal.doc || load !== legal.load) return;
    if (body) body.textContent = tr("cab.consent.doc.fail");
    langButtons(["ru", "en"], lang, false);
    return;
  }
  if (doc !== legal.doc || load !== legal.load) return;
  langButtons(documentLanguages(answer?.available), lang, false);
  const text = typeof answer?.text === "string" ? answer.text : "";
  if (!text) {
    if (body) body.textContent = tr("cab.consent.doc.fail");
    return;
  }
  setHtml(body, renderMarkdown(text));
  if (body) body.scrollTop = 0;
  const shown = /^[a-z]{2}$/i.test(String(answer?.lang ?? "")) ? String(answer.lang).toLowerCase() : "ru";
  const note = byId("legal-note");
  if (shown !== lang && note) {
    note.textContent = tr("cab.consent.doc.ruOnly");
    show(note);
  }
}

export function openLegalDocument(doc) {
  if (!DOCS[doc]) return;
  legal.doc = doc;
  const title = byId("legal-title");
  if (title) title.textContent = tr(DOCS[doc]);
  show(byId("legal-modal"), true);
  loadDocument(currentLang() === "en" ? "en" : "ru");
}

function closeLegal() {
  legal.doc = null;
  legal.load += 1;
  hide(byId("legal-modal"));
  const title = byId("legal-title");
  if (title) title.textContent = "";
  hide(byId("legal-note"));
  setHtml(byId("legal-langs"), html``);
}

export function wireConsent() {
  introGate.mayLeave = () => consentView(consent).mayLeave;
  introGate.opening = opening;
  introGate.start = start;
  provide("afterMainLayout", startDialogs);
  setConsentRequiredHandler(consentRequiredByError);
  const box = byId("intro-consent");
  box?.addEventListener("change", (e) => {
    if (e.target.matches?.('input[type="checkbox"]')) drawButton();
  });
  const openLink = (e) => {
    const link = e.target.closest?.("[data-doc]");
    if (!link) return false;
    e.preventDefault();
    e.stopPropagation();
    openLegalDocument(link.dataset.doc);
    return true;
  };
  box?.addEventListener("click", openLink);
  box?.addEventListener("keydown", (e) => {
    if (e.key === "Enter" || e.key === " ") openLink(e);
  });
  byId("legal-close")?.addEventListener("click", closeLegal);
  closeOnBackdrop(byId("legal-modal"), closeLegal);
  registerLayer("legal-viewer", elementLayer("legal-modal", closeLegal));
  byId("legal-langs")?.addEventListener("click", (e) => {
    const b = e.target.closest("[data-lang]");
    if (b && !b.disabled && legal.doc) loadDocument(b.dataset.lang);
  });
  onLanguageChange(() => {
    if (introOpen()) drawSection(false);
  });
}
