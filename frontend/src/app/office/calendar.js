// The office calendar: day, week and month views of the company's meetings
// on a time grid with the days off, the reminders of tasks with a due date,
// and the meeting editor. The office view shows the meetings as a list of
// days instead.
import { html, raw } from "../../ui/dom.js";
import * as api from "./api.js";
import { addDays, dayKey, dayOff, layoutColumns, localValue, meetingsOfDays, midnight, nextFullHour, period, plural, step } from "./dates.js";
import { fmtTime, hm, locale, timeRange } from "./format.js";
import { loadTasks, openTask, savedTime, saveEditor, taskEditor } from "./tasks.js";

const pad = (n) => String(n).padStart(2, "0");
const validLink = (u) => /^https?:\/\/\S+$/.test(String(u ?? ""));

function meetingCount(p, n) {
  if (!n) return p.t("встреч нет", "no meetings");
  return p.t(`${n} ${plural(n, "встреча", "встречи", "встреч")}`, `${n} ${n === 1 ? "meeting" : "meetings"}`);
}

function longDate(d, lang) {
  return d.toLocaleDateString(locale(lang), { day: "numeric", month: "long", year: "numeric" });
}

const cap = (s) => s.charAt(0).toUpperCase() + s.slice(1);

export function periodTitle(view, from, days, lang, narrow) {
  const loc = locale(lang);
  const last = addDays(from, days - 1);
  if (view === "day") {
    if (narrow) return cap(from.toLocaleDateString(loc, { weekday: "short", day: "numeric", month: "long" }));
    return cap(from.toLocaleDateString(loc, { weekday: "long", day: "numeric", month: "long", year: "numeric" }));
  }
  if (view === "month") {
    const mid = addDays(from, 15);
    return cap(mid.toLocaleDateString(loc, { month: "long", year: "numeric" }));
  }
  if (from.getMonth() === last.getMonth()) {
    if (lang === "en") return `${from.toLocaleDateString(loc, { month: "long" })} ${from.getDate()}–${last.getDate()}, ${from.getFullYear()}`;
    return `${from.getDate()}–${last.getDate()} ${last.toLocaleDateString(loc, { day: "numeric", month: "long" }).replace(/^\d+\s*/, "")} ${from.getFullYear()}`;
  }
  const short = (d, year) => d.toLocaleDateString(loc, { day: "numeric", month: "short", ...(year ? { year: "numeric" } : {}) });
  if (from.getFullYear() === last.getFullYear()) return `${short(from)} – ${short(last)} ${from.getFullYear()}`;
  return `${short(from, true)} – ${short(last, true)}`;
}

function newMeeting(p, at) {
  const c = p.cal;
  let start;
  if (p.view) start = new Date(Date.now() + 3600000);
  else if (at) start = at;
  else {
    const today = new Date();
    const { from, days } = period(c.view, c.anchor);
    const showsToday = today >= from && today < addDays(from, days);
    start = showsToday ? new Date(today.getFullYear(), today.getMonth(), today.getDate(), nextFullHour(today)) : new Date(c.anchor.getFullYear(), c.anchor.getMonth(), c.anchor.getDate(), 10);
  }
  const startValue = localValue(start.toISOString());
  const end = p.view ? "" : localValue(new Date(start.getTime() + 3600000).toISOString());
  p.openEditor("meeting", null, { title: "", start: startValue, end, place: "", link: "", notes: "", agentId: "" });
  c.startWas = startValue;
}

function openMeeting(p, m) {
  p.openEditor("meeting", m, { title: m.title, start: localValue(m.start) || m.start, end: localValue(m.end) || m.end, place: m.place, link: m.link, notes: m.notes, agentId: m.agentId });
  p.cal.startWas = p.editor.fields.start;
}

function meetingEditor(p) {
  const t = (r, e) => p.t(r, e);
  const ed = p.editor;
  const f = ed.fields;
  return html`<form class="op-editor" data-editor="meeting">
    <div class="op-sec-head"><h3>${ed.id ? t("Встреча", "Meeting") : t("Новая встреча", "New meeting")}</h3>
      <button type="button" class="op-btn" data-act="editor-cancel">${t("Отмена", "Cancel")}</button></div>
    ${p.view && ed.record?.deliveryError ? html`<div class="op-warn">${t("Агент не получил поручение: ", "The agent did not receive the assignment: ")}${ed.record.deliveryError}</div>` : ""}
    ${ed.error ? html`<div class="op-error" role="alert">${ed.error}</div>` : ""}
    <label>${t("Название", "Title")}<input data-field="title" value="${f.title}"></label>
    <div data-input="date-part">${p.dateField("start", t("Начало", "Start"), f.start, { required: true })}
    ${p.dateField("end", t("Конец (необязательно)", "End (optional)"), f.end)}</div>
    <label>${t("Место (необязательно)", "Place (optional)")}<input data-field="place" value="${f.place}"></label>
    <label>${t("Ссылка (необязательно)", "Link (optional)")}<input data-field="link" value="${f.link}" placeholder="https://"></label>
    <label>${t("Заметки (необязательно)", "Notes (optional)")}<textarea data-field="notes" rows="3">${f.notes}</textarea></label>
    <label>${t("Ответственный", "Responsible")}<select data-field="agentId" data-change="editor-field">${p.agentOptions(f.agentId, t("Без агента", "No agent"))}</select></label>
    <div class="op-row"><button type="button" class="op-primary" data-act="meeting-save" ${ed.busy ? raw("disabled") : ""}>${ed.busy ? t("Сохраняем…", "Saving…") : t("Сохранить", "Save")}</button>
    ${ed.id ? html`<button type="button" class="op-danger" data-act="meeting-cancel" ${ed.busy ? raw("disabled") : ""}>${t("Отменить встречу", "Cancel meeting")}</button>` : ""}</div></form>`;
}

const MEETING_TEXTS = {
  start: ["Укажите верные дату и время начала.", "Enter a valid start date and time."],
  end: ["Конец встречи не может быть раньше начала.", "The meeting end cannot be earlier than its start."],
  place: ["Место длиннее 500 знаков.", "The place is longer than 500 characters."],
  link: ["Ссылка должна начинаться с http:// или https://", "The link must start with http:// or https://"],
  notes: ["Текст длиннее 20 000 знаков.", "The text is longer than 20,000 characters."],
};

async function saveMeeting(p) {
  const ed = p.editor;
  if (!ed || ed.busy) return;
  const t = (r, e) => p.t(r, e);
  const start = savedTime(ed.fields.start, ed.record?.start);
  const end = savedTime(ed.fields.end, ed.record?.end);
  const fields = { ...ed.fields, start: start ?? "x", end: end === null ? "x" : end };
  const problem = api.meetingProblem(fields);
  if (problem) {
    const title = String(fields.title).trim();
    ed.error = problem === "title"
      ? (p.view ? t("Укажите название (до 500 знаков).", "Enter a title (up to 500 characters).")
        : !title ? t("Нужно название.", "A title is required.") : t("Название длиннее 500 знаков. Сократите его.", "The title is longer than 500 characters. Shorten it."))
      : t(...MEETING_TEXTS[problem]);
    return p.render(true);
  }
  await saveEditor(p, p.section, () => (ed.id ? api.editMeeting(p.s.call, ed.id, fields, ed.record) : api.createMeeting(p.s.call, fields)), (r) => {
    const list = p.cal.meetings ?? [];
    p.cal.meetings = list.some((m) => m.id === r.id) ? list.map((m) => (m.id === r.id ? r : m)) : [...list, r];
  }, t("Встреча не найдена. Обновите список.", "The meeting was not found. Refresh the list."), t("Не удалось сохранить встречу. Повторите.", "Could not save the meeting. Try again."));
}

// One formatter per language: a month asks for 42 labels at a time.
const dayLabelFormats = new Map();
function dayLabel(p, d) {
  const loc = locale(p.lang);
  if (!dayLabelFormats.has(loc)) dayLabelFormats.set(loc, new Intl.DateTimeFormat(loc, { weekday: "short", day: "numeric", month: "short" }));
  const base = dayLabelFormats.get(loc).format(d);
  const off = dayOff(d);
  const extra = [dayKey(d) === dayKey(new Date()) ? p.t("сегодня", "today") : "", off.note ? p.t(...off.note) : off.off ? p.t("выходной", "day off") : ""].filter(Boolean);
  return [base, ...extra].join(", ");
}

function blockOf(p, e, past) {
  const t = (r, en) => p.t(r, en);
  const m = e.meeting;
  const mins = e.endMin - e.startMin;
  const title = m.title || t("Без названия", "Untitled");
  const label = [title, timeRange(m, p.lang), m.place || (m.agentId ? p.agentName(m.agentId, m.agentName) : ""), m.deliveryError].filter(Boolean).join(" · ");
  const top = e.startMin, height = Math.max(15, mins);
  const link = validLink(m.link);
  return html`<div class="op-block-m${past ? " past" : ""}${m.deliveryError ? " failed" : ""}${link ? " linked" : ""}${mins < 50 ? " oneline" : ""}"
    style="top:calc(${top} * var(--op-min));height:calc(${height} * var(--op-min));left:${(e.col / e.cols) * 100}%;width:${(e.span / e.cols) * 100}%">
    <button type="button" class="op-block-open" data-act="meeting-open" data-id="${m.id}" title="${label}" aria-label="${label}">
      ${mins < 50 ? html`${hm(e.start, p.lang)} ${title}` : html`<b>${title}</b><span>${timeRange(m, p.lang)}</span>${mins >= 150 && (m.place || m.agentId) ? html`<span>${m.place || p.agentName(m.agentId, m.agentName)}</span>` : ""}`}</button>
    ${link ? html`<button type="button" class="op-block-link" data-act="link" data-url="${m.link}" aria-label="${t(`Открыть ссылку встречи «${title}»`, `Open the link of "${title}"`)}"><span class="icon">link</span></button>` : ""}</div>`;
}

function gridView(p, days) {
  const t = (r, e) => p.t(r, e);
  const now = new Date();
  const ofDays = meetingsOfDays(p.cal.meetings ?? [], days);
  const perDay = days.map((d, i) => ({ d, entries: ofDays[i] }));
  let lo = 7, hi = 22;
  for (const { d, entries } of perDay) {
    for (const e of entries) {
      if (e.allDay) continue;
      lo = Math.min(lo, Math.floor(e.startMin / 60));
      hi = Math.max(hi, Math.ceil(Math.max(e.endMin, e.startMin + 30) / 60));
    }
    if (dayKey(d) === dayKey(now)) {
      lo = Math.min(lo, now.getHours());
      hi = Math.max(hi, now.getHours() + 2);
    }
  }
  lo = Math.max(0, lo);
  hi = Math.min(24, hi);
  const hours = Array.from({ length: hi - lo }, (_, i) => lo + i);
  const hourLabel = (h) => (p.lang === "en" ? `${h % 12 || 12} ${h < 12 ? "AM" : "PM"}` : `${pad(h)}:00`);
  const allDayRow = perDay.some(({ d, entries }) => entries.some((e) => e.allDay) || dayOff(d).note);
  p.cal.grid = { lo, hi };
  return html`<div class="op-grid" style="--op-days:${days.length}">
    ${days.length > 1 ? html`<div class="op-grid-head"><span></span>${days.map((d) => html`<button type="button" class="op-day-head${dayOff(d).off ? " off" : ""}${dayKey(d) === dayKey(now) ? " today" : ""}"
      data-act="cal-day" data-day="${dayKey(d)}" aria-label="${dayLabel(p, d)}${t(". Открыть день", ". Open the day")}">${d.toLocaleDateString(locale(p.lang), { weekday: "short", day: "numeric" })}</button>`)}</div>` : ""}
    ${allDayRow ? html`<div class="op-allday"><span>${t("Весь день", "All day")}</span>${perDay.map(({ d, entries }) => html`<div>
      ${dayOff(d).note ? html`<span class="op-holiday">${p.t(...dayOff(d).note)}</span>` : ""}
      ${entries.filter((e) => e.allDay).map((e) => html`<button type="button" class="op-chip" data-act="meeting-open" data-id="${e.meeting.id}">${e.meeting.title} · ${t("весь день", "all day")}</button>`)}</div>`)}</div>` : ""}
    <div class="op-grid-scroll"><div class="op-grid-body" style="height:calc(${(hi - lo) * 60} * var(--op-min))">
      <div class="op-hours">${hours.map((h) => html`<span style="top:calc(${(h - lo) * 60} * var(--op-min))">${hourLabel(h)}</span>`)}</div>
      ${perDay.map(({ d, entries }) => {
        const timed = layoutColumns(entries.filter((e) => !e.allDay).map((e) => ({ ...e, startMin: e.startMin - lo * 60, endMin: e.endMin - lo * 60 })));
        const isToday = dayKey(d) === dayKey(now);
        const short = d.toLocaleDateString(locale(p.lang), { weekday: "short", day: "numeric", month: "short" });
        return html`<div class="op-day-col${isToday ? " today" : ""}" data-day="${dayKey(d)}">
          ${hours.map((h) => html`<button type="button" class="op-slot" data-act="cal-slot" data-day="${dayKey(d)}" data-hour="${h}" style="top:calc(${(h - lo) * 60} * var(--op-min))"
            aria-label="${t("Новая встреча", "New meeting")}: ${short}, ${hourLabel(h)}"></button>`)}
          ${timed.map((e) => blockOf(p, e, addDays(midnight(d), 0).getTime() + (e.endMin + lo * 60) * 60000 < now.getTime()))}
          ${isToday ? html`<div class="op-now" style="top:calc(${now.getHours() * 60 + now.getMinutes() - lo * 60} * var(--op-min))"></div>` : ""}</div>`;
      })}</div></div></div>`;
}

function monthView(p, from) {
  const t = (r, e) => p.t(r, e);
  const c = p.cal;
  const month = c.anchor.getMonth();
  const heads = p.lang === "en" ? ["Mo", "Tu", "We", "Th", "Fr", "Sa", "Su"] : ["Пн", "Вт", "Ср", "Чт", "Пт", "Сб", "Вс"];
  const cells = Array.from({ length: 42 }, (_, i) => addDays(from, i));
  const ofCells = meetingsOfDays(c.meetings ?? [], cells);
  const today = dayKey(new Date());
  return html`<div class="op-month"><div class="op-month-head">${heads.map((h, i) => html`<span class="${i >= 5 ? "off" : ""}">${h}</span>`)}</div>
    <div class="op-month-grid">${cells.map((d, i) => {
      const entries = ofCells[i];
      const off = dayOff(d);
      return html`<div class="op-cell${d.getMonth() !== month ? " outside" : ""}${off.off ? " off" : ""}${dayKey(d) === today ? " today" : ""}" data-act="cal-day" data-day="${dayKey(d)}">
        <button type="button" class="op-cell-num" data-act="cal-day" data-day="${dayKey(d)}" aria-label="${dayLabel(p, d)}, ${meetingCount(p, entries.length)}${t(". Открыть день", ". Open the day")}">${d.getDate()}</button>
        ${off.note ? html`<span class="op-holiday">${p.t(...off.note)}</span>` : ""}
        ${entries.slice(0, 3).map((e) => html`<button type="button" class="op-cell-m${e.allDay ? " allday" : ""}" data-act="meeting-open" data-id="${e.meeting.id}">${!e.allDay && dayKey(e.start) === dayKey(d) ? `${hm(e.start, p.lang)} ` : ""}${e.meeting.title}</button>`)}
        ${entries.length > 3 ? html`<span class="op-more">${p.t(`ещё ${entries.length - 3}`, `+${entries.length - 3} more`)}</span>` : ""}</div>`;
    })}</div></div>`;
}

function reminders(p) {
  const t = (r, e) => p.t(r, e);
  const now = Date.now();
  const list = (p.tasks ?? []).filter((x) => x.status === "open" && Number.isFinite(Date.parse(x.due)))
    .sort((a, b) => Date.parse(a.due) - Date.parse(b.due) || (a.id < b.id ? -1 : 1)).slice(0, 8);
  return html`<section class="op-block"><h4>${t("Напоминания", "Reminders")}</h4><p class="op-muted">${t("Ближайшие задачи со сроком.", "Upcoming tasks with a due date.")}</p>
    ${list.length ? list.map((x) => html`<button type="button" class="op-card op-reminder" data-act="reminder-open" data-id="${x.id}"><b>${x.title}</b>
      <span class="op-muted">${Date.parse(x.due) < now ? html`<span class="op-warn">${t("Просрочено", "Overdue")}</span> ` : ""}${fmtTime(x.due, p.lang)} · ${x.agentId ? p.agentName(x.agentId, x.agentName) : t("Без агента", "No agent")}</span></button>`)
      : html`<p class="op-muted">${t("Задач со сроком нет.", "No tasks with due dates.")}</p>`}</section>`;
}

function viewMeetings(p) {
  const t = (r, e) => p.t(r, e);
  const head = p.heading(t("Встречи", "Meetings"), html`<button type="button" class="op-btn" data-act="meeting-new">${t("Новая встреча", "New meeting")}</button>`);
  if (p.loading.has(p.section) && !p.cal.meetings) return html`${head}<p class="op-muted">${t("Загружаем встречи…", "Loading meetings…")}</p>`;
  if (p.errors[p.section] && !p.cal.meetings) return html`${head}${p.errorBlock()}`;
  const groups = new Map();
  for (const m of p.cal.meetings ?? []) {
    const s = Date.parse(m.start);
    if (!Number.isFinite(s)) continue;
    const k = dayKey(new Date(s));
    if (!groups.has(k)) groups.set(k, []);
    groups.get(k).push(m);
  }
  const today = dayKey(new Date());
  const keys = [...groups.keys()];
  const order = [...keys.filter((k) => k >= today).sort(), ...keys.filter((k) => k < today).sort().reverse()];
  if (!order.length) return html`${head}<p class="op-muted">${t("Встреч пока нет.", "There are no meetings yet.")}</p>`;
  return html`${head}${order.map((k) => {
    const [y, mo, d] = k.split("-").map(Number);
    const date = longDate(new Date(y, mo - 1, d), p.lang);
    const list = groups.get(k).sort((a, b) => Date.parse(a.start) - Date.parse(b.start));
    return html`<section class="op-block" data-day="${k}"><h4>${k === today ? t("Сегодня · ", "Today · ") : ""}${date}</h4>${list.map((m) => html`<div class="op-card">
      <button type="button" class="op-card-title op-link" data-act="meeting-open" data-id="${m.id}">${m.title}</button>
      <div class="op-muted">${m.agentId ? p.agentName(m.agentId, m.agentName) : t("Без агента", "No agent")} · ${timeRange(m, p.lang)}</div>
      ${m.place ? html`<div class="op-muted">${m.place}</div>` : ""}${m.notes ? html`<div>${m.notes}</div>` : ""}
      ${m.deliveryError ? html`<div class="op-warn">${t("Агент не получил поручение: ", "The agent did not receive the assignment: ")}${m.deliveryError}</div>` : ""}
      ${validLink(m.link) ? html`<button type="button" class="op-link" data-act="link" data-url="${m.link}">${t("Открыть ссылку встречи", "Open meeting link")}</button>` : ""}</div>`)}</section>`;
  })}`;
}

export const calendarSection = {
  reset(p, all) {
    if (p.cal?.timer) clearInterval(p.cal.timer);
    if (all || !p.cal) p.cal = { view: "week", anchor: midnight(new Date()), meetings: null, startWas: "", timer: null, scroll: null };
    else p.cal.timer = null;
  },
  enter(p) {
    p.cal.anchor = midnight(new Date());
    p.cal.scroll = null;
    if (p.mode !== "full") p.cal.view = "day";
  },
  leave(p) {
    clearInterval(p.cal.timer);
    p.cal.timer = null;
  },
  key: (p) => `${p.cal.view}|${dayKey(p.cal.anchor)}`,
  async load(p, { current, fail }) {
    const t = (r, e) => p.t(r, e);
    let from, to;
    if (p.view) {
      from = addDays(midnight(new Date()), -7);
      to = addDays(midnight(new Date()), 366);
    } else {
      const per = period(p.cal.view, p.cal.anchor);
      from = per.from;
      to = addDays(per.from, per.days);
    }
    const jobs = [api.listMeetings(p.s.call, from.toISOString(), to.toISOString()).then((v) => current() && (p.cal.meetings = v),
      (e) => fail(api.failureText(e, t("Не удалось загрузить встречи.", "Could not load meetings."), p.view ? p.retryAdvice : "")))];
    if (!p.tasks && !p.view) jobs.push(loadTasks(p, current).catch((e) => fail(api.failureText(e, t("Не удалось загрузить напоминания из задач.", "Could not load task reminders.")))));
    await Promise.all(jobs);
  },
  view(p) {
    if (p.editor?.kind === "meeting") return meetingEditor(p);
    if (p.editor?.kind === "task") return taskEditor(p);
    if (p.view) return viewMeetings(p);
    const t = (r, e) => p.t(r, e);
    const c = p.cal;
    const narrow = p.mode !== "full";
    const view = narrow ? "day" : c.view;
    const { from, days } = period(view, c.anchor);
    const today = new Date();
    const showsToday = today >= from && today < addDays(from, days);
    const names = { day: [["Предыдущий день", "Previous day"], ["Следующий день", "Next day"]], week: [["Предыдущая неделя", "Previous week"], ["Следующая неделя", "Next week"]],
      month: [["Предыдущий месяц", "Previous month"], ["Следующий месяц", "Next month"]] }[view];
    const viewBtn = (v, label) => html`<button type="button" class="op-chip${view === v ? " active" : ""}" data-act="cal-view" data-view="${v}" aria-pressed="${String(view === v)}"
      ${narrow && v !== "day" ? html`title="${t("Раскроет офис на всё окно", "Opens the office in the full window")}"` : ""}>${label}</button>`;
    const todayTip = showsToday ? `${t("Сегодня: ", "Today: ")}${longDate(today, p.lang)}` : `${t("Вернуться к сегодняшнему дню: ", "Back to today: ")}${longDate(today, p.lang)}`;
    return html`<div class="op-cal-head">
      <button type="button" class="op-btn" data-act="cal-today" title="${todayTip}">${t("Сегодня", "Today")}</button>
      <button type="button" class="op-icon-btn" data-act="cal-step" data-dir="-1" aria-label="${t(...names[0])}" title="${t(...names[0])}"><span class="icon">chevron_left</span></button>
      <button type="button" class="op-icon-btn" data-act="cal-step" data-dir="1" aria-label="${t(...names[1])}" title="${t(...names[1])}"><span class="icon">chevron_right</span></button>
      <h3 class="op-cal-title">${periodTitle(view, from, days, p.lang, narrow)}</h3>
      ${p.loading.has("calendar") ? html`<span class="op-muted">${t("Загружаем…", "Loading…")}</span>` : ""}
      <div class="op-chips" role="group" aria-label="${t("Вид календаря", "Calendar view")}">${viewBtn("day", t("День", "Day"))}${viewBtn("week", t("Неделя", "Week"))}${viewBtn("month", t("Месяц", "Month"))}</div>
      <button type="button" class="op-btn" data-act="meeting-new">${t("Встреча", "Meeting")}</button>
      <button type="button" class="op-icon-btn" data-act="reload" title="${t("Обновить", "Refresh")}" aria-label="${t("Обновить", "Refresh")}"><span class="icon">refresh</span></button></div>
      ${p.errorBlock()}${p.message()}
      ${view === "month" ? monthView(p, from) : gridView(p, Array.from({ length: days }, (_, i) => addDays(from, i)))}
      ${reminders(p)}`;
  },
  mounted(p) {
    const c = p.cal;
    const scroller = p.el.querySelector(".op-grid-scroll");
    if (scroller) {
      if (c.scroll && c.scroll.key === calendarSection.key(p)) scroller.scrollTop = c.scroll.top;
      else {
        const now = new Date();
        const shown = p.el.querySelector(".op-day-col.today");
        const first = (c.meetings ?? []).map((m) => Date.parse(m.start)).filter(Number.isFinite).sort((a, b) => a - b)[0];
        const hour = shown ? now.getHours() - 2 : first ? new Date(first).getHours() - 1 : 8;
        const px = scroller.querySelector(".op-grid-body").offsetHeight / ((c.grid.hi - c.grid.lo) * 60);
        scroller.scrollTop = Math.max(0, (hour - c.grid.lo) * 60 * px);
      }
      scroller.addEventListener("scroll", () => (c.scroll = { key: calendarSection.key(p), top: scroller.scrollTop }));
      if (!c.timer) {
        const day = dayKey(new Date());
        c.timer = setInterval(() => {
          if (!p.el.querySelector(".op-grid") || !p.active) {
            clearInterval(c.timer);
            c.timer = null;
            return;
          }
          const now = new Date();
          const line = p.el.querySelector(".op-now");
          if (dayKey(now) !== day || (line && now.getHours() >= c.grid.hi)) {
            clearInterval(c.timer);
            c.timer = null;
            return p.render();
          }
          if (line) line.style.top = `calc(${now.getHours() * 60 + now.getMinutes() - c.grid.lo * 60} * var(--op-min))`;
        }, 60000);
      }
    } else if (c.timer) {
      clearInterval(c.timer);
      c.timer = null;
    }
  },
  dateChanged(p, name, before, value) {
    if (name !== "start" || p.editor?.kind !== "meeting" || p.view) return;
    const f = p.editor.fields;
    const was = Date.parse(before), now = Date.parse(value), end = Date.parse(f.end);
    if (Number.isFinite(was) && Number.isFinite(now) && Number.isFinite(end) && end >= was) {
      f.end = localValue(new Date(end + (now - was)).toISOString());
      p.showDate("end");
    }
  },
  acts: {
    "cal-view": (p, el) => {
      const c = p.cal;
      c.view = el.dataset.view;
      p.editor = null;
      p.epoch += 1;
      if (p.mode !== "full" && c.view !== "day") {
        p.s.requestMode("full");
        c.view = el.dataset.view;
      }
      p.load("calendar");
    },
    "cal-step": (p, el) => {
      const c = p.cal;
      c.anchor = step(p.mode === "full" ? c.view : "day", c.anchor, Number(el.dataset.dir));
      p.editor = null;
      p.epoch += 1;
      p.load("calendar");
    },
    "cal-today": (p) => {
      p.cal.anchor = midnight(new Date());
      p.epoch += 1;
      p.load("calendar");
    },
    "cal-day": (p, el, event) => {
      if (el.classList.contains("op-cell") && event.target.closest("button") && event.target.closest("button") !== el) return;
      const [y, m, d] = el.dataset.day.split("-").map(Number);
      p.cal.anchor = new Date(y, m - 1, d);
      p.cal.view = "day";
      p.epoch += 1;
      p.load("calendar");
    },
    "cal-slot": (p, el) => {
      const [y, m, d] = el.dataset.day.split("-").map(Number);
      newMeeting(p, new Date(y, m - 1, d, Number(el.dataset.hour)));
    },
    "meeting-new": (p) => newMeeting(p),
    "meeting-open": (p, el) => {
      const m = (p.cal.meetings ?? []).find((x) => x.id === el.dataset.id);
      if (m) openMeeting(p, m);
    },
    "meeting-save": (p) => saveMeeting(p),
    "meeting-cancel": (p) => {
      const ed = p.editor;
      if (!ed?.id) return;
      p.s.confirm(p.t("Отменить встречу?", "Cancel meeting?"), p.t("Встреча будет отменена. Агент получит сообщение об отмене.", "The meeting will be cancelled. The agent will be notified."), async () => {
        ed.busy = true;
        p.render(true);
        p.bump(p.section);
        try {
          await api.cancelMeeting(p.s.call, ed.id);
          p.cal.meetings = (p.cal.meetings ?? []).filter((m) => m.id !== ed.id);
          if (p.editor === ed) p.editor = null;
          p.refreshSummary(false);
        } catch {
          ed.busy = false;
          ed.error = p.t("Не удалось отменить встречу. Повторите.", "Could not cancel the meeting. Try again.");
        }
        p.render(true);
      });
    },
    "reminder-open": (p, el) => {
      const x = (p.tasks ?? []).find((y) => y.id === el.dataset.id);
      if (x) openTask(p, x);
    },
  },
};

