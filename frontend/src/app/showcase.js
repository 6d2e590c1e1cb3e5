// The showcase: a signed-in user hires an agent from the ZURA catalogue —
// the professions with search and categories, a profession's card, a name
// and the hire. A hired agent joins the list as a ZURA agent.
import { invoke } from "../shared/ipc.js";
import { byId, hide, html, raw, setHtml, show } from "../ui/dom.js";
import { errorText } from "../ui/errors.js";
import { showToast } from "../ui/feedback.js";
import { onLanguageChange, tr } from "../ui/i18n.js";
import { drawAccountRow, loadAccountAgents, openAgent, renderSidebar } from "./sidebar/index.js";
import { agentById, provide, slots, state, tenantId } from "./state.js";
import { closeZuraIfGone, openZuraSignIn, readZuraStatus, refreshZuraAgents, zuraHooks, zuraState } from "./zura.js";
import { categoriesOf, filterCatalog, hireReply, parseCatalog } from "./showcase-rules.js";

const sc = {
  screen: "catalog", catalog: null, chosen: null, search: "", category: null, token: 0, loading: false, error: "",
  needsZura: false,
};
const form = {
  template: null, name: "", busy: false, reply: null, error: "", notOwner: false, unavailable: new Set(),
  uncertain: new Map(), op: 0, zuraIn: false,
};

const view = () => byId("showcase-view");
const isOpen = () => !view()?.classList.contains("hidden");
const profession = () => sc.catalog?.find((p) => p.id === sc.chosen) ?? null;

function resetForm() {
  Object.assign(form, { template: null, name: "", busy: false, reply: null, error: "", notOwner: false, op: form.op + 1 });
  form.unavailable = new Set();
  form.uncertain = new Map();
}

// A change of the ZURA sign-in forgets what the form learnt from the last one.
function followZura() {
  const now = zuraState().loggedIn === true;
  if (now === form.zuraIn) return;
  form.zuraIn = now;
  Object.assign(form, { reply: null, error: "", notOwner: false });
  form.unavailable = new Set();
  form.uncertain = new Map();
}

function drawHeader() {
  const p = sc.screen === "profession" ? profession() : null;
  const onProf = sc.screen === "profession";
  byId("showcase-back-btn")?.classList.toggle("hidden", !onProf);
  byId("showcase-filters")?.classList.toggle("hidden", onProf);
  byId("showcase-icon").textContent = onProf ? "badge" : "storefront";
  byId("showcase-title").textContent = onProf ? p?.title ?? "" : tr("zura.hire.title");
  byId("showcase-sub").textContent = onProf ? p?.category ?? "" : tr("zura.hire.sub");
  const cats = categoriesOf(sc.catalog ?? []);
  const chips = byId("showcase-cats");
  if (cats.length < 2) {
    setHtml(chips, html``);
    hide(chips);
  } else {
    setHtml(chips, html`<button type="button" class="cab-chip${sc.category ? "" : " active"}" data-cat="">${tr("showcase.cat.all")}</button>
      ${cats.map((c) => html`<button type="button" class="cab-chip${c === sc.category ? " active" : ""}" data-cat="${c}">${c}</button>`)}`);
    show(chips);
  }
}

const iconOf = (p) => (p.icon ? html`<span class="icon sc-icon">${p.icon}</span>` : html`<span class="sc-icon">${p.emoji || "🤖"}</span>`);

function buttonState() {
  if (!form.zuraIn) return "login";
  const r = form.reply;
  if (r) {
    if (r.outcome === "hired") return r.agentId ? "open-chat" : "disabled";
    if (r.outcome === "login") return "login";
    if (r.outcome === "uncertain") return "retry";
    return "disabled";
  }
  if (form.notOwner || form.unavailable.has(form.template)) return "disabled";
  return "hire";
}

function maySend() {
  return form.zuraIn && form.template && form.name.trim() && !form.busy && !form.notOwner
    && !form.unavailable.has(form.template) && (!form.reply || form.reply.outcome === "uncertain");
}

function actionButton() {
  const st = buttonState();
  const label = { login: "zura.hire.register", "open-chat": "zura.hire.open.chat", retry: "zura.hire.retry" }[st]
    ?? (form.busy ? "zura.hire.busy" : "zura.hire.submit");
  const enabled = st === "login" || st === "open-chat" || ((st === "hire" || st === "retry") && maySend());
  return html`<button type="button" id="showcase-hire-btn" class="btn btn-primary" data-act="${st}"${enabled ? "" : raw(" disabled")}>${tr(label)}</button>`;
}

function professionScreen() {
  const p = profession();
  if (!p) return html`<div class="cab-empty"><b>${tr("showcase.gone.title")}</b><p class="muted">${tr("showcase.gone.sub")}</p></div>`;
  const locked = form.busy || form.reply?.outcome === "uncertain";
  return html`<div class="sc-prof">${iconOf(p)}<div><b>${p.title}</b><div class="muted">${p.category}</div></div></div>
    ${p.description ? html`<p>${p.description}</p>` : ""}
    ${p.tasks.length ? html`<div class="settings-section-title">${tr("prof.tasks")}</div><ul>${p.tasks.map((t) => html`<li>${t}</li>`)}</ul>` : ""}
    <label class="zura-field"><span>${tr("zura.hire.name")}</span><input id="zura-agent-name" class="field" type="text" value="${form.name}"${locked ? raw(" disabled") : ""}></label>
    <div class="phone-actions">${actionButton()}</div>
    ${form.error ? html`<div class="settings-status bad" id="showcase-hire-note">${form.error}</div>`
      : form.reply ? html`<div class="settings-status ${form.reply.outcome === "hired" ? "ok" : "muted"}" id="showcase-hire-note">${form.reply.message}</div>` : ""}`;
}

function catalogScreen() {
  if (!sc.catalog.length) return html`<div class="cab-empty"><b>${tr("showcase.empty.title")}</b><p class="muted">${tr("showcase.empty.sub")}</p></div>`;
  const shown = filterCatalog(sc.catalog, sc.search, sc.category);
  if (!shown.length) return html`<div class="cab-empty"><b>${tr("showcase.nothing.title")}</b><p class="muted">${tr("showcase.nothing.sub")}</p></div>`;
  return html`<div class="sc-grid">${shown.map((p) => html`<button type="button" class="sc-card" data-prof="${p.id}">${iconOf(p)}
    <b>${p.title}</b><span class="muted">${p.description}</span><span class="sc-cat">${p.category}</span></button>`)}</div>`;
}

function draw() {
  drawHeader();
  let body;
  if (sc.catalog === null) {
    if (sc.loading) body = html`<div class="muted">${tr("cab.loading")}</div>`;
    else if (sc.error && sc.needsZura) body = html`<div class="cab-empty"><b>${tr("zura.hire.signup.title")}</b><p class="muted">${tr("zura.hire.signup.sub")}</p>
      <button type="button" class="btn btn-primary" data-act="login">${tr("zura.hire.register")}</button></div>`;
    else body = html`<div class="settings-status bad">${sc.error}</div><button type="button" class="btn btn-ghost btn-small" data-act="reload">${tr("cab.retry")}</button>`;
  } else {
    body = html`${sc.error ? html`<div class="settings-status bad">${sc.error}</div>` : ""}${sc.screen === "profession" ? professionScreen() : catalogScreen()}`;
  }
  setHtml(byId("showcase-body"), body);
}

async function loadCatalog() {
  const token = ++sc.token;
  Object.assign(sc, { loading: true, error: "", needsZura: false });
  draw();
  const status = await readZuraStatus();
  if (token !== sc.token) return;
  if (status === undefined) {
    Object.assign(sc, { loading: false, error: tr("zura.status.unknown") });
    return draw();
  }
  followZura();
  try {
    const list = parseCatalog(await invoke("zura_catalog"));
    if (token !== sc.token) return;
    sc.catalog = list;
    if (sc.screen === "profession" && !profession()) sc.screen = "catalog";
  } catch (e) {
    const gone = await closeZuraIfGone();
    if (token !== sc.token) return;
    sc.error = errorText(e);
    sc.needsZura = gone || zuraState().loggedIn === false;
  }
  sc.loading = false;
  followZura();
  draw();
}

function openProfession(id) {
  if (form.busy) return;
  const p = sc.catalog?.find((x) => x.id === id);
  if (!p) return;
  if (form.template && form.reply?.outcome === "uncertain") form.uncertain.set(form.template, { name: form.name, reply: form.reply });
  const kept = form.uncertain.get(id);
  Object.assign(form, { template: id, name: kept ? kept.name : p.title, reply: kept ? kept.reply : null, busy: false, error: "" });
  sc.chosen = id;
  sc.screen = "profession";
  draw();
}

async function hire() {
  if (!maySend()) return;
  const op = ++form.op;
  const template = form.template;
  form.busy = true;
  form.error = "";
  draw();
  let reply = null;
  try {
    reply = hireReply(await invoke("zura_hire", { template, name: form.name.trim() }), tr("zura.hire.unknown"));
  } catch (e) {
    if (op !== form.op) return;
    form.busy = false;
    form.error = errorText(e);
    closeZuraIfGone();
    return draw();
  }
  if (op !== form.op) return;
  form.busy = false;
  form.reply = reply;
  if (reply.outcome === "uncertain") form.uncertain.set(template, { name: form.name, reply });
  else form.uncertain.delete(template);
  if (reply.outcome === "not_owner") form.notOwner = true;
  if (reply.outcome === "unavailable") form.unavailable.add(template);
  if (reply.outcome === "login") closeZuraIfGone();
  draw();
  if (reply.outcome === "hired") {
    const res = await loadAccountAgents();
    if (res.ok) renderSidebar();
    if (reply.agentId && !agentById(reply.agentId)) await refreshZuraAgents();
    if (isOpen()) draw();
  }
}

async function openHired() {
  const id = form.reply?.agentId;
  if (!id) return;
  if (!agentById(id)) await refreshZuraAgents();
  if (!agentById(id)) return showToast(tr("zura.hire.open.missing"));
  closeShowcase();
  openAgent(id);
}

export function openShowcase() {
  if (!state.login || !tenantId()) {
    showToast(tr("showcase.login.sub"));
    return;
  }
  sc.screen = "catalog";
  show(view(), true);
  form.zuraIn = zuraState().loggedIn === true;
  draw();
  loadCatalog();
}

export function closeShowcase() {
  resetForm();
  Object.assign(sc, { screen: "catalog", search: "", category: null });
  const search = byId("showcase-search");
  if (search) search.value = "";
  hide(view());
}

export function wireShowcase() {
  // The sidebar's hire entry opens it, and shows once this is set.
  provide("openShowcase", openShowcase);
  byId("showcase-close-btn")?.addEventListener("click", closeShowcase);
  byId("showcase-back-btn")?.addEventListener("click", () => {
    sc.screen = "catalog";
    if (sc.catalog === null) loadCatalog();
    else draw();
  });
  byId("showcase-refresh-btn")?.addEventListener("click", loadCatalog);
  byId("showcase-search")?.addEventListener("input", (e) => {
    sc.search = e.target.value;
    draw();
  });
  byId("showcase-cats")?.addEventListener("click", (e) => {
    const b = e.target.closest("[data-cat]");
    if (!b) return;
    sc.category = !b.dataset.cat || b.dataset.cat === sc.category ? null : b.dataset.cat;
    draw();
  });
  const body = byId("showcase-body");
  body?.addEventListener("click", (e) => {
    const card = e.target.closest("[data-prof]");
    if (card) return openProfession(card.dataset.prof);
    const act = e.target.closest("[data-act]");
    if (!act || act.disabled) return;
    if (act.dataset.act === "reload") loadCatalog();
    else if (act.dataset.act === "login") openZuraSignIn();
    else if (act.dataset.act === "hire" || act.dataset.act === "retry") hire();
    else if (act.dataset.act === "open-chat") openHired();
  });
  body?.addEventListener("input", (e) => {
    if (e.target.id !== "zura-agent-name") return;
    form.name = e.target.value;
    const b = byId("showcase-hire-btn");
    const st = buttonState();
    if (b && (st === "hire" || st === "retry")) b.disabled = !maySend();
  });
  // The ZURA section tells the showcase about its sign-in.
  zuraHooks.isOpen = isOpen;
  zuraHooks.signedOut = () => followZura();
  zuraHooks.redraw = () => {
    followZura();
    draw();
  };
  zuraHooks.reload = () => {
    followZura();
    loadCatalog();
  };
  onLanguageChange(() => {
    if (isOpen()) draw();
  });
  // A sign-in or sign-out starts afresh; the button follows the tenant.
  slots.brandRedraw.add(() => {
    sc.catalog = null;
    sc.token += 1;
    closeShowcase();
  });
  drawAccountRow();
}
