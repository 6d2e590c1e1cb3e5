// Small display helpers shared by the office screens.
import { decimal } from "../../ui/i18n.js";

export const locale = (lang) => (lang === "en" ? "en-US" : "ru-RU");

// One formatter per language: making one per call costs more than the
// whole card it is for.
const formatters = new Map();
export const fmtTime = (s, lang) => {
  const t = Date.parse(s);
  if (!Number.isFinite(t)) return "";
  const loc = locale(lang);
  if (!formatters.has(loc)) formatters.set(loc, new Intl.DateTimeFormat(loc, { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" }));
  return formatters.get(loc).format(new Date(t));
};

const clocks = new Map();
export const hm = (d, lang) => {
  const loc = locale(lang);
  if (!clocks.has(loc)) clocks.set(loc, new Intl.DateTimeFormat(loc, { hour: "2-digit", minute: "2-digit" }));
  return clocks.get(loc).format(d);
};

export function timeRange(m, lang) {
  const s = Date.parse(m.start), e = Date.parse(m.end);
  if (!Number.isFinite(s)) return m.start;
  return Number.isFinite(e) ? `${hm(new Date(s), lang)}–${hm(new Date(e), lang)}` : hm(new Date(s), lang);
}

export function stateName(p, s) {
  const names = { checking: ["Проверяем", "Checking"], connected: p.view ? ["Подключён", "Connected"] : ["Подключено", "Connected"],
    needs_reconnect: ["Нужно переподключить", "Reconnect needed"] };
  return p.t(...(names[s] ?? ["Состояние неизвестно", "Unknown state"]));
}

export const PROVIDER_NAMES = { yandex: ["Яндекс Почта", "Yandex Mail"], mailru: ["Mail.ru", "Mail.ru"], gmail: ["Gmail", "Gmail"],
  icloud: ["iCloud", "iCloud"], other: ["Другой сервер", "Custom server"] };
export const providerName = (p, v) => p.t(...(PROVIDER_NAMES[v] ?? ["Почтовый сервер", "Mail provider"]));

// Mail attachments keep the mail's own way of telling sizes: kilobytes
// whole, megabytes with one decimal (elsewhere the window keeps a decimal
// below 10 of any unit).
export function mailSizeText(n, lang) {
  const en = lang === "en";
  if (n < 1024) return `${n} ${en ? "B" : "Б"}`;
  if (n < 1024 * 1024) return `${Math.round(n / 1024)} ${en ? "KB" : "КБ"}`;
  return `${decimal(n / 1024 / 1024, 1, lang)} ${en ? "MB" : "МБ"}`;
}
