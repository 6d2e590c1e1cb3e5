// The cabinet: the account's own page — overview, agents, statistics,
// billing, documents, support and settings. Its figures come from the
// bridge's dashboard, so every device shows the same numbers.
import { app, invoke } from "../shared/ipc.js";
import { byId, hide, html, raw, setHtml, show } from "../ui/dom.js";
import { userErrorText } from "../ui/errors.js";
import { confirmDialog, showToast } from "../ui/feedback.js";
import { currentLang, onLanguageChange, tr } from "../ui/i18n.js";
import { registerLayer } from "../ui/layers.js";
import { markdownPlain } from "../ui/plain-text.js";
import { previewTime, statusView } from "./agent-view.js";
import { agreeAgain, loadConsentStatus, onConsentChange, openLegalDocument } from "./consent.js";
import { openSupport } from "./support.js";
import { avatarHtml, openAgent, refreshStatuses } from "./sidebar/index.js";
import { kindOf, slots, state, tenantId } from "./state.js";
import { openShowcase } from "./showcase.js";
import { rentalStatus } from "./showcase-rules.js";
import { usableConsent } from "./consent-rules.js";
import { cabinetSeconds, longDate, parseDashboard, positive, rentalExpiry, wantsSignIn, workspaceAddress } from "./cabinet-rules.js";
import { openLogin } from "./login.js";

const SITE = "https://novra.app";
const WORKSPACE_DOMAIN = "novra.app";
const TELEGRAM = "novra_support";

const SECTIONS = [
  ["overview", "cab.sec.overview", "account_circle"], ["agents", "cab.sec.agents", "groups"], ["stats", "cab.sec.stats", "bar_chart"],
  ["billing", "cab.sec.billing", "credit_card"], ["consent", "cab.sec.consent", "policy"], ["support", "cab.sec.support", "support_agent"],
  ["settings", "cab.sec.settings", "tune"],
];
const DASHBOARD = new Set(["overview", "agents", "stats"]);

const cab = {
  section: "overview", summary: null, activity: [], failure: null, loading: null,
  rentals: null, rentalsFailed: false, consent: null, consentLoading: null, version: null,
};

const view = () => byId("cabinet-view");
const isOpen = () => !view()?.classList.contains("hidden");
const when = (sec) => (sec ? previewTime(sec, new Date(), currentLang()) : "");

function reset() {
  Object.assign(cab, { summary: null, activity: [], failure: null, rentals: null, rentalsFailed: false, consent: null });
}

async function openLink(url) {
  try {
    await invoke("open_url_cmd", { url });
  } catch (e) {
    showToast(tr("cab.open.failed", { err: userErrorText(e) }));
  }
}

function drawHeader() {
  const [, key, icon] = SECTIONS.find((s) => s[0] === cab.section);
  byId("cabinet-title").textContent = tr(key);
  byId("cabinet-icon").textContent = icon;
  const name = String(state.tenant?.name ?? "").trim() || String(state.login ?? "").trim();
  byId("cabinet-sub").textContent = name ? tr("cab.hello.name", { name }) : tr("cab.hello");
  byId("cabinet-refresh-btn")?.classList.toggle("hidden", !DASHBOARD.has(cab.section));
  setHtml(byId("cabinet-nav"), html`${SECTIONS.map(([id, k, ic]) => html`<button type="button" class="cab-chip${id === cab.section ? " active" : ""}" data-sec="${id}"><span class="icon">${ic}</span>${tr(k)}</button>`)}`);
}

const figure = (label, value, shown = value) => html`<div class="cab-figure"><div class="cab-figure-label">${label}</div>
  ${positive(value) || (typeof shown === "string" && shown) ? html`<b>${shown}</b>` : html`<b class="muted">${tr("cab.empty.value")}</b>`}</div>`;

const agentName = (id, name) => name || state.agents.find((a) => a.id === id)?.name || id;
const avatarOf = (id) => {
  const a = state.agents.find((x) => x.id === id);
  return a ? avatarHtml(a) : html`<span class="avatar"></span>`;
};

function failureBlock() {
  const signIn = wantsSignIn(cab.failure, Boolean(state.login));
  return html`<div class="cab-failure"><div class="settings-status bad">${tr("cab.failed", { err: userErrorText(cab.failure) })}</div>
    ${signIn ? html`<button type="button" class="btn btn-primary btn-small" data-act="signin">${tr("cab.signin")}</button>` : ""}
    <button type="button" class="btn btn-ghost btn-small" data-act="retry">${tr("cab.retry")}</button></div>`;
}

function overview() {
  if (cab.failure) return failureBlock();
  if (!cab.summary) return html`<div class="muted">${tr("cab.loading")}</div>`;
  const { totals, agents } = cab.summary;
  const timed = agents.filter((a) => a.lastTs).sort((a, b) => b.lastTs - a.lastTs);
  if (!positive(totals.agents) && !timed.length && !cab.activity.length)
    return html`<div class="cab-empty"><b>${tr("cab.empty.title")}</b><p class="muted">${tr("cab.empty.sub")}</p></div>`;
  const last = timed[0]?.lastTs ?? cabinetSeconds(cab.activity[0]?.ts);
  return html`<div class="cab-figures">${figure(tr("cab.stat.agents"), totals.agents)}${figure(tr("cab.stat.active24h"), totals.active24h)}
    ${figure(tr("cab.stat.messages24h"), totals.messages24h)}${figure(tr("cab.stat.lastevent"), last, last ? when(last) : "")}</div>
    <div class="settings-section-title">${tr("cab.recent")}</div>
    ${timed.length ? timed.slice(0, 3).map((a) => html`<button type="button" class="cab-line" data-open="${a.id}">${avatarOf(a.id)}
      <span class="cab-line-text"><b>${agentName(a.id, a.name)}</b><span class="muted">${a.lastPreview || tr("cab.no.preview")}</span></span>
      <span class="muted">${when(a.lastTs)}</span></button>`) : html`<div class="muted">${tr("cab.activity.empty")}</div>`}
    ${cab.activity.length ? html`<div class="settings-section-title">${tr("cab.activity")}</div>
      ${cab.activity.map((e) => html`<button type="button" class="cab-line" data-open="${e.agentId}">
        <span class="icon">${e.role === "assistant" ? "smart_toy" : "person"}</span>
        <span class="cab-line-text"><b>${agentName(e.agentId, e.agentName)}</b><span class="muted cab-two-lines">${markdownPlain(e.text) || tr("cab.no.preview")}</span></span>
        <span class="muted">${when(cabinetSeconds(e.ts))}</span></button>`)}` : ""}`;
}

function agentState(a) {
  const polled = state.statuses[a.id];
  if (polled && typeof polled === "object" && polled.status !== "error") {
    if (polled.status === "active" || polled.status === "starting") return html`<b class="cab-answering">${tr("cab.agent.answering")}</b>`;
    return tr(polled.status === "sleeping" ? "cab.agent.idle" : "cab.agent.offline");
  }
  if (a.status === "busy") return html`<b class="cab-answering">${tr("cab.agent.answering")}</b>`;
  if (a.status === "online") return tr("cab.agent.idle");
  if (a.status === "offline") return tr("cab.agent.offline");
  return tr("rstatus.checking");
}

function hireCard() {
  if (!state.login || !tenantId()) return "";
  return html`<div class="sc-hire-card"><b>${tr("zura.hire.title")}</b><p class="muted">${tr("zura.hire.sub")}</p>
    <button type="button" class="btn btn-ghost btn-small" data-act="hire">${tr("profile.hire")}</button></div>`;
}

function agentsSection() {
  const list = state.agents.filter((a) => kindOf(a) !== "mock");
  if (!list.length) return html`${hireCard()}<div class="cab-empty"><b>${tr("cab.agents.empty.title")}</b><p class="muted">${tr("cab.agents.empty.sub")}</p></div>`;
  const byId = new Map((cab.summary?.agents ?? []).map((a) => [a.id, a]));
  return html`${hireCard()}${list.map((a) => {
    const d = byId.get(a.id);
    const dot = statusView(state.statuses[a.id], a).dot;
    const subs = Array.isArray(a.subAgents) ? a.subAgents.length : 0;
    return html`<button type="button" class="cab-line" data-open="${a.id}">${avatarHtml(a)}
      <span class="cab-line-text"><b>${a.name || a.id}</b><span class="muted">${d?.lastPreview || tr("cab.no.preview")}</span></span>
      <span class="cab-agent-state"><span class="dot ${dot}"></span> ${agentState(a)}
        ${d?.lastTs ? html` · ${tr(d.lastRole === "assistant" ? "cab.agent.answered" : "cab.agent.asked", { when: when(d.lastTs) })}` : ""}
        ${subs ? html` · ${tr("cab.agent.subagents", { n: subs })}` : ""}</span></button>`;
  })}`;
}

function statsSection() {
  if (cab.failure) return failureBlock();
  if (!cab.summary) return html`<div class="muted">${tr("cab.loading")}</div>`;
  const { totals, agents } = cab.summary;
  const busy = agents.filter((a) => a.messages24h > 0 || a.messagesRecent > 0).sort((a, b) => b.messages24h - a.messages24h);
  if (!positive(totals.agents) && !busy.length)
    return html`<div class="cab-empty"><b>${tr("cab.stats.empty.title")}</b><p class="muted">${tr("cab.stats.empty.sub")}</p></div>`;
  return html`<div class="cab-figures">${figure(tr("cab.stat.agents.total"), totals.agents)}${figure(tr("cab.stat.active24h"), totals.active24h)}
    ${figure(tr("cab.stat.messages24h"), totals.messages24h)}</div>
    <div class="settings-section-title">${tr("cab.stats.recent")}</div>
    ${busy.length ? html`<table class="cab-table"><thead><tr><th>${tr("cab.stats.col.agent")}</th><th>${tr("cab.stats.col.day")}</th><th>${tr("cab.stats.col.recent")}</th></tr></thead>
      <tbody>${busy.map((a) => html`<tr><td>${agentName(a.id, a.name)}</td><td>${a.messages24h}</td><td>${a.messagesRecent}</td></tr>`)}</tbody></table>`
      : html`<div class="cab-empty"><b>${tr("cab.stats.nomsg.title")}</b><p class="muted">${tr("cab.stats.nomsg.sub")}</p></div>`}`;
}

function billingSection() {
  let body;
  if (cab.rentals === null && cab.rentalsFailed)
    body = html`<div class="settings-status bad">${tr("cab.billing.failed")}</div><button type="button" class="btn btn-ghost btn-small" data-act="rentals-retry">${tr("cab.retry")}</button>`;
  else if (cab.rentals === null) body = html`<p class="muted">${tr("cab.billing.text")}</p>`;
  else if (!cab.rentals.length) body = html`<p class="muted">${tr("cab.billing.no.rentals")}</p>`;
  else body = html`${cab.rentals.map((r) => html`<div class="cab-rental"><b>${r.title}</b>
    <div class="cab-rental-${r.status}">${tr(`rentals.status.${r.status}`)}${r.expiresAt ? html` · ${tr("rentals.until", { date: rentalExpiry(r.expiresAt, currentLang()) })}` : ""}</div></div>`)}`;
  return html`<div class="settings-section-title">${tr("cab.billing.title")}</div>${body}
    <button type="button" class="btn btn-ghost btn-small" data-act="site"><span class="icon">open_in_new</span>${tr("cab.billing.open")}</button>
    <p class="settings-note">${tr("cab.billing.note")}</p>`;
}

async function loadRentals() {
  let answer;
  try {
    answer = await invoke("bridge_rentals");
  } catch {
    cab.rentalsFailed = true;
    if (isOpen()) draw();
    return;
  }
  const list = Array.isArray(answer?.rentals) ? answer.rentals : [];
  cab.rentals = list.filter((r) => r && typeof r === "object" && String(r.id ?? "").trim()).map((r) => ({
    title: String(r.professionName ?? r.professionId ?? ""), status: rentalStatus(r.status),
    expiresAt: typeof r.expiresAt === "string" ? r.expiresAt : "",
  }));
  cab.rentalsFailed = false;
  if (isOpen()) draw();
}

function consentRow(key, accepted, at, doc, revised, ruOnly, type) {
  const date = at ? longDate(at, currentLang()) : "";
  return html`<div class="cab-consent-row" data-type="${type}">
    <span class="icon">${accepted ? "check_circle" : "radio_button_unchecked"}</span>
    <span class="cab-line-text"><b>${tr(key)}</b>
      <span class="muted">${accepted ? (date ? tr("cab.consent.accepted.on", { date }) : tr("cab.consent.accepted")) : tr("cab.consent.not.accepted")}</span>
      ${type === "marketing" ? html`<span class="muted">«${tr("consent.marketing")}»</span>` : ""}
      ${revised ? html`<span class="muted">${tr("cab.consent.revised", { date: revised })}</span>` : ""}
      ${ruOnly ? html`<span class="muted">${tr("cab.consent.ru.only")}</span>` : ""}</span>
    <span class="emp-actions">
      ${doc ? html`<button type="button" class="btn btn-ghost btn-small" data-doc="${doc}">${tr("cab.consent.view.doc")}</button>` : ""}
      ${accepted ? html`<button type="button" class="btn btn-ghost btn-small" data-act="withdraw">${tr("cab.consent.withdraw")}</button>`
        : html`<button type="button" class="btn btn-ghost btn-small" data-act="agree">${tr("cab.consent.agree.again")}</button>`}</span></div>`;
}

function consentSection() {
  const c = cab.consent;
  let body;
  if (c === null) body = html`<div class="muted">${tr("cab.loading")}</div>`;
  else if (c === false) body = html`<div class="settings-status bad">${tr("cab.consent.error")}</div>`;
  else {
    const docs = new Map((Array.isArray(c.documents) ? c.documents : []).filter((d) => d?.kind).map((d) => [d.kind, d]));
    const revised = (kind) => longDate(docs.get(kind)?.revisedAt, currentLang());
    const ruOnly = (kind) => {
      const av = (docs.get(kind)?.available ?? []).filter((x) => typeof x === "string" && x);
      return currentLang() === "en" && av.length > 0 && av.every((x) => x === "ru");
    };
    body = html`${consentRow("cab.consent.terms", c.accepted.terms, c.acceptedAt.terms, "offer", revised("terms"), ruOnly("terms"), "terms")}
      ${consentRow("cab.consent.pdn", c.accepted.pdn, c.acceptedAt.pdn, "consent", revised("pdn"), ruOnly("pdn"), "pdn")}
      ${consentRow("cab.consent.marketing", c.accepted.marketing, c.acceptedAt.marketing, "", "", false, "marketing")}
      <p class="settings-note">${tr("cab.consent.note")}</p>`;
  }
  return html`<div class="settings-section-title">${tr("cab.consent.title")}</div>${body}`;
}

async function loadConsent() {
  if (cab.consentLoading) return cab.consentLoading;
  cab.consent = null;
  if (isOpen()) draw();
  cab.consentLoading = (async () => {
    let answer = null;
    try {
      answer = await invoke("bridge_consent_status");
    } catch {}
    const a = answer?.accepted;
    const ok = usableConsent(answer) && a && ["terms", "pdn", "marketing"].every((k) => typeof a[k] === "boolean")
      && answer.acceptedAt && typeof answer.acceptedAt === "object";
    cab.consent = ok ? answer : false;
    cab.consentLoading = null;
    if (isOpen()) draw();
  })();
  return cab.consentLoading;
}

function supportSection() {
  const platform = /Windows/i.test(navigator.userAgent) ? "Windows x64" : /Mac/i.test(navigator.userAgent) ? "Apple Silicon" : "Linux";
  return html`<div class="settings-section-title">${tr("cab.support.title")}</div>
    <div class="phone-actions"><button type="button" class="btn btn-primary btn-small" data-act="support">${tr("cab.support.write")}</button>
    <button type="button" class="btn btn-ghost btn-small" data-act="telegram">Telegram: @${TELEGRAM}</button></div>
    <div class="settings-section-title">${tr("cab.support.faq")}</div>
    <button type="button" class="btn btn-ghost btn-small" data-act="docs">${tr("cab.support.docs")}</button>
    <div class="settings-section-title">${tr("cab.support.version")}</div>
    <div class="mono">${cab.version ? `${cab.version} · ${platform}` : platform}</div>`;
}

function settingsSection() {
  const v = (x) => (x ? x : "—");
  const row = (label, value) => html`<div class="about-row"><span>${label}</span><b>${v(value)}</b></div>`;
  return html`<div class="settings-section-title">${tr("cab.set.workspace")}</div>
    <div class="about-box">${row(tr("cab.set.name"), String(state.tenant?.name ?? "").trim() || "NOVRA")}
    ${row(tr("cab.set.address"), workspaceAddress(state.tenant, WORKSPACE_DOMAIN))}</div>
    <div class="settings-section-title">${tr("cab.set.account")}</div>
    <div class="about-box">${row(tr("cab.set.login"), state.login)}${row(tr("cab.set.status"), tr(state.tenant ? "cab.set.signedin" : "cab.set.bycode"))}</div>
    <p class="settings-note">${tr("cab.set.note")}</p>`;
}

function draw() {
  drawHeader();
  const body = {
    overview, agents: agentsSection, stats: statsSection, billing: billingSection, consent: consentSection,
    support: supportSection, settings: settingsSection,
  }[cab.section]();
  setHtml(byId("cabinet-body"), body);
}

async function loadDashboard() {
  if (cab.loading) return cab.loading;
  cab.summary = null;
  cab.failure = null;
  cab.activity = [];
  draw();
  cab.loading = (async () => {
    const [dash, activity] = await Promise.allSettled([invoke("bridge_dashboard"), invoke("bridge_activity", { limit: 8, hours: 48 })]);
    if (dash.status === "fulfilled") {
      cab.summary = parseDashboard(dash.value);
      const list = activity.status === "fulfilled" ? (Array.isArray(activity.value) ? activity.value : activity.value?.items ?? []) : [];
      cab.activity = (Array.isArray(list) ? list : []).filter((e) => e && typeof e === "object").slice(0, 8);
    } else {
      cab.failure = dash.reason;
      cab.activity = [];
    }
    cab.loading = null;
    if (isOpen()) draw();
  })();
  return cab.loading;
}

export function openCabinet() {
  cab.section = "overview";
  show(view(), true);
  draw();
  loadDashboard();
  refreshStatuses(true);
  if (cab.version === null) app.version().then((v) => (cab.version = v)).catch(() => {});
}

export function closeCabinet() {
  hide(view());
}

function choose(section) {
  cab.section = section;
  draw();
  if (section === "billing" && cab.rentals === null && !cab.rentalsFailed) loadRentals();
  if (section === "consent") loadConsent();
}

export function wireCabinet() {
  byId("cabinet-btn")?.addEventListener("click", openCabinet);
  byId("cabinet-close-btn")?.addEventListener("click", closeCabinet);
  byId("cabinet-refresh-btn")?.addEventListener("click", loadDashboard);
  registerLayer("cabinet", { isOpen, close: closeCabinet });
  byId("cabinet-nav")?.addEventListener("click", (e) => {
    const b = e.target.closest("[data-sec]");
    if (b) choose(b.dataset.sec);
  });
  byId("cabinet-body")?.addEventListener("click", (e) => {
    const open = e.target.closest("[data-open]");
    if (open) {
      closeCabinet();
      openAgent(open.dataset.open);
      return;
    }
    const doc = e.target.closest("[data-doc]");
    if (doc) return openLegalDocument(doc.dataset.doc);
    const act = e.target.closest("[data-act]")?.dataset.act;
    if (act === "retry") loadDashboard();
    else if (act === "signin") {
      closeCabinet();
      openLogin({ back: true });
    } else if (act === "rentals-retry") {
      cab.rentalsFailed = false;
      loadRentals();
    } else if (act === "site") openLink(`${SITE}/cabinet`);
    else if (act === "docs") openLink(`${SITE}/help`);
    else if (act === "telegram") openLink(`https://t.me/${TELEGRAM}`);
    else if (act === "support") {
      closeCabinet();
      openSupport();
    } else if (act === "agree") {
      agreeAgain().then((opened) => {
        if (opened) closeCabinet();
      });
    } else if (act === "withdraw") {
      const type = e.target.closest("[data-type]")?.dataset.type;
      confirmDialog(tr("cab.consent.confirm.withdraw.title"), tr("cab.consent.confirm.withdraw.text"), async () => {
        try {
          await invoke("bridge_consent_withdraw", { consentType: type });
        } catch (err) {
          showToast(tr("cab.consent.withdraw.failed", { err: userErrorText(err) }));
        }
        await loadConsentStatus();
        loadConsent();
      });
    }
  });
  onConsentChange(() => {
    cab.consent = null;
    if (isOpen() && cab.section === "consent") loadConsent();
  });
  onLanguageChange(() => {
    if (isOpen()) draw();
  });
  // A sign-in or sign-out starts the store afresh.
  slots.brandRedraw.add(() => {
    reset();
    closeCabinet();
  });
  show(document.querySelector('#settings-shortcuts [data-legacy="cabinet-btn"]'));
}
