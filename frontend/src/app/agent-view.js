// How agents are named, marked, ordered and grouped in the sidebar. Pure
// functions, so the rules can be checked without a window.
import { markdownPlain } from "../ui/plain-text.js";

export const STATUS_VIEW = {
  active: { icon: "🟢", key: "rstatus.active", dot: "online" },
  sleeping: { icon: "🌙", key: "rstatus.sleeping", dot: "busy" },
  stopped: { icon: "⚪", key: "rstatus.stopped", dot: "offline" },
  starting: { icon: "⏳", key: "rstatus.starting", dot: "busy" },
  error: { icon: "🔴", key: "rstatus.error", dot: "error" },
  "no-connection": { icon: "⚠️", key: "rstatus.noconn", dot: "busy" },
};

// The dot colour and label of an agent: the polled status when there is
// one, else the agent's own status field.
export function statusView(polled, agent) {
  if (polled && typeof polled === "object") {
    const v = STATUS_VIEW[polled.status];
    if (v) return { ...v, dim: polled.status === "stopped" || polled.status === "no-connection" };
    return { icon: "•", key: "rstatus.checking", dot: "offline", dim: false };
  }
  const own = agent?.status;
  if (own === "online") return { icon: "•", key: "status.online", dot: "online", dim: false };
  if (own === "busy") return { icon: "•", key: "status.busy", dot: "busy", dim: false };
  return { icon: "•", key: "status.offline", dot: "offline", dim: own === "offline" };
}

const FAMILIES = ["opus", "sonnet", "haiku", "fable"];
const SMALL_NUMBER = /^\d{1,2}$/;

export function modelDisplay(model) {
  const text = String(model ?? "").trim();
  if (!text) return "—";
  const low = text.toLowerCase();
  for (const fam of FAMILIES) {
    const at = low.indexOf(fam);
    if (at < 0) continue;
    const name = fam[0].toUpperCase() + fam.slice(1);
    const after = low.slice(at + fam.length).split(/[-_]/).filter((p) => p !== "");
    let nums = [];
    for (const p of after) {
      if (!SMALL_NUMBER.test(p)) break;
      nums.push(p);
    }
    if (!nums.length) {
      const before = low.slice(0, at).split(/[-_]/).filter((p) => p !== "");
      for (let i = before.length - 1; i >= 0 && SMALL_NUMBER.test(before[i]); i--) nums.unshift(before[i]);
    }
    return nums.length ? `${name} ${nums.join(".")}` : name;
  }
  let rest = text.replace(/^claude-?/i, "");
  rest = rest.replace(/[-_]/g, " ").trim().replace(/\s+/g, " ");
  if (!rest) return "Claude";
  return rest.split(" ").map((w) => w[0].toUpperCase() + w.slice(1)).join(" ");
}

export function avatarMime(path) {
  const ext = String(path ?? "").split(".").pop().toLowerCase();
  return { jpg: "image/jpeg", jpeg: "image/jpeg", webp: "image/webp", gif: "image/gif", svg: "image/svg+xml", bmp: "image/bmp" }[ext] ?? "image/png";
}

const pad = (n) => String(n).padStart(2, "0");

// The time beside a preview: today "HH:MM", yesterday the word, older "DD.MM".
export function previewTime(tsSeconds, now = new Date(), lang = "ru") {
  const d = new Date(Number(tsSeconds) * 1000);
  if (Number.isNaN(d.getTime())) return "";
  const startToday = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  if (d.getTime() >= startToday) return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
  if (d.getTime() >= startToday - 86400000) return lang === "en" ? "yesterday" : "вчера";
  return `${pad(d.getDate())}.${pad(d.getMonth() + 1)}`;
}

// The one-line preview of a last message (these words are Russian in both languages).
export function previewText(message) {
  if (!message) return "";
  let t = markdownPlain(message.text).replace(/\s+/g, " ").trim();
  if (!t && Array.isArray(message.attachments) && message.attachments.length) t = "файл";
  if (!t) return "";
  return message.role === "user" ? `Вы: ${t}` : t;
}

export function unreadBadge(n) {
  const v = Number(n);
  if (!Number.isFinite(v) || v <= 0) return "";
  return v > 99 ? "99+" : String(Math.floor(v));
}

// Records the last message of an agent: an entry is replaced only by one
// that is not older.
export function recordRecent(recent, agentId, ts, text) {
  const old = recent[agentId];
  if (old && Number(old.ts) > Number(ts)) return recent;
  return { ...recent, [agentId]: { ts: String(ts), text: String(text ?? "").slice(0, 200) } };
}

export const PIN_LIMIT = 20;
export const PIN_ID = /^[A-Za-z0-9][A-Za-z0-9_-]{0,31}$/;

const RECENT_WINDOW_S = 48 * 3600;

// The sidebar's groups for a search text. Each group: {kind, title key or
// folder, rows: [agent], collapsed}. Empty groups are left out.
export function groupAgents({ agents, search = "", prefs = { folders: [], hidden: [] }, pins = [], recent = {},
  nowSeconds = Date.now() / 1000, collapsed = [], hiddenExpanded = false }) {
  const q = search.trim().toLowerCase();
  const matches = (a) => !q || String(a.name ?? "").toLowerCase().includes(q) || String(a.role ?? "").toLowerCase().includes(q);
  const hidden = new Set(prefs.hidden ?? []);
  const inFolder = new Map();
  for (const f of prefs.folders ?? []) for (const id of f.agentIds ?? []) if (!inFolder.has(id)) inFolder.set(id, f.id);
  const zura = (a) => String(a.id).startsWith("zura~");
  const own = agents.filter((a) => !zura(a));
  const byId = new Map(agents.map((a) => [a.id, a]));
  const pinSet = new Set(pins);

  const groups = [];
  const pinned = pins.map((id) => byId.get(id)).filter((a) => a && !zura(a) && !hidden.has(a.id) && matches(a));
  if (pinned.length) groups.push({ kind: "pinned", rows: pinned });

  const mine = own.filter((a) => !hidden.has(a.id) && !inFolder.has(a.id) && !pinSet.has(a.id) && matches(a));
  const fresh = [], rest = [];
  for (const a of mine) {
    const ts = Number(recent[a.id]?.ts);
    if (Number.isFinite(ts) && nowSeconds - ts < RECENT_WINDOW_S) fresh.push(a);
    else rest.push(a);
  }
  fresh.sort((x, y) => Number(recent[y.id].ts) - Number(recent[x.id].ts) || (x.id < y.id ? -1 : x.id > y.id ? 1 : 0));
  if (fresh.length + rest.length) groups.push({ kind: "mine", rows: [...fresh, ...rest] });

  const zuraRows = agents.filter((a) => zura(a) && !hidden.has(a.id) && matches(a));
  if (zuraRows.length) groups.push({ kind: "zura", rows: zuraRows });

  for (const f of prefs.folders ?? []) {
    const all = (f.agentIds ?? []).map((id) => byId.get(id)).filter((a) => a && !hidden.has(a.id));
    const rows = all.filter(matches);
    if (q && !rows.length) continue;
    groups.push({ kind: "folder", folder: f, rows, count: all.length, collapsed: !q && collapsed.includes(f.id) });
  }

  const hiddenRows = agents.filter((a) => hidden.has(a.id) && matches(a));
  if (hiddenRows.length) groups.push({ kind: "hidden", rows: hiddenRows, collapsed: !q && !hiddenExpanded });
  return groups;
}

// Folders and hidden ids as kept: only folders with a text id and name,
// only text ids.
export function cleanPrefs(p) {
  const texts = (xs) => (Array.isArray(xs) ? xs.filter((x) => typeof x === "string") : []);
  const folders = Array.isArray(p?.folders)
    ? p.folders
      .filter((f) => f && typeof f.id === "string" && f.id && typeof f.name === "string" && f.name)
      .map((f) => ({ id: f.id, name: f.name, agentIds: texts(f.agentIds) }))
    : [];
  return { folders, hidden: texts(p?.hidden) };
}

export function newFolderId(random = Math.random) {
  const abc = "abcdefghijklmnopqrstuvwxyz0123456789";
  let s = "f_";
  for (let i = 0; i < 8; i++) s += abc[Math.floor(random() * 36)];
  return s;
}

// An agent is in at most one folder; moving removes it from the others and
// from the hidden list; hiding removes it from every folder.
export function moveToFolder(prefs, agentId, folderId) {
  return {
    folders: prefs.folders.map((f) => ({
      ...f,
      agentIds: f.id === folderId ? [...f.agentIds.filter((x) => x !== agentId), agentId] : f.agentIds.filter((x) => x !== agentId),
    })),
    hidden: prefs.hidden.filter((x) => x !== agentId),
  };
}

export function hideAgent(prefs, agentId) {
  return {
    folders: prefs.folders.map((f) => ({ ...f, agentIds: f.agentIds.filter((x) => x !== agentId) })),
    hidden: [...prefs.hidden.filter((x) => x !== agentId), agentId],
  };
}

// The agent list as cached for the next start: no demo agents, and no
// secrets in the connector.
export function agentsForCache(agents) {
  const secret = /token|secret|password|session/i;
  return agents.filter((a) => a?.connector?.kind !== "mock").map((a) => {
    const c = {};
    for (const [k, v] of Object.entries(a.connector ?? {})) if (!secret.test(k)) c[k] = v;
    const out = {};
    for (const [k, v] of Object.entries(a)) if (k === "connector" || !secret.test(k)) out[k] = v;
    out.connector = c;
    return out;
  });
}
