// The delivery marks under the user's messages in the open chat: the facts
// gathered from the outbox, the queue and the running turns, the mark chosen
// by mark-rules.js, and a mark once shown kept from going back.
import { html, setHtml } from "../../ui/dom.js";
import { tr } from "../../ui/i18n.js";
import { MARKS, deliveryMark, markMayReplace } from "./mark-rules.js";
import { isNotice } from "./render.js";
import { chat, chatKey, messagesEl } from "./current.js";
import { followers, queueOf, running } from "./turns.js";
import { failStoreKey, inFlight, messageKeys, readKeys, readOutbox, unsureStoreKey } from "./outbox.js";

const shownMarks = new Map(); // message identity -> the mark shown

// A message sent again, or another account: every mark may be drawn afresh.
export function forgetShownMarks() {
  shownMarks.clear();
}

export function drawMarks() {
  const el = messagesEl();
  if (!el) return;
  const key = chatKey(chat.address, chat.topic);
  const outbox = new Map(readOutbox().map((e) => [e.mid, e]));
  const unsure = new Set(readKeys(unsureStoreKey)[key] ?? []);
  const fails = new Set(readKeys(failStoreKey)[key] ?? []);
  const run = running.get(key);
  const inserted = new Set((followers.get(key) ?? []).filter((t) => t.inserted).map((t) => t.mid));
  // A running turn the native side put into a turn this window did not know
  // of (one the pill started) shows as taken in too.
  if (run?.inserted && run.mid) inserted.add(run.mid);
  const queued = new Set(queueOf(key).items.map((e) => e.mid));
  let lastReply = -1;
  chat.list.forEach((m, i) => {
    if (m.role !== "user" && !isNotice(m) && String(m.text ?? "").trim()) lastReply = i;
  });
  let lastUser = -1;
  chat.list.forEach((m, i) => {
    if (m.role === "user" && i > lastReply) lastUser = i;
  });
  for (const row of el.querySelectorAll(".msg-row.user")) {
    const i = Number(row.dataset.msgIdx);
    const m = chat.list[i];
    const slot = row.querySelector(".msg-status");
    if (!m || !slot) continue;
    const keys = messageKeys(m);
    const entry = m.mid ? outbox.get(m.mid) ?? null : null;
    const next = deliveryMark({
      entry,
      inFlight: Boolean(m.mid && inFlight.has(m.mid)),
      fileFailed: keys.some((k) => fails.has(k)),
      repliedAfter: i < lastReply,
      unsure: keys.some((k) => unsure.has(k)),
      running: Boolean(run && m.mid && run.mid === m.mid && !run.text && !run.inserted),
      inserted: Boolean(m.mid && inserted.has(m.mid)),
      queued: Boolean(m.mid && queued.has(m.mid)),
      beforeLastReply: i < lastReply,
      lastAfterReply: i === lastUser,
      ts: m.ts,
      serverTs: m.serverTs,
      rawTs: m.rawTs,
    });
    const id = row.dataset.messageId || `i:${i}`;
    const shown = shownMarks.get(id);
    const mark = markMayReplace(shown, next) ? next : shown;
    shownMarks.set(id, mark);
    const look = MARKS[mark];
    const retry = look.retry ? html` · <a href="#" class="msg-resend" data-act="resend">${tr("msg.resend")}</a>` : "";
    row.dataset.mark = mark;
    setHtml(slot, html`<span class="${look.accent ? "mark-accent" : ""}" title="${tr(look.key)}">${look.icon} ${tr(look.key)}</span>${retry}`);
  }
}
