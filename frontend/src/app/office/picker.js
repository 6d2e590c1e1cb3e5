// The day (or day-and-time) picker of the office editors: a read-only combo
// box that opens a month grid in a popup. The web view's own date fields look
// different on every system and cannot be styled or driven by the keyboard
// the same way, so the editors use this one.
//
// The field keeps its full local value "YYYY-MM-DDTHH:MM" (or "") in
// data-value; writing it fires the field's input and change events, so the
// editors read it like any other field.

import { html, raw, setHtml } from "../../ui/dom.js";
import { addDays, dayKey, monday, nextFullHour } from "./dates.js";

const pad = (n) => String(n).padStart(2, "0");
const GENITIVE = ["января", "февраля", "марта", "апреля", "мая", "июня", "июля", "августа", "сентября", "октября", "ноября", "декабря"];
const MONTHS_RU = ["Январь", "Февраль", "Март", "Апрель", "Май", "Июнь", "Июль", "Август", "Сентябрь", "Октябрь", "Ноябрь", "Декабрь"];
const MONTHS_EN = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];
const WEEK_RU = ["Пн", "Вт", "Ср", "Чт", "Пт", "Сб", "Вс"];
const WEEK_EN = ["Mo", "Tu", "We", "Th", "Fr", "Sa", "Su"];

// A local value as a Date, or null.
export function parseLocal(v) {
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2}))?$/.exec(String(v ?? ""));
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4] ?? 0), Number(m[5] ?? 0));
  return d.getMonth() === Number(m[2]) - 1 ? d : null;
}

const localOf = (d) => `${dayKey(d)}T${pad(d.getHours())}:${pad(d.getMinutes())}`;

// The text the field shows for a local value.
export function pickerText(value, { lang = "ru", dayOnly = false } = {}) {
  const d = parseLocal(value);
  if (!d) return "";
  const time = `${pad(d.getHours())}:${pad(d.getMinutes())}`;
  const date = lang === "en" ? `${MONTHS_EN[d.getMonth()]} ${d.getDate()}, ${d.getFullYear()}` : `${d.getDate()} ${GENITIVE[d.getMonth()]} ${d.getFullYear()}`;
  return dayOnly ? date : `${date}, ${time}`;
}

// The value "Done" writes: the day with the chosen time (full mode, rounded
// down to 5 minutes) or, day-only, the time the field had, else the next
// full hour for today and 10:00 for any other day.
export function pickedValue(day, { dayOnly, hours, minutes, previous, now = new Date() }) {
  const d = new Date(day.getFullYear(), day.getMonth(), day.getDate());
  if (!dayOnly) {
    d.setHours(Math.min(23, Math.max(0, hours)), Math.min(55, Math.floor(Math.max(0, minutes) / 5) * 5));
    return localOf(d);
  }
  const had = parseLocal(previous);
  if (had && /T/.test(previous)) d.setHours(had.getHours(), had.getMinutes());
  else d.setHours(dayKey(d) === dayKey(now) ? nextFullHour(now) : 10, 0);
  return localOf(d);
}

// Where the popup goes: below the field (6 px), else above it; at least 8 px
// inside the window; at most the window height less 16 (at least 120) tall.
export function placePopup(field, size, win) {
  const maxHeight = Math.max(120, win.height - 16);
  const h = Math.min(size.height, maxHeight);
  let top = field.bottom + 6;
  if (top + h > win.height - 8 && field.top - 6 - h >= 8) top = field.top - 6 - h;
  top = Math.max(8, Math.min(top, win.height - 8 - h));
  const left = Math.max(8, Math.min(field.left, win.width - 8 - size.width));
  return { top, left, maxHeight };
}

const open = new Set(); // opening one picker closes the others

export class DateTimePicker {
  constructor(field, { t, lang, dayOnly = false }) {
    this.t = t;
    this.lang = lang;
    this.dayOnly = dayOnly;
    this.popup = null;
    this.bind(field);
  }

  // Takes over the field drawn anew after a redraw of the editor.
  bind(field) {
    this.field = field;
    this.optional = field.dataset.optional === "1";
    this.showValue();
    field.addEventListener("click", () => (this.popup ? this.close() : this.open()));
    field.addEventListener("keydown", (e) => {
      if (["Enter", " ", "ArrowDown"].includes(e.key)) {
        e.preventDefault();
        this.open();
      }
    });
    if (this.popup) {
      field.setAttribute("aria-expanded", "true");
      this.place();
    }
  }

  get value() {
    return this.field.dataset.value ?? "";
  }

  showValue() {
    const f = this.field;
    const text = pickerText(this.value, { lang: this.lang, dayOnly: this.dayOnly });
    f.value = text;
    f.placeholder = this.dayOnly ? this.t("Выберите день", "Select a day") : this.t("Выберите дату и время", "Select date and time");
    f.setAttribute("aria-valuetext", text || this.t("Дата и время не выбраны", "No date and time selected"));
  }

  open() {
    if (this.popup) return;
    for (const p of [...open]) p.close();
    const d = parseLocal(this.value);
    const now = new Date();
    const start = d ?? new Date(now.getFullYear(), now.getMonth(), now.getDate(), now.getHours(), Math.floor(now.getMinutes() / 5) * 5);
    this.selected = d ? new Date(d.getFullYear(), d.getMonth(), d.getDate()) : null;
    this.active = new Date(start.getFullYear(), start.getMonth(), start.getDate());
    this.hours = start.getHours();
    this.minutes = Math.min(55, Math.floor(start.getMinutes() / 5) * 5);
    this.popup = document.createElement("div");
    this.popup.className = "op-picker";
    this.popup.setAttribute("role", "dialog");
    this.popup.setAttribute("aria-label", this.t("Выбор даты и времени", "Choose date and time"));
    document.body.append(this.popup);
    this.popup.addEventListener("click", (e) => this.click(e));
    this.popup.addEventListener("change", (e) => this.timeChanged(e));
    this.popup.addEventListener("keydown", (e) => this.key(e));
    this.outside = (e) => {
      if (!this.popup?.contains(e.target) && e.target !== this.field) this.close();
    };
    this.follow = () => this.place();
    document.addEventListener("mousedown", this.outside, true);
    window.addEventListener("resize", this.follow);
    window.addEventListener("scroll", this.follow, true);
    open.add(this);
    this.field.setAttribute("aria-expanded", "true");
    this.draw();
    this.popup.querySelector(".op-pk-day.active")?.focus();
  }

  close() {
    if (!this.popup) return;
    document.removeEventListener("mousedown", this.outside, true);
    window.removeEventListener("resize", this.follow);
    window.removeEventListener("scroll", this.follow, true);
    this.popup.remove();
    this.popup = null;
    open.delete(this);
    this.field.setAttribute("aria-expanded", "false");
  }

  place() {
    if (!this.popup || !this.field.isConnected) return;
    const r = this.field.getBoundingClientRect();
    this.popup.style.maxHeight = "";
    const size = { width: this.popup.offsetWidth, height: this.popup.scrollHeight };
    const at = placePopup(r, size, { width: window.innerWidth, height: window.innerHeight });
    Object.assign(this.popup.style, { top: `${at.top}px`, left: `${at.left}px`, maxHeight: `${at.maxHeight}px` });
  }

  draw() {
    const t = this.t;
    const a = this.active;
    const title = this.lang === "en" ? `${MONTHS_EN[a.getMonth()]} ${a.getFullYear()}` : `${MONTHS_RU[a.getMonth()]} ${a.getFullYear()}`;
    const first = monday(new Date(a.getFullYear(), a.getMonth(), 1));
    const today = dayKey(new Date());
    const days = Array.from({ length: 42 }, (_, i) => addDays(first, i));
    const cls = (d) => ["op-pk-day", d.getMonth() !== a.getMonth() ? "outside" : "", d.getDay() === 0 || d.getDay() === 6 ? "weekend" : "",
      dayKey(d) === today ? "today" : "", this.selected && dayKey(d) === dayKey(this.selected) ? "selected" : "", dayKey(d) === dayKey(a) ? "active" : ""].filter(Boolean).join(" ");
    const option = (n, v) => html`<option value="${n}"${raw(n === v ? " selected" : "")}>${pad(n)}</option>`;
    setHtml(this.popup, html`<div class="op-pk-head">
        <button type="button" class="op-pk-nav" data-pk="prev" aria-label="${t("Предыдущий месяц", "Previous month")}">‹</button>
        <strong class="op-pk-title">${title}</strong>
        <button type="button" class="op-pk-nav" data-pk="next" aria-label="${t("Следующий месяц", "Next month")}">›</button></div>
      <div class="op-pk-week">${(this.lang === "en" ? WEEK_EN : WEEK_RU).map((w) => html`<span>${w}</span>`)}</div>
      <div class="op-pk-grid" role="grid">${days.map((d) => html`<button type="button" class="${cls(d)}" data-pk="day" data-day="${dayKey(d)}"
        tabindex="${dayKey(d) === dayKey(a) ? 0 : -1}" aria-selected="${this.selected && dayKey(d) === dayKey(this.selected) ? "true" : "false"}">${d.getDate()}</button>`)}</div>
      ${this.dayOnly ? "" : html`<div class="op-pk-time"><span>${t("Время", "Time")}</span>
        <select data-pk="hours" aria-label="${t("Часы", "Hours")}">${Array.from({ length: 24 }, (_, h) => option(h, this.hours))}</select>:<select data-pk="minutes" aria-label="${t("Минуты", "Minutes")}">${Array.from({ length: 12 }, (_, i) => option(i * 5, this.minutes))}</select></div>`}
      <div class="op-pk-foot">
        <button type="button" class="op-chip" data-pk="today">${t("Сегодня", "Today")}</button>
        ${this.optional ? html`<button type="button" class="op-chip" data-pk="clear">${t("Очистить", "Clear")}</button>` : ""}
        <button type="button" class="op-btn op-primary" data-pk="done">${t("Готово", "Done")}</button></div>`);
    this.place();
  }

  moveTo(d) {
    this.active = d;
    this.draw();
    this.popup.querySelector(".op-pk-day.active")?.focus();
  }

  click(e) {
    const el = e.target.closest("[data-pk]");
    if (!el) return;
    const a = this.active;
    switch (el.dataset.pk) {
      case "prev": return this.moveTo(new Date(a.getFullYear(), a.getMonth() - 1, Math.min(a.getDate(), 28)));
      case "next": return this.moveTo(new Date(a.getFullYear(), a.getMonth() + 1, Math.min(a.getDate(), 28)));
      case "day": {
        this.selected = parseLocal(el.dataset.day);
        return this.moveTo(this.selected);
      }
      case "today": {
        const now = new Date();
        this.selected = new Date(now.getFullYear(), now.getMonth(), now.getDate());
        return this.moveTo(this.selected);
      }
      case "clear": return this.write("");
      case "done": return this.write(pickedValue(this.selected ?? this.active, { dayOnly: this.dayOnly, hours: this.hours, minutes: this.minutes, previous: this.value }));
    }
  }

  timeChanged(e) {
    if (e.target.dataset.pk === "hours") this.hours = Number(e.target.value);
    if (e.target.dataset.pk === "minutes") this.minutes = Number(e.target.value);
  }

  key(e) {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      this.close();
      this.field.focus();
      return;
    }
    if (!e.target.classList?.contains("op-pk-day")) return;
    const a = this.active;
    const moves = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -7, ArrowDown: 7 };
    if (e.key in moves) {
      e.preventDefault();
      return this.moveTo(addDays(a, moves[e.key]));
    }
    if (e.key === "PageUp" || e.key === "PageDown") {
      e.preventDefault();
      const n = e.key === "PageUp" ? -1 : 1;
      const last = new Date(a.getFullYear(), a.getMonth() + n + 1, 0).getDate();
      return this.moveTo(new Date(a.getFullYear(), a.getMonth() + n, Math.min(a.getDate(), last)));
    }
    if (e.key === "Enter") {
      e.preventDefault();
      this.selected = a;
      this.write(pickedValue(a, { dayOnly: this.dayOnly, hours: this.hours, minutes: this.minutes, previous: this.value }));
    }
  }

  write(value) {
    const f = this.field;
    this.close();
    f.dataset.value = value;
    this.showValue();
    f.dispatchEvent(new Event("input", { bubbles: true }));
    f.dispatchEvent(new Event("change", { bubbles: true }));
    f.focus();
  }
}

// Mounts a picker on every picker field under root after a redraw, reusing
// the picker of the same field; pickers whose field is gone are closed.
export function mountPickers(root, pickers, { t, lang }) {
  const seen = new Set();
  for (const field of root.querySelectorAll("input[data-picker]")) {
    const key = `${field.dataset.dateOf}|${field.dataset.picker}`;
    seen.add(key);
    const had = pickers.get(key);
    if (had) {
      if (had.field !== field) had.bind(field);
    } else pickers.set(key, new DateTimePicker(field, { t, lang, dayOnly: field.dataset.picker === "day" }));
  }
  for (const [key, p] of pickers) {
    if (seen.has(key)) continue;
    p.close();
    pickers.delete(key);
  }
}
