// Pure rules of the cabinet view, kept apart so they can be tested alone.
import { markdownPlain } from "../ui/plain-text.js";

// A time of the bridge as whole seconds since 1970: numbers above 10^9 are
// seconds already, texts are dates; anything else is no time (null).
export function cabinetSeconds(value) {
  if (typeof value === "number") return Number.isFinite(value) && value > 1e9 ? Math.floor(value) : null;
  if (typeof value === "string" && value.trim()) {
    const ms = Date.parse(value);
    return Number.isNaN(ms) ? null : Math.floor(ms / 1000);
  }
  return null;
}

// The dashboard summary as the view uses it.
export function parseDashboard(answer) {
  const totals = answer?.totals && typeof answer.totals === "object" ? answer.totals : {};
  const agents = (Array.isArray(answer?.agents) ? answer.agents : []).filter((a) => a && typeof a === "object").map((a) => ({
    id: String(a.id ?? ""), name: typeof a.name === "string" ? a.name : "", lastTs: cabinetSeconds(a.lastTs),
    lastPreview: typeof a.lastPreview === "string" ? markdownPlain(a.lastPreview) : "", lastRole: typeof a.lastRole === "string" ? a.lastRole : "",
    messages24h: Number(a.messages24h) || 0, messagesRecent: Number(a.messagesRecent) || 0,
  }));
  return { totals: { agents: totals.agents, active24h: totals.active24h, messages24h: totals.messages24h }, agents };
}

export const positive = (v) => typeof v === "number" && Number.isFinite(v) && v > 0;

// The workspace's web address under `domain`, from the tenant's id or name.
export function workspaceAddress(tenant, domain) {
  const base = String(tenant?.id ?? "").trim().toLowerCase() || String(tenant?.name ?? "").trim().toLowerCase();
  return base ? `${base}.${domain}` : "";
}

// A rental's expiry as day and month name, with the year when it is not
// this year (both taken in UTC).
export function rentalExpiry(text, lang, now = new Date()) {
  const d = new Date(String(text ?? ""));
  if (Number.isNaN(d.getTime())) return "";
  const opts = { day: "numeric", month: "long", timeZone: "UTC" };
  if (d.getUTCFullYear() !== now.getUTCFullYear()) opts.year = "numeric";
  return d.toLocaleDateString(lang === "en" ? "en-GB" : "ru-RU", opts);
}

// A date (year-month-day or a date-time) as day, month name and year; ""
// for an impossible one.
export function longDate(text, lang) {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(String(text ?? ""));
  if (!m) return "";
  const d = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3]));
  if (d.getUTCMonth() !== +m[2] - 1 || d.getUTCDate() !== +m[3]) return "";
  return d.toLocaleDateString(lang === "en" ? "en-GB" : "ru-RU", { day: "numeric", month: "long", year: "numeric", timeZone: "UTC" });
}

// Whether a failed dashboard is mended by signing in rather than by a
// retry: the window has no account, or the bridge's session is gone.
export function wantsSignIn(failure, signedIn) {
  if (!signedIn) return true;
  const text = String(failure?.message ?? failure ?? "").toLowerCase();
  return text.includes("сессия не найдена") || text.includes("выполните вход");
}
