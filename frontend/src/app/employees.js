// The employees view: the company owner creates the people of the company
// and decides which of its agents each one sees. Only the owner is offered
// it; the bridge's answer to the list tells who that is.
import "../styles/employees.css";
import { invoke } from "../shared/ipc.js";
import { byId, hide, html, raw, setHtml, show } from "../ui/dom.js";
import { confirmDialog, showToast } from "../ui/feedback.js";
import { onLanguageChange, tr } from "../ui/i18n.js";
import { registerLayer } from "../ui/layers.js";
import { loadAccountAgents, drawAccountRow, renderSidebar } from "./sidebar/index.js";
import { isZura, kindOf, slots, state } from "./state.js";
import { classifyWorkspace } from "./chat/live-rules.js";
import {
  EmployeeError, employeeErrorText, parseEmployees, readPicker, seesAll, seesText, takeAnswer,
} from "./employees-rules.js";

const store = {
  access: "unknown",   // "owner", "denied" or "unknown"
  employees: [],
  failure: null,
  editAgents: null,    // the login whose agents are edited
  editPassword: null,  // the login whose password is edited
  busy: false,
};

// Who else follows the owner's right (the settings' brand section).
const accessFollowers = new Set();
export function onEmployeesAccess(fn) {
  accessFollowers.add(fn);
  return () => accessFollowers.delete(fn);
}
export const employeesAccess = () => store.access;

const view = () => byId("employees-view");
const isOpen = () => !view()?.classList.contains("hidden");
const errText = (e) => employeeErrorText(e, tr);

// The company's agents that can be granted, or null while the account's
// list failed to load.
function companyAgents() {
  if (state.agentsError) return null;
  return state.agents.filter((a) => kindOf(a) !== "mock" && !isZura(a)).map((a) => ({ id: a.id, name: a.name || a.id }));
}

async function call(name, args) {
  let answer;
  try {
    answer = await invoke(name, args);
  } catch (e) {
    throw new EmployeeError(0, typeof e === "string" ? e : String(e?.message ?? e));
  }
  return takeAnswer(answer);
}

// ---- what the user typed survives every redraw ----

function typed() {
  const out = new Map();
  for (const el of view()?.querySelectorAll("[data-keep]") ?? []) {
    out.set(el.dataset.keep, el.type === "checkbox" || el.type === "radio" ? el.checked : el.value);
  }
  return out;
}

function putBack(values) {
  for (const el of view()?.querySelectorAll("[data-keep]") ?? []) {
    if (!values.has(el.dataset.keep)) continue;
    const v = values.get(el.dataset.keep);
    if (el.type === "checkbox" || el.type === "radio") el.checked = v;
    else el.value = v;
  }
  for (const picker of view()?.querySelectorAll("[data-picker]") ?? []) syncPicker(picker);
  for (const pair of view()?.querySelectorAll("[data-pair]") ?? []) syncMismatch(pair);
}

// ---- drawing ----

function passwordField(keep, placeholder) {
  return html`<span class="emp-pass"><input class="field" type="password" data-keep="${keep}" placeholder="${placeholder}" autocomplete="new-password">
    <button type="button" class="icon-btn" data-act="reveal" title="${tr("emp.password.reveal")}"><span class="icon">visibility</span></button></span>`;
}

function passwordPair(prefix, firstPh) {
  return html`<div class="emp-pair" data-pair="${prefix}">
    ${passwordField(`${prefix}|p1`, firstPh)}${passwordField(`${prefix}|p2`, tr("emp.password.repeat"))}
    <div class="emp-mismatch settings-status bad hidden">${tr("emp.password.mismatch")}</div>
    <div class="settings-note">${tr("emp.password.hint")}</div></div>`;
}

function picker(id, agents) {
  if (agents === null) {
    return html`<div class="emp-picker" data-picker="${id}" data-known="0">
      <div class="settings-status bad">${tr("emp.agents.failed")}${state.agentsError ? html`: ${state.agentsError}` : ""}</div>
      <div class="settings-note">${tr("emp.agents.failed.hint")}</div></div>`;
  }
  return html`<div class="emp-picker" data-picker="${id}" data-known="1">
    <label class="emp-choice"><input type="radio" name="mode-${id}" value="chosen" data-keep="${id}|mode-chosen"> ${tr("emp.mode.chosen")}</label>
    <div class="emp-agents">
      ${agents.length ? agents.map((a) => html`<label class="emp-agent"><input type="checkbox" value="${a.id}" data-keep="${id}|a|${a.id}"> ${a.name}</label>`)
        : html`<div class="muted">${tr("emp.noagents")}</div>`}
      <div class="emp-chosen-empty muted hidden">${tr("emp.mode.chosen.empty")}</div>
    </div>
    <label class="emp-choice"><input type="radio" name="mode-${id}" value="all" data-keep="${id}|mode-all"> ${tr("emp.mode.all")} <span class="muted">${tr("emp.mode.all.hint")}</span></label>
  </div>`;
}

function row(e, names, me, agents) {
  const own = e.login.trim().toLowerCase() === me;
  const editing = store.editAgents === e.login;
  const passwording = store.editPassword === e.login;
  return html`<div class="emp-row" data-login="${e.login}">
    <div class="emp-row-head">
      <b>${e.login}</b>${own ? html` <span class="emp-tag">${tr("emp.you")}</span>` : ""}${e.disabled ? html` <span class="emp-tag off">${tr("emp.disabled")}</span>` : ""}
      <span class="emp-sees muted">${seesText(e, names, tr)}</span>
      ${own ? "" : html`<span class="emp-actions">
        <button type="button" class="btn btn-ghost btn-small" data-act="agents">${tr("emp.act.agents")}</button>
        <button type="button" class="btn btn-ghost btn-small" data-act="password">${tr("emp.act.password")}</button>
        <button type="button" class="btn btn-ghost btn-small" data-act="toggle">${tr(e.disabled ? "emp.act.enable" : "emp.act.disable")}</button>
        <button type="button" class="btn btn-ghost btn-small danger" data-act="delete">${tr("emp.act.delete")}</button></span>`}
    </div>
    ${editing ? html`<div class="emp-editor">${picker(`row:${e.login}`, agents)}
      <div class="phone-actions"><button type="button" class="btn btn-primary btn-small" data-act="save-agents"${agents === null ? raw(" disabled") : ""}>${tr("emp.save")}</button>
      <button type="button" class="btn btn-ghost btn-small" data-act="cancel">${tr("emp.cancel")}</button></div></div>` : ""}
    ${passwording ? html`<div class="emp-editor">${passwordPair(`pw:${e.login}`, tr("emp.password.ph"))}
      <div class="phone-actions"><button type="button" class="btn btn-primary btn-small" data-act="save-password">${tr("emp.save")}</button>
      <button type="button" class="btn btn-ghost btn-small" data-act="cancel">${tr("emp.cancel")}</button></div></div>` : ""}
  </div>`;
}

// Draws the body; the values typed before stay unless `fresh`.
function draw({ fresh = false, editorSeed = null } = {}) {
  const body = byId("employees-body");
  if (!body) return;
  const kept = fresh ? new Map() : typed();
  const agents = companyAgents();
  const names = new Map((state.agents ?? []).map((a) => [a.id, a.name || a.id]));
  const me = String(state.login ?? "").trim().toLowerCase();
  setHtml(body, html`
    ${store.failure ? html`<div class="settings-status bad emp-failure">${errText(store.failure)}</div>` : ""}
    <section class="emp-form">
      <div class="settings-section-title">${tr("emp.form.title")}</div>
      <input id="emp-new-login" class="field" type="text" data-keep="new|login" placeholder="${tr("emp.login")}" autocomplete="off" spellcheck="false">
      <div class="emp-pair" data-pair="new">
        <span class="emp-pass"><input id="emp-new-password" class="field" type="password" data-keep="new|p1" placeholder="${tr("emp.password")}" autocomplete="new-password">
          <button type="button" class="icon-btn" data-act="reveal" title="${tr("emp.password.reveal")}"><span class="icon">visibility</span></button></span>
        <span class="emp-pass"><input id="emp-new-password2" class="field" type="password" data-keep="new|p2" placeholder="${tr("emp.password.repeat")}" autocomplete="new-password">
          <button type="button" class="icon-btn" data-act="reveal" title="${tr("emp.password.reveal")}"><span class="icon">visibility</span></button></span>
        <div class="emp-mismatch settings-status bad hidden">${tr("emp.password.mismatch")}</div>
        <div class="settings-note">${tr("emp.password.hint")}</div>
      </div>
      <div class="settings-section-title">${tr("emp.agents")}</div>
      ${picker("new", agents)}
      <button type="button" id="emp-create" class="btn btn-primary" data-act="create"${store.busy || agents === null ? raw(" disabled") : ""}>${tr(store.busy ? "emp.busy" : "emp.create")}</button>
    </section>
    <section class="emp-list">
      <div class="settings-section-title">${tr("emp.list")}</div>
      ${store.employees.length ? store.employees.map((e) => row(e, names, me, agents)) : html`<div class="muted">${tr("emp.list.empty")}</div>`}
    </section>`);
  // The new form's choice starts on the selected agents, none ticked.
  if (!kept.has("new|mode-chosen") && !kept.has("new|mode-all")) kept.set("new|mode-chosen", true);
  if (editorSeed) for (const [k, v] of editorSeed) kept.set(k, v);
  putBack(kept);
}

function syncPicker(el) {
  const chosen = el.querySelector('input[value="chosen"]');
  const list = el.querySelector(".emp-agents");
  if (!chosen || !list) return;
  list.classList.toggle("hidden", !chosen.checked);
  const any = [...list.querySelectorAll('input[type="checkbox"]')].some((b) => b.checked);
  list.querySelector(".emp-chosen-empty")?.classList.toggle("hidden", any);
}

function syncMismatch(pair) {
  const [a, b] = pair.querySelectorAll('input[type="password"], input[type="text"]');
  const line = pair.querySelector(".emp-mismatch");
  if (!a || !b || !line) return;
  line.classList.toggle("hidden", !(b.value !== "" && a.value !== b.value));
}

function pickerReading(id) {
  const el = view()?.querySelector(`[data-picker="${CSS.escape(id)}"]`);
  if (!el || el.dataset.known !== "1") return readPicker({ known: false });
  const mode = el.querySelector('input[value="all"]')?.checked ? "all" : el.querySelector('input[value="chosen"]')?.checked ? "chosen" : "";
  const ticked = [...el.querySelectorAll('.emp-agents input[type="checkbox"]:checked')].map((b) => b.value);
  return readPicker({ known: true, mode, ticked });
}

function pairValues(prefix) {
  const pair = view()?.querySelector(`[data-pair="${CSS.escape(prefix)}"]`);
  const [a, b] = pair?.querySelectorAll("input") ?? [];
  return { a: a?.value ?? "", b: b?.value ?? "", pair };
}

// ---- the access check ----

export async function refreshEmployees({ reloadAgents = true } = {}) {
  if (!state.login) return;
  if (reloadAgents && state.agentsError) {
    const res = await loadAccountAgents();
    if (res.ok) renderSidebar();
  }
  const before = store.access;
  try {
    const body = await call("bridge_employees_list");
    store.access = "owner";
    store.employees = parseEmployees(body);
    store.failure = null;
  } catch (e) {
    if (e?.status === 403) {
      store.access = "denied";
      store.employees = [];
    } else {
      store.failure = e;
    }
  }
  const button = byId("employees-open-btn");
  if (store.access === "owner") show(button);
  else {
    hide(button);
    closeEmployees(true);
  }
  drawAccountRow();
  if (isOpen()) draw();
  if (before !== store.access) accessFollowers.forEach((fn) => fn(store.access));
}

function resetStore() {
  Object.assign(store, { access: "unknown", employees: [], failure: null, editAgents: null, editPassword: null, busy: false });
  hide(byId("employees-open-btn"));
  closeEmployees(true);
  accessFollowers.forEach((fn) => fn(store.access));
}

export function openEmployees() {
  if (store.access !== "owner") {
    showToast(tr("emp.forbidden"));
    return;
  }
  show(view(), true);
  draw({ fresh: true });
  refreshEmployees();
}

// Closes the view; what was typed into the new-employee form is given up
// only after the user agrees (`force` skips the question).
export function closeEmployees(force = false) {
  if (!isOpen()) return;
  const v = typed();
  const hasText = ["new|login", "new|p1", "new|p2"].some((k) => String(v.get(k) ?? "") !== "");
  const close = () => {
    store.editAgents = null;
    store.editPassword = null;
    setHtml(byId("employees-body"), html``);
    hide(view());
  };
  if (force || !hasText) return close();
  confirmDialog(tr("emp.leave.title"), tr("emp.leave.text"), close);
}

// ---- actions ----

async function run(action, successToast) {
  if (store.busy) return;
  const kept = typed();
  store.busy = true;
  store.failure = null;
  draw();
  putBack(kept);
  try {
    await action();
  } catch (e) {
    store.busy = false;
    store.failure = e;
    showToast(errText(e));
    draw();
    putBack(kept);
    return;
  }
  store.busy = false;
  store.editAgents = null;
  store.editPassword = null;
  if (successToast) showToast(successToast);
  draw({ fresh: true });
  await refreshEmployees({ reloadAgents: false });
}

function create() {
  const { a, b, pair } = pairValues("new");
  if (a !== b) {
    syncMismatch(pair);
    showToast(tr("emp.password.mismatch"));
    return;
  }
  const access = pickerReading("new");
  if (!access.ok) return showToast(tr(access.key));
  const login = (byId("emp-new-login")?.value ?? "").trim();
  run(() => call("bridge_employee_create", { login, password: a, agents: access.agents, allAgents: access.allAgents, email: null }),
    tr("emp.created", { login }));
}

function onRowAction(act, login) {
  const e = store.employees.find((x) => x.login === login);
  if (!e) return;
  if (act === "agents") {
    store.editPassword = null;
    if (store.editAgents === login) {
      store.editAgents = null;
      return draw();
    }
    store.editAgents = login;
    const seed = new Map();
    const id = `row:${login}`;
    if (seesAll(e)) seed.set(`${id}|mode-all`, true);
    else {
      seed.set(`${id}|mode-chosen`, true);
      for (const a of e.agents) seed.set(`${id}|a|${a}`, true);
    }
    return draw({ editorSeed: seed });
  }
  if (act === "password") {
    store.editAgents = null;
    store.editPassword = store.editPassword === login ? null : login;
    return draw();
  }
  if (act === "cancel") {
    store.editAgents = null;
    store.editPassword = null;
    return draw();
  }
  if (act === "save-agents") {
    const access = pickerReading(`row:${login}`);
    if (!access.ok) return showToast(tr(access.key));
    return run(() => call("bridge_employee_set_agents", { login, agents: access.agents, allAgents: access.allAgents }));
  }
  if (act === "save-password") {
    const { a, b, pair } = pairValues(`pw:${login}`);
    if (a !== b) {
      syncMismatch(pair);
      showToast(tr("emp.password.mismatch"));
      return;
    }
    return run(() => call("bridge_employee_set_password", { login, password: a }));
  }
  if (act === "toggle") return run(() => call("bridge_employee_set_disabled", { login, disabled: !e.disabled }));
  if (act === "delete") {
    confirmDialog(tr("emp.delete.q", { login }), tr("emp.delete.sub", { login }),
      () => run(() => call("bridge_employee_delete", { login }), tr("emp.deleted", { login })));
  }
}

export function wireEmployees() {
  byId("employees-open-btn")?.addEventListener("click", openEmployees);
  byId("employees-close-btn")?.addEventListener("click", () => closeEmployees());
  byId("employees-refresh-btn")?.addEventListener("click", () => refreshEmployees());
  registerLayer("employees", { isOpen, close: () => closeEmployees() });
  const body = byId("employees-body");
  body?.addEventListener("click", (e) => {
    const b = e.target.closest("[data-act]");
    if (!b || b.disabled) return;
    const act = b.dataset.act;
    if (act === "reveal") {
      const input = b.parentElement?.querySelector("input");
      if (!input) return;
      const shown = input.type === "password";
      input.type = shown ? "text" : "password";
      b.title = tr(shown ? "emp.password.hide" : "emp.password.reveal");
      b.querySelector(".icon").textContent = shown ? "visibility_off" : "visibility";
      return;
    }
    if (store.busy) return;
    if (act === "create") return create();
    const login = b.closest("[data-login]")?.dataset.login;
    if (login) onRowAction(act, login);
  });
  body?.addEventListener("input", (e) => {
    const pair = e.target.closest("[data-pair]");
    if (pair) syncMismatch(pair);
  });
  body?.addEventListener("change", (e) => {
    const el = e.target;
    const pick = el.closest("[data-picker]");
    if (!pick) return;
    // Ticking an agent switches the choice to the selected agents.
    if (el.type === "checkbox" && el.checked) {
      const chosen = pick.querySelector('input[value="chosen"]');
      if (chosen) chosen.checked = true;
    }
    syncPicker(pick);
  });
  // The workspace stream reports changes made on other devices.
  // The view's texts follow a switch of the language; what was typed stays.
  onLanguageChange(() => {
    if (isOpen()) draw();
  });
  // The picker offers the agents the account has now: a list that arrives
  // after the view opened, or one the bridge changed, is drawn in at once.
  slots.accountAgents.add(() => {
    if (isOpen()) draw();
  });
  slots.workspaceFrame.add((payload) => {
    if (classifyWorkspace(payload)?.event === "employees.changed") refreshEmployees({ reloadAgents: false });
  });
  // A sign-in asks the bridge who may manage employees; a sign-out forgets.
  slots.brandFetch.add(() => refreshEmployees());
  slots.brandRedraw.add(() => {
    if (!state.login && store.access !== "unknown") resetStore();
  });
}
