// Desktop notifications of new important mail. Mails present when the
// notifier starts are never announced; at most three single notices in ten
// minutes, the rest told once in a grouped notice. Every mail told in a
// grouped notice becomes seen, so it is never announced again on its own.
import { pick, plural } from "../../ui/i18n.js";
import * as api from "./api.js";

const WINDOW_MS = 10 * 60 * 1000;
const POLL_MS = 60 * 1000;
const MAX_WAITING = 20;

// The memory key of an account, or null for none.
export function memoryKey({ base, tenant, login }, mainBridge, reserveBridge) {
  const t = String(tenant ?? "").trim().toLowerCase();
  const u = String(login ?? "").trim().toLowerCase();
  if (!t && !u) return "novra.office.mailNotify:local";
  let url;
  try {
    url = new URL(String(base ?? ""));
  } catch {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  let origin = url.origin;
  if (origin === new URL(reserveBridge).origin || origin === new URL(mainBridge).origin) origin = new URL(mainBridge).origin;
  const path = url.pathname === "/" ? "" : url.pathname;
  return `novra.office.mailNotify:b:${origin}${path}|t:${t}|u:${u}`;
}

export function loadMemory(text, now) {
  let m;
  try {
    m = JSON.parse(text);
  } catch {
    m = null;
  }
  const o = m && typeof m === "object" && !Array.isArray(m) ? m : {};
  const fresh = (x) => typeof x === "number" && Number.isFinite(x) && x <= now && now - x <= WINDOW_MS;
  return {
    shownAt: (Array.isArray(o.shownAt) ? o.shownAt : []).filter(fresh).slice(-3),
    groupedAt: fresh(o.groupedAt) ? o.groupedAt : null,
    waiting: (Array.isArray(o.waiting) ? o.waiting : []).filter((x) => typeof x === "string" && x && x.length <= 200).slice(0, MAX_WAITING),
  };
}

// The notices are in the window's language at the time.
export function groupedBody(n, atLeast) {
  const en = plural(n, ["important message", "important messages"], "en");
  if (atLeast) return pick(`И ещё не меньше ${n} ${plural(n, ["важного письма", "важных писем", "важных писем"], "ru")}`, `And at least ${n} more ${en}`);
  return pick(`И ещё ${n} ${plural(n, ["важное письмо", "важных письма", "важных писем"], "ru")}`, `And ${n} more ${en}`);
}

export function singleBody(m) {
  const sender = m.fromName.trim() || m.from.trim() || pick("Неизвестный отправитель", "Unknown sender");
  const subject = m.subject.trim() || pick("Без темы", "No subject");
  return `${sender} — ${subject}${m.labelReason ? `. ${m.labelReason}` : ""}`;
}

// `env`: {call, notify(title, body), pushOn(), store: {get, set}, key(),
// log(text), now(), setTimer, clearTimer}.
export class ImportantMailNotifier {
  constructor(env) {
    this.env = env;
    this.running = false;
    this.gen = 0;
    this.timer = null;
  }

  start() {
    if (this.running) return;
    this.running = true;
    this.seen = new Set();
    this.baseline = false;
    this.gen += 1;
    this.inFlight = false;
    this.pending = false;
    this.memKey = this.env.key();
    const now = this.env.now();
    this.mem = this.memKey ? loadMemory(this.env.store.get(this.memKey), now) : { shownAt: [], groupedAt: null, waiting: [] };
    this.timer = this.env.setTimer(() => this.poll(), POLL_MS);
    this.poll();
  }

  stop() {
    this.running = false;
    this.gen += 1;
    this.seen = new Set();
    this.baseline = false;
    this.env.clearTimer(this.timer);
    this.timer = null;
  }

  refresh() {
    if (this.running) this.poll();
  }

  save() {
    if (this.memKey) this.env.store.set(this.memKey, JSON.stringify(this.mem));
  }

  async poll() {
    if (!this.running) return;
    if (this.inFlight) {
      this.pending = true;
      return;
    }
    this.inFlight = true;
    const gen = this.gen;
    try {
      await this.once(gen);
    } catch {}
    if (gen !== this.gen) return;
    this.inFlight = false;
    if (this.pending) {
      this.pending = false;
      this.poll();
    }
  }

  async once(gen) {
    const { call } = this.env;
    const summary = await api.getSummary(call);
    if (gen !== this.gen) return;
    if (!this.env.pushOn()) {
      this.baseline = false;
      if (this.mem.waiting.length) {
        this.mem.waiting = [];
        this.save();
      }
      return;
    }
    if (!this.baseline) {
      const { items } = await api.listMail(call, { label: "important", limit: 20 });
      if (gen !== this.gen) return;
      const ids = new Set(items.map((m) => m.id));
      this.mem.waiting = this.mem.waiting.filter((id) => ids.has(id));
      for (const m of items) if (!this.mem.waiting.includes(m.id)) this.seen.add(m.id);
      this.baseline = true;
      this.save();
      return;
    }
    if (!summary.mail.important) return;
    const page = await api.listMail(call, { label: "important", limit: 20 });
    if (gen !== this.gen) return;
    const listed = page.items;
    const fresh = listed.filter((m) => m.unread && m.label === "important" && !this.seen.has(m.id));
    if (!fresh.length) return;
    const snap = await api.getConnections(call);
    if (gen !== this.gen || !this.env.pushOn()) return;
    const byId = new Map(snap.connections.map((c) => [c.id, c]));
    const kept = fresh.filter((m) => {
      if (m.tiho || m.hidden) return false;
      if (!m.source) return true;
      const c = byId.get(m.source.connectionId);
      return Boolean(c) && c.state === "connected" && c.service === "mail" && c.uvedomleniya !== false;
    });
    const now = this.env.now();
    this.mem.shownAt = this.mem.shownAt.filter((x) => now - x <= WINDOW_MS);
    if (this.mem.groupedAt !== null && now - this.mem.groupedAt > WINDOW_MS) this.mem.groupedAt = null;
    const free = Math.max(0, 3 - this.mem.shownAt.length);
    const single = kept.slice(0, free);
    const candidates = kept.slice(free);
    const candidateIds = new Set(candidates.map((m) => m.id));
    for (const m of listed) if (!candidateIds.has(m.id)) this.seen.add(m.id);
    const groupedRecently = this.mem.groupedAt !== null;
    this.mem.waiting = groupedRecently ? candidates.map((m) => m.id).slice(0, MAX_WAITING) : [];
    this.save();
    for (const m of single) {
      this.mem.shownAt.push(now);
      this.mem.shownAt = this.mem.shownAt.slice(-3);
      this.save();
      this.tell(pick("Важное письмо", "Important message"), singleBody(m));
    }
    if (candidates.length && !groupedRecently) {
      // Told in the group: seen from now on, never announced one by one.
      for (const m of candidates) this.seen.add(m.id);
      this.mem.groupedAt = now;
      this.save();
      const full = Boolean(page.nextBefore) && fresh.length === listed.length;
      this.tell(pick("Важные письма", "Important messages"), groupedBody(candidates.length, full));
    }
  }

  tell(title, body) {
    Promise.resolve().then(() => this.env.notify(title, body)).catch((e) => this.env.log(`уведомление о важном письме не показано: ${typeof e === "string" ? e : e?.message ?? e}`));
  }
}
