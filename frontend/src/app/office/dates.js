// Dates of the office screens: local day keys, the editors' local
// "YYYY-MM-DDTHH:MM" values, periods of the calendar, the days off of the
// production calendar and the column layout of overlapping meetings.
import { plural as countWord } from "../../ui/i18n.js";

const pad = (n) => String(n).padStart(2, "0");

export const dayKey = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
export const midnight = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate());
export const addDays = (d, n) => new Date(d.getFullYear(), d.getMonth(), d.getDate() + n, d.getHours(), d.getMinutes());
export const monday = (d) => addDays(midnight(d), -((d.getDay() + 6) % 7));

// A stored time as the editors' local value; "" for none.
export function localValue(stored) {
  const t = Date.parse(stored);
  if (!stored || !Number.isFinite(t)) return "";
  const d = new Date(t);
  return `${dayKey(d)}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// An editor's local value as a UTC timestamp; "" for empty, null when it
// does not convert.
export function utcValue(local) {
  const v = String(local ?? "").trim();
  if (!v) return "";
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2}))?$/.exec(v);
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4] ?? 0), Number(m[5] ?? 0));
  if (d.getMonth() !== Number(m[2]) - 1 || d.getDate() !== Number(m[3])) return null;
  return d.toISOString();
}

export function nextFullHour(now = new Date()) {
  return Math.min(23, now.getHours() + 1);
}

// The period a calendar view shows: {from, days}.
export function period(view, anchor) {
  if (view === "day") return { from: midnight(anchor), days: 1 };
  if (view === "week") return { from: monday(anchor), days: 7 };
  return { from: monday(new Date(anchor.getFullYear(), anchor.getMonth(), 1)), days: 42 };
}

export function step(view, anchor, dir, today = new Date()) {
  if (view === "day") return addDays(anchor, dir);
  if (view === "week") return addDays(anchor, 7 * dir);
  const first = new Date(anchor.getFullYear(), anchor.getMonth() + dir, 1);
  return first.getFullYear() === today.getFullYear() && first.getMonth() === today.getMonth() ? midnight(today) : first;
}

// ---------- days off ----------

const HOLIDAYS = {
  "01-01": ["Новогодние каникулы", "New Year holidays"], "01-02": ["Новогодние каникулы", "New Year holidays"],
  "01-03": ["Новогодние каникулы", "New Year holidays"], "01-04": ["Новогодние каникулы", "New Year holidays"],
  "01-05": ["Новогодние каникулы", "New Year holidays"], "01-06": ["Новогодние каникулы", "New Year holidays"],
  "01-08": ["Новогодние каникулы", "New Year holidays"], "01-07": ["Рождество Христово", "Orthodox Christmas"],
  "02-23": ["День защитника Отечества", "Defender of the Fatherland Day"], "03-08": ["Международный женский день", "International Women's Day"],
  "05-01": ["Праздник Весны и Труда", "Spring and Labour Day"], "05-09": ["День Победы", "Victory Day"],
  "06-12": ["День России", "Russia Day"], "11-04": ["День народного единства", "Unity Day"],
};
const TRANSFERRED = ["Перенесённый выходной", "Transferred day off"];
const WORKING = ["Рабочий день по переносу", "Working day by transfer"];
const EXTRA_OFF = { 2026: ["01-09", "12-31"], 2027: ["02-22", "11-05", "12-31"] };
const EXTRA_WORK = { 2027: ["02-20"] };
const MOVABLE = ["02-23", "03-08", "05-01", "05-09", "06-12", "11-04"];
const years = new Map();

// {off: Map key -> note, work: Map key -> note} of one year, built once.
export function productionYear(year) {
  if (years.has(year)) return years.get(year);
  const off = new Map(), work = new Map();
  const key = (md) => `${year}-${md}`;
  for (const [md, note] of Object.entries(HOLIDAYS)) off.set(key(md), note);
  for (const md of EXTRA_OFF[year] ?? []) off.set(key(md), TRANSFERRED);
  for (const md of EXTRA_WORK[year] ?? []) work.set(key(md), WORKING);
  const weekend = (d) => d.getDay() === 0 || d.getDay() === 6;
  for (const md of MOVABLE) {
    const [m, d] = md.split("-").map(Number);
    const day = new Date(year, m - 1, d);
    if (!weekend(day)) continue;
    for (let next = addDays(day, 1); next.getFullYear() === year; next = addDays(next, 1)) {
      const k = dayKey(next);
      if ((weekend(next) && !work.has(k)) || off.has(k)) continue;
      off.set(k, TRANSFERRED);
      break;
    }
  }
  const built = { off, work };
  years.set(year, built);
  return built;
}

// {off, note: [ru, en] | null} of a day.
export function dayOff(d) {
  const y = productionYear(d.getFullYear());
  const k = dayKey(d);
  if (y.work.has(k)) return { off: false, note: y.work.get(k) };
  if (y.off.has(k)) return { off: true, note: y.off.get(k) };
  return { off: d.getDay() === 0 || d.getDay() === 6, note: null };
}

// ---------- meetings on days ----------

const DAY_MIN = 1440;

// {allDay, start: Date, end: Date} or null when the start does not parse.
export function placement(m) {
  const plain = /^\d{4}-\d{2}-\d{2}$/;
  if (plain.test(m.start)) {
    const [y, mo, d] = m.start.split("-").map(Number);
    const start = new Date(y, mo - 1, d);
    let end = addDays(start, 1);
    if (plain.test(m.end)) {
      const [ey, em, ed] = m.end.split("-").map(Number);
      const e = new Date(ey, em - 1, ed + 1);
      if (e > start) end = e;
    }
    return { allDay: true, start, end };
  }
  const s = Date.parse(m.start);
  if (!Number.isFinite(s)) return null;
  const e0 = Date.parse(m.end);
  const e = Number.isFinite(e0) && e0 > s ? e0 : s + 30 * 60000;
  const start = new Date(s), end = new Date(e);
  const atMidnight = start.getHours() === 0 && start.getMinutes() === 0;
  const nextMid = addDays(midnight(start), 1).getTime();
  const allDay = e - s >= 24 * 3600000 || (atMidnight && e >= nextMid - 60000);
  return { allDay, start, end };
}

// The meetings touching one day: all-day ones and timed ones with minutes.
export function meetingsOfDay(meetings, day) {
  return meetingsOfDays(meetings, [day])[0];
}

// meetingsOfDay for each of `days`, each meeting's start and end read once:
// a month is 42 days, and reading 500 meetings' dates for every one of them
// took most of its drawing.
export function meetingsOfDays(meetings, days) {
  const placed = [];
  for (const m of meetings) {
    const p = placement(m);
    if (p) placed.push({ m, p, s: p.start.getTime(), e: p.end.getTime() });
  }
  return days.map((day) => {
    const from = midnight(day).getTime(), to = addDays(midnight(day), 1).getTime();
    const out = [];
    for (const { m, p, s, e } of placed) {
      if (e <= from || s >= to) continue;
      const startMin = Math.max(0, Math.round((s - from) / 60000));
      const endMin = Math.min(DAY_MIN, Math.round((e - from) / 60000));
      out.push({ meeting: m, allDay: p.allDay, start: p.start, startMin, endMin });
    }
    return out.sort((a, b) => (a.allDay !== b.allDay ? (a.allDay ? -1 : 1) : a.start - b.start || (a.meeting.id < b.meeting.id ? -1 : 1)));
  });
}

// Columns of overlapping timed meetings: each entry gets col, cols and span.
export function layoutColumns(entries) {
  const list = [...entries].sort((a, b) => a.startMin - b.startMin || (b.endMin - b.startMin) - (a.endMin - a.startMin)
    || (a.meeting.id < b.meeting.id ? -1 : a.meeting.id > b.meeting.id ? 1 : 0));
  const occupies = (e) => Math.max(e.endMin, e.startMin + 30);
  let cluster = [], columns = [], clusterEnd = -1;
  const close = () => {
    for (const e of cluster) {
      e.cols = columns.length;
      let span = 1;
      for (let c = e.col + 1; c < columns.length; c++) {
        const blocked = cluster.some((o) => o.col === c && o.startMin < occupies(e) && occupies(o) > e.startMin);
        if (blocked) break;
        span += 1;
      }
      e.span = span;
    }
    cluster = [];
    columns = [];
    clusterEnd = -1;
  };
  for (const e of list) {
    if (cluster.length && e.startMin >= clusterEnd) close();
    let col = columns.findIndex((end) => end <= e.startMin);
    if (col < 0) {
      col = columns.length;
      columns.push(0);
    }
    columns[col] = occupies(e);
    e.col = col;
    cluster.push(e);
    clusterEnd = Math.max(clusterEnd, occupies(e));
  }
  if (cluster.length) close();
  return list;
}

// The Russian word for a count from its forms one, few and many, by the
// window's one plural rule.
export const plural = (n, one, few, many) => countWord(n, [one, few, many], "ru");
