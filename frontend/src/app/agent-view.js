// How an agent is shown wherever it appears (the sidebar, the chat, the
// dashboard, the cabinet): its status, its model's name, its picture's type,
// the preview of its last message and its unread badge. Pure functions, so
// the rules can be checked without a window. The sidebar's own rules
// (groups, folders, pins) live in sidebar/rules.js.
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

// What the preview of a last message is made of, as it is kept: its text
// with white space folded, whose message it is, and whether it carries
// attachments alone. Null for a message with nothing to show.
export function previewRecord(message) {
  if (!message) return null;
  const text = markdownPlain(message.text).replace(/\s+/g, " ").trim();
  const filesOnly = !text && Array.isArray(message.attachments) && message.attachments.length > 0;
  if (!text && !filesOnly) return null;
  return { text, role: String(message.role ?? ""), filesOnly };
}

// A kept preview as the language shows it: "файл" for attachments alone,
// "Вы: " in front of the user's own. A preview kept by an earlier version is
// a text with the two Russian words already in it: they are said in English
// in an English window.
export function previewShown(kept, lang = "ru") {
  const en = lang === "en";
  if (kept && typeof kept === "object" && typeof kept.role === "string") {
    const t = kept.filesOnly ? (en ? "file" : "файл") : String(kept.text ?? "");
    if (!t) return "";
    return kept.role === "user" ? `${en ? "You" : "Вы"}: ${t}` : t;
  }
  const t = String((kept && typeof kept === "object" ? kept.text : kept) ?? "");
  if (!en) return t;
  if (t === "файл") return "file";
  return t.startsWith("Вы: ") ? `You: ${t.slice(4)}` : t;
}

// The one-line preview of a last message in the language.
export const previewText = (message, lang = "ru") => previewShown(previewRecord(message), lang);

export function unreadBadge(n) {
  const v = Number(n);
  if (!Number.isFinite(v) || v <= 0) return "";
  return v > 99 ? "99+" : String(Math.floor(v));
}

// Records the last message of an agent: an entry is replaced only by one
// that is not older. Whose message it is and whether it carries files alone
// are kept as the record says, so that the words for them follow the
// window's language (a text of the user's own that begins with "Вы: " stays
// as it was written).
export function recordRecent(recent, agentId, ts, text, { role, filesOnly } = {}) {
  const old = recent[agentId];
  if (old && Number(old.ts) > Number(ts)) return recent;
  const entry = { ts: String(ts), text: String(text ?? "").slice(0, 200) };
  if (typeof role === "string") Object.assign(entry, { role, filesOnly: filesOnly === true });
  return { ...recent, [agentId]: entry };
}
