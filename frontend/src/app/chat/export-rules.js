// The page a conversation is exported as: one self-contained HTML file with
// its own style (dark on screen, light when printed), every text escaped,
// links real links that open in a new window. Pure, so it can be checked
// without a window.
import { escapeHtml } from "../../ui/dom.js";
import { renderMarkdown } from "./render.js";

const STYLE = `*{box-sizing:border-box}body{margin:0;background:#0b0e14;color:#e8ebf2;font:15px/1.55 system-ui,-apple-system,"Segoe UI",sans-serif}
.wrap{max-width:820px;margin:0 auto;padding:32px 20px 60px}h1{font-size:22px;margin:0 0 4px}.sub{color:#8b93a3;font-size:13px;margin-bottom:28px}
.msg{margin:14px 0;display:flex;flex-direction:column;align-items:flex-start}.msg.user{align-items:flex-end}
.meta{font-size:12px;color:#8b93a3;margin:0 6px 4px}.bubble{max-width:88%;padding:10px 14px;border-radius:14px;background:#161b24;border:1px solid #232a36;overflow-wrap:anywhere}
.msg.user .bubble{background:#2b3442;border-color:#39455a}.bubble a{color:#8fb8ff}
pre{background:#06080c;border:1px solid #232a36;border-radius:8px;padding:10px;overflow-x:auto;font:13px/1.45 ui-monospace,monospace}
code{font-family:ui-monospace,monospace;font-size:.92em}.code-lang{font-size:11px;color:#8b93a3;margin:6px 0 2px}
ul,ol{margin:4px 0;padding-left:22px}blockquote{margin:4px 0;padding-left:10px;border-left:3px solid #39455a;color:#b7bfcc}
table{border-collapse:collapse}th,td{border:1px solid #39455a;padding:4px 8px}.file{margin-top:6px;font-size:13px;color:#b7bfcc}
@media print{body{background:#fff;color:#111}.bubble{background:#f4f5f7;border-color:#ddd}.msg.user .bubble{background:#e8eefc;border-color:#c9d6f2}
pre{background:#f6f6f6;border-color:#ddd}.sub,.meta,.code-lang{color:#666}.bubble a{color:#1a4fd6}}`;

// The chat's links (data-extlink, handled by the window) as ordinary links.
export function exportLinks(markup) {
  return String(markup).replace(/<a href="#" class="ext-link" data-extlink data-url="([^"]*)">/g,
    (_, url) => `<a href="${url}" target="_blank" rel="noopener noreferrer">`);
}

// messages: [{role, text, ts, attachments}]; t: the text lookup.
export function exportPage({ name, role, messages, lang, date, t }) {
  const blocks = messages.map((m) => {
    const mine = m.role === "user";
    const who = mine ? t("chat.you") : name;
    const files = (m.attachments ?? []).map((a) => `<div class="file">📎 ${escapeHtml(a?.name ?? "")}</div>`).join("");
    return `<div class="msg ${mine ? "user" : "agent"}"><div class="meta">${escapeHtml(who)} · ${escapeHtml(m.ts ?? "")}</div>` +
      `<div class="bubble">${exportLinks(renderMarkdown(m.text ?? ""))}${files}</div></div>`;
  });
  return `<!doctype html>\n<html lang="${lang === "en" ? "en" : "ru"}"><head><meta charset="utf-8">` +
    `<meta name="viewport" content="width=device-width,initial-scale=1"><title>${escapeHtml(t("export.page.title", { name }))}</title>` +
    `<style>${STYLE}</style></head><body><div class="wrap"><h1>${escapeHtml(name)}${role ? ` — ${escapeHtml(role)}` : ""}</h1>` +
    `<div class="sub">${escapeHtml(t("export.page.sub", { date }))}</div>${blocks.join("")}</div></body></html>\n`;
}

// Telegram entries as the chat's messages: "assistant" is the agent, any
// other role the user; the time "HH:MM" of the entry's time, "" when it
// cannot be read.
export function telegramMessages(entries) {
  const pad = (n) => String(n).padStart(2, "0");
  return (Array.isArray(entries) ? entries : []).filter((e) => e && typeof e === "object").map((e) => {
    const d = new Date(typeof e.ts === "number" && e.ts < 1e12 ? e.ts * 1000 : e.ts);
    const ts = e.ts !== undefined && e.ts !== null && !Number.isNaN(d.getTime()) ? `${pad(d.getHours())}:${pad(d.getMinutes())}` : "";
    return { role: e.role === "assistant" ? "agent" : "user", text: String(e.text ?? ""), ts, attachments: [] };
  });
}
