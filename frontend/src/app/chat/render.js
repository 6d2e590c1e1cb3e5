// How a conversation is drawn: day groups, message identities, the light
// markdown and the rows themselves, all as escaped HTML text. Pure functions,
// so the rules can be checked without a window.
import { html, raw } from "../../ui/dom.js";
import { attachmentsHtml } from "./attachment-view.js";
import { approvalText, approvalView } from "./bridge-rules.js";

const pad = (n) => String(n).padStart(2, "0");

// The date part "YYYY-MM-DD" of a stored time stamp, "" when it has none.
export function datePart(ts) {
  const m = /^(\d{4}-\d{2}-\d{2})/.exec(String(ts ?? ""));
  return m ? m[1] : "";
}

// The time part "HH:MM" of a time stamp.
export function timePart(ts) {
  const m = /(\d{1,2}:\d{2})(?::\d{2})?\s*$/.exec(String(ts ?? ""));
  return m ? m[1] : "";
}

export function localDay(d) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// The day separator's label in the window's language.
export function dayLabel(date, now = new Date(), lang = "ru") {
  const en = lang === "en";
  if (!date) return en ? "Earlier" : "Ранее";
  if (date === localDay(now)) return en ? "Today" : "Сегодня";
  const y = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (date === localDay(y)) return en ? "Yesterday" : "Вчера";
  const [yy, mm, dd] = date.split("-").map(Number);
  return new Date(yy, mm - 1, dd).toLocaleDateString(en ? "en-US" : "ru-RU", { day: "numeric", month: "long" });
}

// The identity a row keeps across reloads.
export function messageIds(list) {
  const seen = new Map();
  return list.map((m) => {
    if (m.mid) return `mid:${m.mid}`;
    const bridgeTs = m.serverTs || m.rawTs;
    if (bridgeTs) return `bridge:${JSON.stringify([m.role, bridgeTs])}`;
    const key = JSON.stringify([m.role, m.ts ?? "", m.text ?? ""]);
    const n = seen.get(key) ?? 0;
    seen.set(key, n + 1);
    return `content:${JSON.stringify([m.role, m.ts ?? "", m.text ?? "", n])}`;
  });
}

const NOTICE_MARK = /^(⏳|⚠|⏹|📥)\uFE0F?\s*/u;

export function isNotice(m) {
  if (m.role === "user") return false;
  return m.kind === "notice" || m.kind === "error" || String(m.text ?? "").startsWith("⏳");
}

export function noticeIcon(m) {
  const t = String(m.text ?? "");
  if (t.startsWith("⏹")) return "stop_circle";
  if (t.startsWith("📥")) return "move_to_inbox";
  if (m.kind === "error") return "error";
  return "hourglass_top";
}

export function noticeText(text) {
  const t = String(text ?? "");
  const rest = t.replace(NOTICE_MARK, "");
  return rest ? rest : t;
}

// ---- light markdown ----

const DOMAIN_ENDS = "ru\\.com|com|org|net|ai|io|ru|dev|app|co|me|xyz|info|biz|tv|gg|so|cloud|tech|online|site|pro|art|us|uk|de|fr|es|it|nl|eu|edu|gov|studio|design|media|live|chat|bot|ml|fm";

function link(url, text) {
  return `<a href="#" class="ext-link" data-extlink data-url="${url}">${text}</a>`;
}

// A link found in running text stops before the punctuation that ends the
// sentence around it ("see example.com/docs." links to ".../docs"). The text
// is escaped already, so a closing quote is an entity.
function cutTail(found) {
  const m = /(?:&quot;|&amp;|&lt;|&gt;|[.,!?:;'])+$/.exec(found);
  if (!m || m.index === 0) return [found, ""];
  return [found.slice(0, m.index), m[0]];
}

// One prose line (already escaped) with its inline marks.
function inline(line, keep) {
  const protect = (s) => {
    keep.push(s);
    return `\u0000${keep.length - 1}\u0000`;
  };
  let t = line;
  t = t.replace(/`([^`]+)`/g, (_, c) => protect(`<code>${c}</code>`));
  t = t.replace(/\[([^\]]+)\]\((https?:\/\/[^\s)]+)\)/g, (_, label, url) => protect(link(url, label)));
  t = t.replace(/(^|[\s(])(https?:\/\/[^\s<)]+)/g, (_, pre, found) => {
    const [url, tail] = cutTail(found);
    return pre + protect(link(url, url)) + tail;
  });
  t = t.replace(new RegExp(`(^|[\\s(])((?:[a-z0-9-]+\\.)+(?:${DOMAIN_ENDS})(?:/[^\\s<)]*)?)(?=$|[\\s),.!?;:])`, "gi"),
    (_, pre, found) => {
      const [d, tail] = cutTail(found);
      return pre + protect(link(`https://${d}`, d)) + tail;
    });
  t = t.replace(/~~([^~]+)~~/g, "<s>$1</s>");
  t = t.replace(/\*\*([^*]+)\*\*/g, "<b>$1</b>");
  // Word boundaries in any script: "имя_файла_тут" is one word, not a mark.
  t = t.replace(/(^|[^\p{L}\p{N}_])__([^_]+)__(?=[^\p{L}\p{N}_]|$)/gu, "$1<b>$2</b>");
  t = t.replace(/\*([^*\s][^*]*)\*/g, "<i>$1</i>");
  t = t.replace(/(^|[^\p{L}\p{N}_])_([^_\s][^_]*)_(?=[^\p{L}\p{N}_]|$)/gu, "$1<i>$2</i>");
  return t;
}

function prose(text) {
  const keep = [];
  const lines = text.split("\n");
  const out = [];
  let list = null;
  const closeList = () => {
    if (list) out.push(`</${list}>`);
    list = null;
  };
  for (let i = 0; i < lines.length; i++) {
    const own = lines[i];
    const esc = inline(escape(own), keep);
    let m;
    if (own.includes("|") && i + 1 < lines.length && /^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/.test(lines[i + 1])) {
      closeList();
      const cells = (l) => l.trim().replace(/^\||\|$/g, "").split("|").map((c) => inline(escape(c.trim()), keep));
      let t = `<table class="md-table"><tr>${cells(own).map((c) => `<th>${c}</th>`).join("")}</tr>`;
      i += 2;
      while (i < lines.length && lines[i].includes("|")) {
        t += `<tr>${cells(lines[i]).map((c) => `<td>${c}</td>`).join("")}</tr>`;
        i++;
      }
      i--;
      out.push(`${t}</table>`);
    } else if ((m = /^(#{1,4})\s+(.*)$/.exec(own))) {
      closeList();
      const level = Math.min(m[1].length, 3);
      out.push(`<div class="md-h${level}">${inline(escape(m[2]), keep)}</div>`);
    } else if ((m = /^\s*[-*]\s+(.*)$/.exec(own)) || (m = /^\s*\d+\.\s+(.*)$/.exec(own))) {
      const kind = /^\s*\d+\./.test(own) ? "ol" : "ul";
      if (list !== kind) {
        closeList();
        out.push(`<${kind}>`);
        list = kind;
      }
      out.push(`<li>${inline(escape(m[1]), keep)}</li>`);
    } else if ((m = /^\s*> ?(.*)$/.exec(own))) {
      closeList();
      out.push(`<blockquote>${inline(escape(m[1]), keep)}</blockquote>`);
    } else {
      closeList();
      out.push(`${esc}<br>`);
    }
  }
  closeList();
  let body = out.join("").replace(/<br>$/, "");
  body = body.replace(/\u0000(\d+)\u0000/g, (_, n) => keep[Number(n)]);
  return `<div class="md">${body}</div>`;
}

function escape(s) {
  return String(s).replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]);
}

// The light markdown of a message as markup.
export function renderMarkdown(text) {
  const pieces = String(text ?? "").split("```");
  const out = [];
  pieces.forEach((p, i) => {
    if (i % 2 === 1) {
      let code = p;
      let lang = "code";
      const nl = code.indexOf("\n");
      const first = nl < 0 ? "" : code.slice(0, nl).trim();
      if (nl >= 0 && /^\S+$/.test(first)) {
        lang = first;
        code = code.slice(nl + 1);
      } else if (nl === 0) code = code.slice(1);
      code = code.replace(/\n$/, "");
      out.push(`<div class="code-block"><div class="code-lang">${escape(lang)}</div><pre><code>${escape(code)}</code></pre></div>`);
    } else if (p.trim()) {
      out.push(prose(p.replace(/^\n+|\n+$/g, "")));
    }
  });
  return raw(out.length ? out.join("") : "<p></p>");
}

// ---- rows ----

// The chips under a bubble: the emoji and, above 1, the count; the user's
// own are marked and offer to take the reaction back.
export function chipsHtml(chips, key, t) {
  if (!chips?.length) return html`<div class="msg-reactions hidden" data-rkey="${key}"></div>`;
  const items = chips.map((c) => html`<button type="button" class="react-chip${c.mine ? " mine" : ""}" data-act="chip" data-emoji="${c.emoji}" title="${t(c.mine ? "chat.react.remove" : "chat.react.add")}">${c.emoji}${c.count > 1 ? html`<span class="react-count">${c.count}</span>` : ""}</button>`);
  return html`<div class="msg-reactions" data-rkey="${key}">${items}</div>`;
}

// An approval request: the text under a lock, then its outcome, the
// owner-only line, or the two buttons.
function approvalHtml(m, common, card, t) {
  const v = approvalView(card.state, card.by, card.canConfirm);
  let foot;
  if (v.mode === "outcome") foot = html`<div class="confirm-outcome confirm-${card.state}">${t(v.key)}${v.by ? ` · ${v.by}` : ""}</div>`;
  else if (v.mode === "owner") foot = html`<div class="confirm-outcome muted">${t(v.key)}</div>`;
  else {
    const dis = v.sending ? raw(" disabled") : "";
    foot = html`<div class="confirm-buttons"><button type="button" class="confirm-allow" data-act="allow"${dis}>${t(v.sending ? "confirm.ask.sending" : "confirm.ask.allow")}</button><button type="button" class="confirm-deny" data-act="deny"${dis}>${t("confirm.ask.deny")}</button></div>`;
  }
  return html`<div class="msg-row approval" ${common} data-confirm-id="${m.confirmId}"><div class="approval-card"><div class="approval-text"><span class="icon">lock</span><span>${approvalText(m.text)}</span></div>${foot}</div></div>`;
}

// One message row. `index` is its place in the displayed list, `histIndex`
// its place in the stored history (what deletion names), absent for rows
// added in this window. Optional parts: `stop` (the queue notice's stop
// link), `reactions` {key, chips} and `card` (an approval request's state).
// The agent's picture is drawn by the list's style (one picture for every
// row of the chat); the row carries the initial shown without one.
export function messageRow(m, { index, id, agentName, agentInitial = "", actions, stop = false, reactions = null, card = null, t = (k) => k }) {
  const histAttr = Number.isInteger(m.histIndex) ? raw(` data-hist-idx="${m.histIndex}"`) : "";
  const midAttr = m.mid ? html` data-mid="${m.mid}"` : "";
  const common = html`data-msg-idx="${index}" data-message-id="${id}"${midAttr}${histAttr}`;
  if (card && m.kind === "confirm" && m.confirmId) return approvalHtml(m, common, card, t);
  if (isNotice(m)) {
    const cls = (m.kind === "error" ? " notice-error" : "") + (m.local && m.kind === "error" ? " local-notice" : "");
    const stopLink = stop ? html` <a href="#" class="notice-stop" data-act="stop" title="${actions.stopTitle}">${actions.stopLabel}</a>` : "";
    return html`<div class="msg-row notice${cls}" ${common}><div class="notice-card"><span class="icon">${noticeIcon(m)}</span><span class="notice-text">${noticeText(m.text)}</span>${stopLink}</div></div>`;
  }
  const mine = m.role === "user";
  const time = timePart(m.ts);
  const files = attachmentsHtml(m.attachments, { agent: !mine });
  const del = Number.isInteger(m.histIndex) && actions.canDelete
    ? html`<button type="button" class="msg-act" data-act="delete" title="${actions.deleteTitle}"><span class="icon">delete</span></button>` : "";
  const react = reactions ? html`<button type="button" class="msg-act" data-act="react" title="${actions.reactTitle}"><span class="icon">add_reaction</span></button>` : "";
  const share = !mine && actions.shareTitle ? html`<button type="button" class="msg-act" data-act="share" title="${actions.shareTitle}"><span class="icon">share</span></button>` : "";
  const acts = html`<div class="msg-actions"><button type="button" class="msg-act" data-act="reply" title="${actions.replyTitle}"><span class="icon">reply</span></button>${react}<button type="button" class="msg-act" data-act="copy" title="${actions.copyTitle}"><span class="icon">content_copy</span></button>${share}${del}</div>`;
  const chips = reactions ? chipsHtml(reactions.chips, reactions.key, t) : "";
  if (mine) {
    return html`<div class="msg-row user" ${common}><div class="bubble user-bubble">${renderMarkdown(m.text)}${files}</div>${chips}<div class="msg-meta"><span class="msg-time">${time}</span><span class="msg-status"></span></div>${acts}</div>`;
  }
  return html`<div class="msg-row agent" ${common}><div class="msg-head"><span class="msg-avatar" aria-hidden="true">${agentInitial}</span><span class="msg-author">${agentName}</span> <span class="msg-time">${time}</span></div><div class="bubble agent-bubble">${renderMarkdown(m.text)}${files}</div>${chips}${acts}</div>`;
}

// What a message row's bubble shows, as a key: two rows with the same key
// draw the same bubble, whatever their place, time or identity. Null for
// rows without a bubble (notices, approval cards).
export function bubbleKey(m, card = null) {
  if ((card && m.kind === "confirm" && m.confirmId) || isNotice(m)) return null;
  return JSON.stringify([m.role === "user", String(m.text ?? ""), m.attachments ?? []]);
}

// Rows from `from` to the end of the list, each day introduced by its
// separator, and the "new messages" line before row `lineAt`, one element
// each: {markup, bubble} with the row's bubble key. Rows added in this window
// (time only) join today. `extras(m, i)` gives a row's optional parts (see
// messageRow).
export function rowParts(list, from, opts, now = new Date()) {
  const ids = messageIds(list);
  const parts = [];
  let day = null;
  for (let i = from; i < list.length; i++) {
    const m = list[i];
    const d = m.local ? localDay(now) : datePart(m.ts);
    if (d !== day) {
      parts.push({ markup: html`<div class="day-sep" data-day="${d}"><span>${dayLabel(d, now, opts.lang)}</span></div>`, bubble: null });
      day = d;
    }
    if (i === opts.lineAt) {
      parts.push({ markup: html`<div class="new-line" id="new-messages-line"><span>${opts.lineText ?? ""}</span></div>`, bubble: null });
    }
    const extras = opts.extras?.(m, i) ?? {};
    parts.push({ markup: messageRow(m, { ...opts, ...extras, index: i, id: ids[i] }), bubble: bubbleKey(m, extras.card) });
  }
  return parts;
}

export function rowsHtml(list, from, opts, now = new Date()) {
  return html`${rowParts(list, from, opts, now).map((p) => p.markup)}`;
}

export const FIRST_ROWS = 80;

export function newMid(now = Date.now(), random = Math.random) {
  let s = now.toString(36);
  for (let i = 0; i < 6; i++) s += Math.floor(random() * 36).toString(36);
  return s;
}

export function nowHm(d = new Date()) {
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
}
