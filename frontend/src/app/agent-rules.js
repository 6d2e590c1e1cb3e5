// Rules of the agent screens: the facts of the settings panel, the voices,
// found agents turned into records, the dashboard's counts and the activity
// feed's lines. Pure functions, so they can be checked without a window.
import { currentLang, tr } from "../ui/i18n.js";
import { markdownPlain } from "../ui/plain-text.js";

// The eight agent colours, picked by position.
export const AGENT_COLORS = ["#6d5ef8", "#10b981", "#f59e0b", "#ef4444", "#3b82f6", "#ec4899", "#14b8a6", "#a855f7"];
export const colorAt = (n) => AGENT_COLORS[((Number(n) || 0) % 8 + 8) % 8];

const trimmed = (v) => String(v ?? "").trim();

// A connector in one line, the panel's and the connect dialog's:
// "Local · <configDir>", "SSH · <host>", "HTTP · <url>", or null for a demo
// agent (its own label).
export function connectorSummary(c, lang = currentLang()) {
  if (c?.kind === "local") return tr("connector.local", { dir: c.configDir ?? "" }, undefined, lang);
  if (c?.kind === "ssh") return tr("connector.ssh", { host: c.host ?? "" }, undefined, lang);
  if (c?.kind === "http") return tr("connector.http", { url: c.url ?? "" }, undefined, lang);
  return null;
}

export const connectorFact = (agent, lang = currentLang()) => connectorSummary(agent?.connector, lang);

// The device line: the SSH host (else "remote"), or "this device".
export function deviceFact(agent) {
  const c = agent?.connector ?? {};
  if (c.kind === "ssh") return { host: trimmed(c.host) || null };
  if (c.kind === "http") return { remote: true };
  return { here: true };
}

// An agent's own model API, when it has one: {host, keyFile} for a sound
// setting, {problem} for a broken one, null without one. The host is the
// base URL's without scheme, user and port.
export function apiFact(agent, lang = currentLang()) {
  const say = (key, params) => tr(key, params, undefined, lang);
  const url = trimmed(agent?.apiBaseUrl);
  const key = trimmed(agent?.apiKeyFile);
  if (!url && !key) return null;
  // The missing field is named as agents.json spells it: that is where it is added.
  if (url && !key) return { problem: say("detail.api.no.key", { url }) };
  if (!url && key) return { problem: say("detail.api.no.url") };
  if (!/^https?:\/\//i.test(url)) return { problem: say("detail.api.bad.scheme", { url }) };
  const rest = url.replace(/^https?:\/\//i, "");
  const authority = rest.split(/[/?#]/)[0];
  const hostPort = authority.includes("@") ? authority.slice(authority.lastIndexOf("@") + 1) : authority;
  const host = hostPort.startsWith("[") ? hostPort.slice(0, hostPort.indexOf("]") + 1) : hostPort.split(":")[0];
  if (!host || host === "[]") return { problem: say("detail.api.no.host", { url }) };
  return { host, keyFile: key, baseUrl: url.replace(/\/+$/, "") };
}

const FEMALE = new Set(["irina", "anna", "elena"]);

// A voice as shown: the word between "ru_RU-" and the next "-" (else the
// whole name) with a capital first letter, " · " and the gender word.
export function voiceLabel(name, female = "жен.", male = "муж.") {
  const s = String(name ?? "");
  const m = /ru_RU-([^-]+)/.exec(s);
  const part = m ? m[1] : s;
  const shown = part ? part[0].toUpperCase() + part.slice(1) : part;
  return `${shown} · ${FEMALE.has(part.toLowerCase()) ? female : male}`;
}

// Whether a found agent is already in the list: its name equals an agent's
// id or name.
export function alreadyAdded(found, agents) {
  const name = String(found?.name ?? "");
  return agents.some((a) => a.id === name || a.name === name);
}

// Why a host or user typed for SSH cannot be used: it would read as an
// option of ssh ("-oProxyCommand=…") or as several words. Null when fine.
export function unsafeSshWord(value) {
  const v = String(value ?? "").trim();
  if (!v) return null;
  const parts = v.includes("@") ? [v.slice(0, v.lastIndexOf("@")), v.slice(v.lastIndexOf("@") + 1)] : [v];
  for (const p of parts) if (p.startsWith("-") || /\s/.test(p)) return p;
  return null;
}

// A found agent as an `Agent` record. `style` "dialog": stopped agents are
// offline and the role falls back to "Агент"; "scan": every agent online
// and the role falls back to "Claude-агент" (the onboarding marks stopped
// ones offline but keeps that role).
export function foundToAgent(found, colorIndex, { roleFallback, onlineAlways = false } = {}) {
  const name = String(found?.name ?? "");
  const first = [...name][0];
  return {
    id: name,
    name,
    role: found?.role || roleFallback,
    model: found?.model || "sonnet",
    status: onlineAlways || found?.running ? "online" : "offline",
    avatarInitial: first ? first.toUpperCase() : "?",
    color: colorAt(colorIndex),
    connector: found?.suggestedConnector ?? {},
    unread: 0,
  };
}

// A stored time stamp as a moment: "YYYY-MM-DD HH:MM" (local time, as the
// histories keep it) or ISO 8601 with seconds, fractions and an offset
// written "Z", "+03:00" or "+0300" (as agent status reports it), read alike
// by every web engine; null for anything else.
export function parseStamp(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?\s*(Z|[+-]\d{2}:?\d{2})?$/i.exec(String(text ?? "").trim());
  if (!m) return null;
  const [y, mo, d, h, mi, sec = "0", frac = "0", zone] = m.slice(1);
  const ms = Number(frac.padEnd(3, "0").slice(0, 3));
  if (!zone) return new Date(+y, +mo - 1, +d, +h, +mi, +sec, ms);
  let at = Date.UTC(+y, +mo - 1, +d, +h, +mi, +sec, ms);
  if (zone.toUpperCase() !== "Z") {
    const sign = zone[0] === "-" ? -1 : 1;
    const digits = zone.slice(1).replace(":", "");
    at -= sign * (Number(digits.slice(0, 2)) * 60 + Number(digits.slice(2))) * 60000;
  }
  return new Date(at);
}

// A date text as two-digit day, month, hour and minute in the language's
// format; a text that is not a date stays as it is.
export function shortDateTime(text, lang = "ru") {
  const s = String(text ?? "");
  const d = parseStamp(s) ?? new Date(s);
  if (!s || Number.isNaN(d.getTime())) return s;
  return d.toLocaleString(lang === "en" ? "en-GB" : "ru-RU", { day: "2-digit", month: "2-digit", hour: "2-digit", minute: "2-digit" });
}

// ---- dashboard ----

// The agents the dashboard shows: those not of kind "mock", or all when
// there are only demo agents.
export function dashboardAgents(agents) {
  const real = agents.filter((a) => a?.connector?.kind !== "mock");
  return real.length ? real : agents;
}

const LIVE = new Set(["active", "sleeping", "starting"]);

export function onlineCount(agents, statuses) {
  return agents.filter((a) => {
    const st = statuses[a.id];
    if (st && typeof st === "object" && st.status) return LIVE.has(st.status);
    return a.status === "online";
  }).length;
}

// Whether a card's avatar shows the typing animation.
export function typingOn(agent, status) {
  if (status && typeof status === "object" && status.status) return status.status === "active" || status.status === "starting";
  return agent?.status === "busy";
}

// ---- activity feed ----

// One message's line: its text with white space folded, trimmed and cut to
// 120 characters, or "📎 " and its first file's name.
export function activityText(m) {
  let t = markdownPlain(m?.text).replace(/\s+/g, " ").trim();
  if (!t && Array.isArray(m?.attachments) && m.attachments.length) t = `📎 ${m.attachments[0]?.name ?? ""}`;
  return t.length > 120 ? t.slice(0, 120) : t;
}

// A history's block: its length and its last 8 messages, newest first.
export function activityBlock(history) {
  const list = Array.isArray(history) ? history : [];
  return { count: list.length, recent: list.slice(-8).reverse() };
}
