// The office panel: its frame (modes, sections, loading, pulses, redraws
// that never disturb the user's typing) and the sections drawn here
// (overview, tasks, calendar, files, assignments, journal). Mail and
// connections are their own modules; each section is
// {load(panel, background), view(panel), acts, busy?(panel), escape?(panel)}.
import { html, raw, setHtml } from "../../ui/dom.js";
import * as api from "./api.js";
import { calendarSection } from "./calendar.js";
import { connectionsSection } from "./connections.js";
import { addDays, dayKey, midnight, nextFullHour } from "./dates.js";
import { mailSection } from "./mail/section.js";
import { mountPickers } from "./picker.js";
import { loadTasks, newTask, taskEditor, tasksSection } from "./tasks.js";
import { fmtTime, mailSizeText, stateName, timeRange } from "./format.js";

export const MAIN_SECTIONS = ["overview", "tasks", "calendar", "mail", "files"];
export const MORE_SECTIONS = ["assignments", "journal", "connections"];
const LABELS = {
  overview: ["Обзор", "Overview"], tasks: ["Задачи", "Tasks"], calendar: ["Календарь", "Calendar"], mail: ["Почта", "Mail"],
  files: ["Файлы", "Files"], assignments: ["Поручения агентам", "Agent assignments"], journal: ["Журнал событий", "Activity log"],
  connections: ["Подключения", "Connections"], meetings: ["Встречи", "Meetings"],
};
// The full-window view names its first section otherwise.
const VIEW_LABELS = { ...LABELS, overview: ["Сводка", "Overview"] };


export class OfficePanel {
  constructor(element, services, { view = false, nav = null } = {}) {
    this.el = element;
    this.nav = nav; // the office view draws its section buttons into its own header
    this.s = services;
    this.view = view; // the full-window office view: fewer sections, simpler screens
    this.active = false;
    this.epoch = 0;
    this.pickers = new Map(); // the date pickers of the open editor, by field
    this.mode = "narrow";
    this.section = "overview";
    this.tickets = {};
    this.loading = new Set();
    this.errors = {};
    this.lastPulse = 0;
    this.stale = false;
    this.deferred = false;
    this.hostProblem = "";
    this.absence = null; // why there is no office to show: "absent" (not in this build) or "starting"
    this.sections = { overview: overviewSection, tasks: tasksSection, calendar: calendarSection, meetings: calendarSection,
      mail: mailSection, files: filesSection, assignments: assignmentsSection, journal: journalSection, connections: connectionsSection };
    this.forget(true);
    this.wire();
  }

  t(ru, en) {
    return this.s.tr(ru, en);
  }

  // The words for a lost connection where a screen advises a retry.
  get retryAdvice() {
    return this.t("Проверьте соединение и повторите.", "Check your connection and try again.");
  }

  get lang() {
    return this.t("ru", "en");
  }

  // Transient state (editors, open mail, forms); with `all`, the loaded lists too.
  forget(all) {
    this.editor = null;
    this.actionMsg = null;
    this.busy = new Set();
    for (const sec of new Set(Object.values(this.sections))) sec.reset?.(this, all);
    if (!all) return;
    this.summary = null;
    this.summaryError = "";
    this.approvals = null;
    this.tasks = null;
    this.meetingsToday = null;
    this.activity = null;
    this.mailJournal = null;
    this.connJournal = null;
    this.journalHidden = false;
    this.taskDue = "all";
    this.taskStatus = "all";
    this.filesData = null;
  }

  // ---------- lifecycle ----------

  open() {
    this.active = true;
    this.epoch += 1;
    this.load(this.section);
  }

  close() {
    this.active = false;
    this.epoch += 1;
    this.wipePasswords();
    this.forget(false);
    this.el.replaceChildren();
    mountPickers(this.el, this.pickers, {});
  }

  reset() {
    this.close();
    this.forget(true);
    this.section = "overview";
  }

  setMode(mode) {
    const was = this.mode;
    this.mode = mode;
    if (this.section === "calendar" && mode !== "full") this.cal.view = "day";
    if (was === "collapsed" && mode !== "collapsed") this.load(this.section);
    else this.render();
  }

  select(section) {
    if (!this.sections[section]) return;
    this.wipePasswords();
    this.sections[this.section]?.leave?.(this);
    this.section = section;
    this.epoch += 1;
    this.forget(false);
    this.sections[section].enter?.(this);
    this.load(section);
  }

  reload() {
    this.load(this.section);
  }

  // Nobody is signed in and this computer's office does not serve: the view
  // says why and offers the sign-in instead of sections that cannot load.
  setAbsence(why) {
    const was = this.absence;
    this.absence = why || null;
    this.epoch += 1;
    if (was && !this.absence) this.reload();
    else this.render();
  }

  // The office cannot serve now: its sections are not offered.
  blocked() {
    return Boolean(this.hostProblem || this.absence);
  }

  setHostProblem(text) {
    const was = this.hostProblem;
    this.hostProblem = String(text ?? "");
    this.epoch += 1;
    if (was && !this.hostProblem) this.reload();
    else this.render();
  }

  // ---------- loading ----------

  async load(section, background = false) {
    if (!this.active || this.blocked()) return this.render();
    const sec = this.sections[section];
    if (!sec) return;
    const ticket = (this.tickets[section] ?? 0) + 1;
    this.tickets[section] = ticket;
    const epoch = this.epoch;
    this.errors[section] = "";
    if (!background) {
      this.loading.add(section);
      this.render();
    }
    const lines = [];
    const current = () => this.active && epoch === this.epoch && this.tickets[section] === ticket;
    try {
      await sec.load(this, { background, current, fail: (text) => lines.push(text) });
    } catch (e) {
      lines.push(api.failureText(e, this.t("Не удалось загрузить раздел.", "Could not load the section.")));
    }
    if (!current()) return;
    this.loading.delete(section);
    // Parts of a section that failed alike (one malformed bridge for all)
    // say so once.
    this.errors[section] = [...new Set(lines)].join("\n");
    if (background && this.formOpen()) return;
    this.render(false, background);
  }

  // A write moves the section's ticket so that an older load cannot
  // overwrite what was written.
  bump(section = this.section) {
    this.tickets[section] = (this.tickets[section] ?? 0) + 1;
    this.loading.delete(section);
  }

  async refreshSummary(redraw = true) {
    const epoch = this.epoch;
    try {
      const s = await api.getSummary(this.s.call);
      if (!this.active || epoch !== this.epoch) return;
      this.summary = s;
      if (redraw) this.render();
    } catch {}
  }

  // ---------- pulses ----------

  pulse(force = false) {
    if (!this.active || this.blocked()) return;
    const now = Date.now();
    if (!force && now - this.lastPulse < 2000) return;
    this.lastPulse = now;
    if (this.mode === "collapsed") return this.refreshSummary(true);
    const sec = this.sections[this.section];
    if (this.formOpen() || this.typing()) {
      this.stale = true;
      return this.refreshSummary(false);
    }
    if (this.loading.has(this.section)) return this.refreshSummary(!this.typing());
    if (this.section !== "overview") this.refreshSummary(false);
    if (sec.noPulse) return this.render();
    this.load(this.section, true);
  }

  // An editor or a form the user works in: redraws of loads wait.
  formOpen() {
    return Boolean(this.editor) || Boolean(this.sections[this.section]?.busy?.(this));
  }

  typing() {
    const a = document.activeElement;
    if (!a || !this.el.contains(a)) return false;
    if (!/^(INPUT|TEXTAREA|SELECT)$/.test(a.tagName)) return false;
    return !a.closest("[data-free]");
  }

  // ---------- drawing ----------

  // `unlessSame`: a refresh in the background that brought nothing new
  // leaves the page as it is; drawing 2,000 letters anew is a long task,
  // felt as a stall while the user scrolls them.
  render(force = false, unlessSame = false) {
    if (!this.active) return;
    if (!force && this.typing()) {
      this.deferred = true;
      return;
    }
    this.deferred = false;
    if (this.stale && !this.formOpen() && !this.loading.has(this.section)) {
      this.stale = false;
      this.load(this.section, true);
    }
    const keep = this.keepState();
    const markup = this.frame();
    if (unlessSame && markup.text === this.shownMarkup && this.el.firstElementChild) {
      this.restoreState(keep);
      return;
    }
    setHtml(this.el, markup);
    this.shownMarkup = markup.text;
    this.restoreState(keep);
    mountPickers(this.el, this.pickers, { t: (r, e) => this.t(r, e), lang: this.lang });
    this.sections[this.section]?.mounted?.(this);
  }

  // The language was switched: what the panel keeps said (the errors of
  // loads, the last action's message, and what each section keeps through
  // its `relabel(panel, retell)`) is said again in the new language, and the
  // section on screen is drawn anew at once.
  relabel() {
    const retell = (text) => (this.s.retell ? this.s.retell(text) : text);
    if (this.actionMsg) this.actionMsg = { ...this.actionMsg, text: retell(this.actionMsg.text) };
    for (const [section, text] of Object.entries(this.errors)) this.errors[section] = retell(text);
    this.summaryError = retell(this.summaryError);
    for (const sec of new Set(Object.values(this.sections))) sec.relabel?.(this, retell);
    this.redrawSection();
  }

  // Draws the current section anew now, even while the user types in it.
  redrawSection() {
    this.render(true);
  }

  keepState() {
    const body = this.el.querySelector(".op-body");
    const a = document.activeElement;
    const passwords = {};
    for (const f of this.el.querySelectorAll("input[data-op-password]")) {
      passwords[f.dataset.opPassword] = f.value;
      f.value = "";
    }
    const focus = a && this.el.contains(a) && a.dataset?.field ? { field: a.dataset.field, start: a.selectionStart, end: a.selectionEnd } : null;
    return { scroll: body?.scrollTop ?? 0, key: this.viewKey(), passwords, focus };
  }

  restoreState(k) {
    for (const f of this.el.querySelectorAll("input[data-op-password]")) {
      if (k.passwords[f.dataset.opPassword]) f.value = k.passwords[f.dataset.opPassword];
    }
    const body = this.el.querySelector(".op-body");
    if (body && k.key === this.viewKey()) body.scrollTop = k.scroll;
    if (k.focus) {
      const f = this.el.querySelector(`[data-field="${CSS.escape(k.focus.field)}"]`);
      if (f) {
        f.focus();
        try {
          f.setSelectionRange(k.focus.start, k.focus.end);
        } catch {}
      }
    }
  }

  viewKey() {
    return [this.mode, this.section, this.editor?.kind, this.editor?.id, this.sections[this.section]?.key?.(this)].join("|");
  }

  wipePasswords() {
    for (const f of this.el.querySelectorAll("input[data-op-password]")) f.value = "";
  }

  frame() {
    const t = (r, e) => this.t(r, e);
    const label = (s) => t(...(this.view ? VIEW_LABELS : LABELS)[s]);
    if (this.mode === "collapsed" && !this.view) {
      const n = (this.summary?.tasks.open ?? 0) + (this.summary?.mail.unread ?? 0);
      return html`<div class="op-strip" role="region" aria-label="${t("Мой офис, свёрнут", "My office, collapsed")}">
        <button type="button" class="op-expand" data-act="mode" data-mode="narrow" title="${t("Развернуть офис", "Expand office")}" aria-label="${t("Развернуть офис", "Expand office")}">
          <span class="icon">work</span>${n ? html`<span class="op-badge">${n}</span>` : ""}</button></div>`;
    }
    // While the office cannot serve, its sections have nothing to show:
    // no tab is offered as if it could.
    const sections = this.blocked() ? []
      : this.view ? ["overview", "mail", "tasks", "meetings", "connections"]
        : this.mode === "full" ? [...MAIN_SECTIONS, ...MORE_SECTIONS] : MAIN_SECTIONS;
    const badge = (s) => {
      const n = s === "tasks" ? this.summary?.tasks.open : s === "mail" ? this.summary?.mail.unread : 0;
      return n ? html`<span class="op-count">${n}</span>` : "";
    };
    const navBtn = (s) => html`<button type="button" class="op-nav-btn${s === this.section ? " active" : ""}" data-act="select" data-section="${s}"
      aria-current="${s === this.section ? "page" : "false"}">${label(s)}${badge(s)}</button>`;
    const absence = this.absence === "absent"
      ? t("В этой сборке нет офиса этого компьютера. Войдите в аккаунт NOVRA — и здесь появятся почта, задачи и встречи компании.",
        "This build has no office of this computer. Sign in to your NOVRA account to see your company's mail, tasks and meetings here.")
      : t("Офис этого компьютера ещё запускается. Он откроется сам, когда будет готов, — или войдите в аккаунт NOVRA.",
        "This computer's office is still starting. It will open by itself when ready — or sign in to your NOVRA account.");
    const body = this.hostProblem
      ? html`<div class="op-problem"><p>${this.hostProblem}</p><p>${t("Офис откроется сам, как только служебная часть приложения заработает.", "The office will open by itself as soon as the app service starts.")}</p></div>`
      : this.absence
        ? html`<div class="op-problem op-absent"><p>${absence}</p><button type="button" class="op-btn op-primary" data-act="sign-in">${t("Войти", "Sign in")}</button></div>`
        : this.sectionView();
    const header = this.view ? "" : html`<header class="op-head"><h2>${t("Мой офис", "My office")}</h2>
      ${this.mode === "full"
        ? html`<button type="button" class="op-mode-btn" data-act="mode" data-mode="narrow" title="${t("Вернуть сохранённую ширину", "Restore saved width")}"><span class="icon">close_fullscreen</span></button>`
        : html`<button type="button" class="op-mode-btn" data-act="mode" data-mode="collapsed" title="${t("Свернуть офис", "Collapse office")}"><span class="icon">chevron_right</span></button>`}</header>`;
    const footer = this.view ? "" : html`<footer class="op-foot">
      ${this.mode === "full" || this.blocked() ? "" : MORE_SECTIONS.map(navBtn)}
      <button type="button" class="op-help" data-act="help">${t("Помощь и поддержка", "Help and support")}</button></footer>`;
    const nav = sections.length ? html`<nav class="op-nav" aria-label="${t("Разделы офиса", "Office sections")}">${sections.map(navBtn)}</nav>` : html``;
    if (this.nav) setHtml(this.nav, nav);
    return html`<div class="op-panel op-${this.mode}">${header}
      ${this.nav ? "" : nav}
      <div class="op-body">${body}</div>${footer}</div>`;
  }

  sectionView() {
    const sec = this.sections[this.section];
    return sec.view(this);
  }

  heading(title, extra = "") {
    return html`<div class="op-sec-head"><h3>${title}</h3>${extra}
      <button type="button" class="op-icon-btn" data-act="reload" title="${this.t("Обновить", "Refresh")}" aria-label="${this.t("Обновить", "Refresh")}"><span class="icon">refresh</span></button></div>`;
  }

  errorBlock(section = this.section) {
    const text = this.errors[section];
    return text ? html`<div class="op-error" role="alert">${text.split("\n").map((l) => html`<div>${l}</div>`)}</div>` : "";
  }

  message() {
    const m = this.actionMsg;
    return m ? html`<div class="op-msg op-msg-${m.kind}" role="status">${m.text}</div>` : "";
  }

  say(text, kind = "error") {
    this.actionMsg = text ? { text, kind } : null;
  }

  agents() {
    return this.s.agents();
  }

  agentOptions(selected, first) {
    const list = this.agents();
    const known = list.some((a) => a.id === selected);
    return html`${first ? html`<option value="">${first}</option>` : ""}
      ${list.map((a) => html`<option value="${a.id}" ${a.id === selected ? raw("selected") : ""}>${a.name}</option>`)}
      ${selected && !known ? html`<option value="${selected}" selected>${this.agentName(selected)}</option>` : ""}`;
  }

  agentName(id, stored = "") {
    return this.agents().find((a) => a.id === id)?.name || stored || id;
  }

  // ---------- events ----------

  wire() {
    this.nav?.addEventListener("click", (e) => {
      const el = e.target.closest("[data-act='select']");
      if (el) this.select(el.dataset.section);
    });
    this.el.addEventListener("click", (e) => {
      const el = e.target.closest("[data-act]");
      if (!el || !this.el.contains(el) || el.disabled) return;
      if (el.tagName === "SELECT" || (el.tagName === "INPUT" && el.type !== "button")) return;
      e.preventDefault();
      this.act(el.dataset.act, el, e);
    });
    this.el.addEventListener("change", (e) => {
      const el = e.target.closest("[data-change]");
      if (el && this.el.contains(el)) this.act(el.dataset.change, el, e);
    });
    this.el.addEventListener("input", (e) => {
      const el = e.target;
      if (el.dataset?.field && this.editor && el.closest("[data-editor]")) {
        this.editor.fields[el.dataset.field] = el.value;
        this.editor.touched = true;
      }
      const handler = el.closest?.("[data-input]");
      if (handler) this.act(handler.dataset.input, el, e);
    });
    this.el.addEventListener("focusout", () => {
      setTimeout(() => {
        if (this.deferred && !this.typing()) this.render();
      }, 0);
    });
    this.el.addEventListener("submit", (e) => e.preventDefault());
  }

  act(name, el, event) {
    const own = PANEL_ACTS[name];
    if (own) return own(this, el, event);
    for (const sec of new Set(Object.values(this.sections))) {
      if (sec.acts?.[name]) return sec.acts[name](this, el, event);
    }
  }

  // ---------- escape ----------

  // Something open that Escape closes: an editor, a new mail, an open mail
  // or a connection form.
  wantsEscape() {
    return this.active && (Boolean(this.editor) || Boolean(this.sections[this.section]?.busy?.(this)));
  }

  handleEscape() {
    if (!this.active) return false;
    if (this.editor) {
      if (this.editor.busy) return true;
      const close = () => {
        this.editor = null;
        this.render(true);
      };
      if (this.editor.touched) this.s.confirm(this.t("Закрыть без сохранения?", "Close without saving?"), this.t("Изменения в этой записи пропадут.", "Your changes to this item will be lost."), close);
      else close();
      return true;
    }
    return Boolean(this.sections[this.section]?.escape?.(this));
  }

  // ---------- editors ----------

  openEditor(kind, record, fields) {
    this.editor = { kind, id: record?.id ?? null, record, fields, touched: false, busy: false, error: "", counter: (this.editor?.counter ?? 0) + 1 };
    this.render(true);
    this.el.querySelector("[data-editor] [data-field='title']")?.focus();
  }

  // The fields of a date: a picker of the day and an HH:MM time in the panel,
  // one picker of day and time in the office view; quick day buttons in both.
  dateField(name, label, value, { required = false } = {}) {
    const [day, time] = String(value ?? "").split("T");
    const mode = this.view ? "full" : "day";
    return html`<fieldset class="op-date" data-date="${name}"><legend>${label}</legend>
      <input type="text" readonly role="combobox" aria-haspopup="dialog" aria-expanded="false" class="op-picker-field" data-picker="${mode}"
        data-date-part="${mode}" data-date-of="${name}" data-value="${value ?? ""}" data-optional="${required ? "0" : "1"}" aria-label="${label}">
      ${this.view ? "" : html`<input type="time" data-date-part="time" data-date-of="${name}" value="${time ?? ""}" step="300" aria-label="${this.t("Время", "Time")}">`}
      <button type="button" class="op-chip" data-act="quick-day" data-date-of="${name}" data-days="0">${this.t("Сегодня", "Today")}</button>
      <button type="button" class="op-chip" data-act="quick-day" data-date-of="${name}" data-days="1">${this.t("Завтра", "Tomorrow")}</button>
      ${required ? "" : html`<button type="button" class="op-chip" data-act="clear-day" data-date-of="${name}">${this.t("Очистить", "Clear")}</button>`}</fieldset>`;
  }

  // Shows a date changed by code in its fields without redrawing the editor.
  showDate(name) {
    const value = this.editor?.fields[name] ?? "";
    const picker = this.el.querySelector(`[data-date-of="${CSS.escape(name)}"][data-picker]`);
    if (picker) {
      picker.dataset.value = value;
      this.pickers.get(`${name}|${picker.dataset.picker}`)?.showValue();
    }
    const time = this.el.querySelector(`[data-date-of="${CSS.escape(name)}"][data-date-part="time"]`);
    if (time) time.value = String(value).split("T")[1] ?? "";
  }

  setDate(name, value) {
    const before = this.editor.fields[name];
    this.editor.fields[name] = value;
    this.editor.touched = true;
    this.sections[this.section]?.dateChanged?.(this, name, before, value);
  }
}

// Date parts typed or picked by the user: a picked day keeps the chosen time
// (the picker takes care of that); a time keeps the chosen day, else today.
function datePartInput(panel, el) {
  if (!panel.editor) return;
  const name = el.dataset.dateOf;
  if (el.dataset.picker) {
    panel.setDate(name, el.dataset.value ?? "");
    return panel.showDate(name);
  }
  const [day] = String(panel.editor.fields[name] ?? "").split("T");
  if (!el.value) return;
  panel.setDate(name, `${day || dayKey(new Date())}T${el.value}`);
  panel.showDate(name);
}

const PANEL_ACTS = {
  select: (p, el) => p.select(el.dataset.section),
  mode: (p, el) => p.s.requestMode(el.dataset.mode),
  reload: (p) => p.reload(),
  help: (p) => p.s.onHelp(),
  "sign-in": (p) => p.s.onSignIn?.(),
  "open-chat": (p, el) => p.s.openChat(el.dataset.agent),
  link: (p, el) => p.s.openLink(el.dataset.url),
  "quick-day": (p, el) => {
    const name = el.dataset.dateOf;
    const [, time] = String(p.editor.fields[name] ?? "").split("T");
    const days = Number(el.dataset.days);
    const hour = days === 0 ? nextFullHour() : 10;
    p.setDate(name, `${dayKey(addDays(new Date(), days))}T${time || `${String(hour).padStart(2, "0")}:00`}`);
    p.render(true);
  },
  "clear-day": (p, el) => {
    p.setDate(el.dataset.dateOf, "");
    p.render(true);
  },
  "editor-cancel": (p) => {
    p.editor = null;
    p.render(true);
  },
  "date-part": (p, el) => datePartInput(p, el),
};

// ---------- overview ----------

const overviewSection = {
  async load(p, { current, fail }) {
    const t = (r, e) => p.t(r, e);
    const from = midnight(new Date()), to = addDays(from, 1);
    const failed = (ru, en) => (e) => fail(api.failureText(e, t(ru, en)));
    const jobs = [
      api.getSummary(p.s.call).then((v) => {
        if (!current()) return;
        p.summary = v;
        p.summaryError = "";
      }, (e) => {
        const line = api.failureText(e, t("Не удалось загрузить сводку.", "Could not load the overview."), p.view ? p.retryAdvice : "");
        if (current()) p.summaryError = line;
        fail(line);
      }),
      api.listApprovals(p.s.call).then((v) => current() && (p.approvals = v), failed("Не удалось загрузить заявки.", "Could not load requests.")),
      api.listMail(p.s.call, { limit: 50 }).then((v) => current() && (p.mail.overview = v.items), failed("Не удалось загрузить почту.", "Could not load mail.")),
      loadTasks(p, current).catch(failed("Не удалось загрузить задачи.", "Could not load tasks.")),
      api.listMeetings(p.s.call, from.toISOString(), to.toISOString()).then((v) => current() && (p.meetingsToday = v), failed("Не удалось загрузить встречи.", "Could not load meetings.")),
      api.getConnections(p.s.call).then((v) => current() && (p.conn.snapshot = v), failed("Не удалось загрузить подключения.", "Could not load connections.")),
    ];
    await Promise.all(jobs);
  },
  view(p) {
    if (p.view) return viewOverview(p);
    const t = (r, e) => p.t(r, e);
    if (p.editor?.kind === "task") return taskEditor(p);
    if (p.loading.has("overview") && !p.summary) return html`${p.heading(t("Обзор офиса", "Office overview"))}<p class="op-muted">${t("Загружаем обзор…", "Loading overview…")}</p>`;
    const s = p.summary;
    const pending = (p.approvals ?? []).filter((a) => a.state === "pending");
    const attention = (s?.mail.unread ?? 0) + (p.mail.overview ?? []).filter((m) => !(m.unread && m.label !== "spam" && m.label !== "newsletter")
      && (m.replyStatus === "failed" || m.replyStatus === "unknown")).length;
    const counter = (n, label, act, tip) => html`<button type="button" class="op-counter" data-act="${act}" title="${tip}"><b>${n}</b><span>${label}</span></button>`;
    const open = (p.tasks ?? []).filter((x) => x.status === "open").sort((a, b) => Number(Boolean(b.agentId)) - Number(Boolean(a.agentId))).slice(0, 4);
    const conns = (p.conn.snapshot?.connections ?? []).slice(0, 4);
    return html`${p.heading(t("Обзор офиса", "Office overview"))}${p.errorBlock()}${p.message()}
      <button type="button" class="op-primary" data-act="assign-work">${t("Поручить работу", "Assign work")}</button>
      ${s ? html`<div class="op-counters">
        ${counter(s.tasks.open, t("В работе", "In progress"), "ov-open", t("Открыть задачи в работе", "Open tasks in progress"))}
        ${counter(s.tasks.done, t("Выполнено", "Done"), "ov-done", t("Открыть выполненные задачи", "Open completed tasks"))}
        ${counter(pending.length, t("Нужно ваше решение", "Your decision needed"), "ov-decide", t("Перейти к заявкам", "Go to requests"))}
        ${counter(attention, t("Требует внимания", "Needs attention"), "ov-attention", t("Открыть непрочитанные письма", "Open unread mail"))}</div>` : ""}
      <section class="op-block" id="op-decisions"><h4>${t("Нужно ваше решение", "Your decision needed")}</h4>
        ${pending.length ? pending.map((a) => html`<div class="op-card"><div class="op-card-title">${p.agentName(a.agentId)}</div><div>${a.text}</div>
          <div class="op-muted">${fmtTime(a.createdAt, p.lang)}</div>
          ${p.s.canDecide() ? html`<div class="op-row"><button type="button" class="op-btn" data-act="decide" data-id="${a.id}" data-allow="1" ${p.busy.has(`d:${a.id}`) ? raw("disabled") : ""}>${t("Разрешить", "Allow")}</button>
            <button type="button" class="op-btn" data-act="decide" data-id="${a.id}" data-allow="0" ${p.busy.has(`d:${a.id}`) ? raw("disabled") : ""}>${t("Отклонить", "Deny")}</button></div>`
            : html`<div class="op-muted">${t("Решает владелец компании", "The company owner decides")}</div>`}</div>`)
          : html`<p class="op-muted">${t("Заявок нет.", "No pending requests.")}</p>`}</section>
      <section class="op-block"><h4>${t("Сейчас в работе", "In progress")} <button type="button" class="op-link" data-act="select" data-section="assignments">${t("Все", "All")}</button></h4>
        ${open.length ? open.map((x) => html`<div class="op-card"><div class="op-card-title">${x.title}</div>
          <div class="op-muted">${x.agentId ? p.agentName(x.agentId, x.agentName) : t("Без агента", "No agent")} · ${x.deliveryError || t("В работе", "In progress")} · ${fmtTime(x.updatedAt, p.lang)}</div>
          ${x.agentId ? html`<button type="button" class="op-link" data-act="open-chat" data-agent="${x.agentId}">${t("Открыть чат", "Open chat")}</button>` : ""}</div>`)
          : html`<p class="op-muted">${t("Сейчас агентам ничего не поручено.", "Nothing is assigned to agents right now.")}</p>`}</section>
      <section class="op-block"><h4>${t("Сегодня", "Today")} <button type="button" class="op-link" data-act="select" data-section="calendar">${t("Календарь", "Calendar")}</button></h4>
        ${(p.meetingsToday ?? []).length ? p.meetingsToday.map((m) => html`<div class="op-card"><div class="op-card-title">${m.title}</div>
          <div class="op-muted">${[timeRange(m, p.lang), t("встреча", "meeting"), m.agentId ? p.agentName(m.agentId, m.agentName) : ""].filter(Boolean).join(" · ")}</div></div>`)
          : html`<p class="op-muted">${t("Встреч на сегодня нет.", "No meetings today.")}</p>`}</section>
      <section class="op-block"><h4>${t("Ваши подключения", "Your connections")} <button type="button" class="op-link" data-act="select" data-section="connections">${t("Все", "All")}</button></h4>
        ${conns.length ? conns.map((c) => html`<div class="op-card"><div class="op-card-title">${c.account}</div><div class="op-muted">${stateName(p, c.state)}</div></div>`)
          : html`<p class="op-muted">${t("Подключений пока нет.", "No connections yet.")}</p>`}</section>`;
  },
  acts: {
    "assign-work": (p) => newTask(p, p.agents()[0]?.id ?? ""),
    "ov-open": (p) => {
      p.select("tasks");
      p.taskDue = "all";
      p.taskStatus = "open";
    },
    "ov-done": (p) => {
      p.select("tasks");
      p.taskDue = "all";
      p.taskStatus = "done";
    },
    "ov-decide": (p) => {
      p.el.querySelector("#op-decisions")?.scrollIntoView({ block: "start" });
      p.el.querySelector("#op-decisions [data-allow='1']")?.focus();
    },
    "ov-attention": (p) => {
      p.mail.folder = "needsReply";
      p.mail.search = "";
      p.mail.filters = mailSection.noFilters();
      p.select("mail");
    },
    decide: async (p, el) => {
      const aid = el.dataset.id;
      const a = (p.approvals ?? []).find((x) => x.id === aid);
      if (!p.s.canDecide() || !a || a.state !== "pending" || p.busy.has(`d:${aid}`)) return;
      p.busy.add(`d:${aid}`);
      p.render();
      const t = (r, e) => p.t(r, e);
      try {
        const r = await p.s.decide(aid, el.dataset.allow === "1");
        if (r === "failed") p.say(t("Решение не подтверждено. Обновите заявки перед следующей попыткой.", "The decision was not confirmed. Refresh requests before trying again."));
        else {
          p.approvals = p.approvals.filter((x) => x.id !== aid);
          p.bump("overview");
          if (r === "expired") p.say(t("Срок заявки истёк. Попросите агента подготовить новую.", "The request expired. Ask the agent to prepare a new one."));
          else if (r === "decided") p.say(t("Уже решено на другом устройстве", "Already decided on another device"), "info");
          else p.say("");
        }
      } catch {
        p.say(t("Решение не подтверждено. Проверьте соединение и обновите заявки.", "The decision was not confirmed. Check your connection and refresh requests."));
      }
      p.busy.delete(`d:${aid}`);
      p.render();
    },
  },
};

function viewOverview(p) {
  const t = (r, e) => p.t(r, e);
  if (p.loading.has("overview") && !p.summary) return html`<p class="op-muted">${t("Загружаем сводку…", "Loading overview…")}</p>`;
  if (!p.summary) return html`<div class="op-error">${p.summaryError || t("Не удалось загрузить сводку. Проверьте соединение и повторите.", "Could not load the overview. Check your connection and try again.")}</div>`;
  const tile = (icon, n, label, act) => html`<button type="button" class="op-tile" data-act="${act}"><span class="icon">${icon}</span><b>${n}</b><span>${label}</span></button>`;
  return html`<div class="op-tiles">${tile("mail", p.summary.mail.unread, t("Новых писем", "New messages"), "tile-mail")}
    ${tile("task_alt", p.summary.tasks.open, t("Открытых задач", "Open tasks"), "tile-tasks")}
    ${tile("event", p.summary.meetings.today, t("Встреч сегодня", "Meetings today"), "tile-meetings")}</div>`;
}
Object.assign(overviewSection.acts, {
  "tile-mail": (p) => {
    p.mail.folder = "inbox";
    p.mail.search = "";
    p.mail.filters = { ...mailSection.noFilters(), unread: true };
    p.select("mail");
  },
  "tile-tasks": (p) => p.select("tasks"),
  "tile-meetings": (p) => p.select("meetings"),
});



// ---------- files, assignments, journal ----------

const filesSection = {
  noPulse: true,
  async load(p, { current, fail }) {
    const t = (r, e) => p.t(r, e);
    let mails = [];
    await Promise.all([
      api.listMail(p.s.call, { limit: 50 }).then((v) => (mails = v.items), (e) => fail(api.failureText(e, t("Не удалось загрузить вложения писем.", "Could not load mail attachments.")))),
      loadTasks(p, current).catch((e) => fail(api.failureText(e, t("Не удалось загрузить результаты задач.", "Could not load task results.")))),
    ]);
    const withFiles = mails.filter((m) => m.hasAttachments).slice(0, 30);
    const details = await Promise.all(withFiles.map((m) => api.readMail(p.s.call, m.id).catch((e) => {
      fail(api.failureText(e, p.t(`Не удалось прочитать вложения письма «${m.subject}».`, `Could not read attachments for "${m.subject}".`)));
      return null;
    })));
    if (current()) p.filesData = { mails, details: details.filter(Boolean) };
  },
  view(p) {
    const t = (r, e) => p.t(r, e);
    const head = p.heading(t("Файлы", "Files"));
    if (p.loading.has("files") && !p.filesData) return html`${head}<p class="op-muted">${t("Собираем вложения и результаты…", "Loading attachments and results…")}</p>`;
    const d = p.filesData ?? { mails: [], details: [] };
    const files = d.details.flatMap((m) => m.attachments.map((a, i) => ({ m, a, i })));
    const results = [...(p.tasks ?? []).filter((x) => x.status === "done").map((x) => html`<div class="op-card"><div class="op-card-title">${x.title}</div><div class="op-muted">${x.agentId ? p.agentName(x.agentId, x.agentName) : ""} ${x.details}</div></div>`),
      ...d.mails.filter((m) => m.state === "answered" || m.replyStatus === "sent").map((m) => html`<div class="op-card"><div class="op-card-title">${m.subject}</div><div class="op-muted">${[m.agentName, t("ответ по письму", "mail reply"), m.snippet].filter(Boolean).join(" · ")}</div></div>`)];
    return html`${head}${p.errorBlock()}${p.message()}<p class="op-note">${t("Отдельного списка файлов офиса у моста нет. Здесь — вложения писем и доступные результаты работы; папки и загрузка не выдумываются.", "The bridge has no office file listing. This view shows real mail attachments and available work results; folders and upload are not invented.")}</p>
      <h4>${t("Вложения писем", "Mail attachments")}</h4>
      ${files.length ? files.map(({ m, a, i }) => html`<div class="op-card"><button type="button" class="op-link" data-act="attachment" data-mail="${m.id}" data-n="${i}">${a.name}</button>
        <div class="op-muted">${[m.agentName, mailSizeText(a.size, p.lang), `${t("Письмо: ", "Message: ")}${m.subject}`].filter(Boolean).join(" · ")}</div></div>`)
        : html`<p class="op-muted">${t("В загруженных письмах вложений нет.", "No attachments in the loaded messages.")}</p>`}
      <h4>${t("Результаты из задач и почты", "Results from tasks and mail")}</h4><p class="op-muted">${t("Это текстовые результаты, а не отдельные файлы.", "These are text results, not separate files.")}</p>${results}`;
  },
};


const assignmentsSection = {
  async load(p, { current, fail }) {
    const t = (r, e) => p.t(r, e);
    await Promise.all([
      api.listMail(p.s.call, { limit: 50 }).then((v) => current() && (p.mail.overview = v.items), (e) => fail(api.failureText(e, t("Не удалось загрузить поручённые письма.", "Could not load assigned messages.")))),
      loadTasks(p, current).catch((e) => fail(api.failureText(e, t("Не удалось загрузить поручения.", "Could not load assignments.")))),
    ]);
  },
  view(p) {
    const t = (r, e) => p.t(r, e);
    const head = p.heading(t("Поручения агентам", "Agent assignments"));
    if (p.loading.has("assignments") && !p.tasks) return html`${head}<p class="op-muted">${t("Загружаем поручения…", "Loading assignments…")}</p>`;
    const tasks = (p.tasks ?? []).filter((x) => x.agentId);
    const mails = (p.mail.overview ?? []).filter((m) => m.agentId);
    return html`${head}${p.errorBlock()}<h4>${t("Задачи", "Tasks")}</h4>
      ${tasks.length ? tasks.map((x) => html`<div class="op-card"><div class="op-muted">${p.agentName(x.agentId, x.agentName)}</div><div class="op-card-title">${x.title}</div>
        <div class="op-muted">${x.status === "done" ? t("Готово", "Done") : t("В работе", "In progress")} · ${fmtTime(x.updatedAt, p.lang)}</div>
        <button type="button" class="op-link" data-act="open-chat" data-agent="${x.agentId}">${t("Открыть чат", "Open chat")}</button></div>`)
        : html`<p class="op-muted">${t("Задач с агентами нет.", "No tasks assigned to agents.")}</p>`}
      <h4>${t("Письма", "Mail")}</h4>
      ${mails.length ? mails.map((m) => html`<div class="op-card"><div class="op-muted">${m.agentName}</div><div class="op-card-title">${m.subject}</div>
        <div class="op-muted">${t("Письмо поручено", "Message assigned")} · ${fmtTime(m.receivedAt, p.lang)}</div></div>`)
        : html`<p class="op-muted">${t("Писем с агентами нет.", "No messages assigned to agents.")}</p>`}`;
  },
};

const CONN_ACTIONS = { connect: ["Подключение ящика", "Mailbox connected"], reconnect: ["Переподключение ящика", "Mailbox reconnected"],
  disconnect: ["Отключение ящика", "Mailbox disconnected"], check: ["Проверка ящика", "Mailbox checked"], change_agent: ["Смена агента", "Agent changed"],
  agent: ["Смена агента", "Agent changed"], sync: ["Синхронизация почты", "Mail synchronised"] };
const MAIL_ACTIONS = { list: ["Просмотр списка писем", "Viewed the message list"], read: ["Чтение письма", "Read a message"],
  attachment: ["Открытие вложения", "Opened an attachment"], label: ["Смена метки письма", "Changed a message label"],
  draft: ["Черновик ответа", "Prepared a reply draft"], task: ["Задача из письма", "Created a task from a message"],
  meeting: ["Встреча из письма", "Created a meeting from a message"], denied: ["Отказ: ящик не назначен этому агенту", "Denied: the mailbox is not assigned to this agent"] };
const CHANNELS = { app: ["из приложения", "from the app"], telegram: ["из Telegram", "from Telegram"], cron: ["по расписанию", "on schedule"], terminal: ["из терминала", "from the terminal"] };

const journalSection = {
  async load(p, { current, fail }) {
    const t = (r, e) => p.t(r, e);
    await Promise.all([
      api.listActivity(p.s.call).then((v) => current() && (p.activity = v), (e) => fail(api.failureText(e, t("Не удалось загрузить ленту событий.", "Could not load activity.")))),
      api.mailJournal(p.s.call).then((v) => {
        if (!current()) return;
        p.mailJournal = v;
        p.journalHidden = false;
      }, (e) => {
        if (api.unavailable(e)) p.journalHidden = true;
        else fail(api.failureText(e, t("Не удалось загрузить действия агентов с почтой.", "Could not load agent mail actions.")));
      }),
    ]);
    if (!p.conn.snapshot) p.conn.snapshot = await api.getConnections(p.s.call).catch(() => null);
    if (p.conn.snapshot?.canManage) {
      p.connJournal = await api.connectionJournal(p.s.call).catch((e) => {
        fail(api.failureText(e, t("Не удалось загрузить журнал подключений.", "Could not load the connection journal.")));
        return null;
      });
    } else p.connJournal = null;
  },
  view(p) {
    const t = (r, e) => p.t(r, e);
    const head = p.heading(t("Журнал событий", "Activity log"));
    if (p.loading.has("journal") && !p.activity) return html`${head}<p class="op-muted">${t("Загружаем события…", "Loading activity…")}</p>`;
    const mailbox = (id) => p.conn.snapshot?.connections.find((c) => c.id === id)?.account || id;
    const mj = p.mailJournal ?? [];
    return html`${head}${p.errorBlock()}
      ${p.journalHidden ? "" : html`<section class="op-block"><h4>${t("Агенты и почта", "Agents and mail")}</h4>
        <p class="op-muted">${t("Какие письма агенты читали, какие черновики, метки, задачи и встречи сделали. Текст писем здесь не хранится.", "Which messages agents read and which drafts, labels, tasks and meetings they made. Message text is not stored here.")}</p>
        ${mj.length ? mj.map((e) => html`<div class="op-card${e.action === "denied" ? " op-warn" : ""}"><div class="op-card-title">${MAIL_ACTIONS[e.action] ? t(...MAIL_ACTIONS[e.action]) : e.action}</div>
          <div class="op-muted">${[e.agentName, e.subject ? `«${e.subject}»` : "", e.from ? `${t("от ", "from ")}${e.from}` : "", e.mailboxId ? `${t("ящик ", "mailbox ")}${mailbox(e.mailboxId)}` : "",
            CHANNELS[e.channel] ? t(...CHANNELS[e.channel]) : "", fmtTime(e.ts, p.lang)].filter(Boolean).join(" · ")}</div></div>`)
          : html`<p class="op-muted">${t("Агенты пока не обращались к почте.", "Agents have not used the mail yet.")}</p>`}</section>`}
      <section class="op-block"><h4>${t("Последние действия агентов", "Recent agent activity")}</h4>
        ${(p.activity ?? []).length ? p.activity.map((e) => html`<div class="op-card"><div>${e.text}</div><div class="op-muted">${e.agentName} · ${fmtTime(e.ts, p.lang)}</div></div>`)
          : html`<p class="op-muted">${t("Событий за последние 48 часов нет.", "No activity in the last 48 hours.")}</p>`}</section>
      ${(p.connJournal ?? []).length ? html`<section class="op-block"><h4>${t("События подключений", "Connection events")}</h4>
        ${p.connJournal.map((e) => html`<div class="op-card"><div class="op-card-title">${CONN_ACTIONS[e.action] ? t(...CONN_ACTIONS[e.action]) : e.action || t("Событие подключения", "Connection event")}</div>
          <div class="op-muted">${[e.account, fmtTime(e.at, p.lang)].filter(Boolean).join(" · ")}</div>${e.error ? html`<div class="op-warn">${e.error}</div>` : ""}</div>`)}</section>` : ""}`;
  },
};
