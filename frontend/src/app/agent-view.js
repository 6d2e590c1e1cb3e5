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

// The one-line preview of a last message as it is kept ("файл" for
// attachments alone, "Вы: " in front of the user's own).
export function previewText(message) {
  if (!message) return "";
  let t = markdownPlain(message.text).replace(/\s+/g, " ").trim();
  if (!t && Array.isArray(message.attachments) && message.attachments.length) t = "файл";
  if (!t) return "";
  return message.role === "user" ? `Вы: ${t}` : t;
}

// A kept preview as the language shows it: the two words the preview is
// kept with are said in English in an English window.
export function previewShown(text, lang = "ru") {
  const t = String(text ?? "");
  if (lang !== "en") return t;
  if (t === "файл") return "file";
  return t.startsWith("Вы: ") ? `You: ${t.slice(4)}` : t;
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
