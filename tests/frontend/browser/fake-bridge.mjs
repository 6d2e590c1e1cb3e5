// A scripted bridge on 127.0.0.1: accepts one login and password, refuses
// others, answers "too many attempts" for one login, serves the agent list
// (which a test may change), the conversation routes (unread counts, read
// marks, topics, reactions, history, approval requests) from a scripted
// `conv` state that a test may change, the history the way the core
// synchronises it (sequence numbers in X-History-* headers, reads "after" a
// number, the deletions log, deleting one message), stopping an agent's
// turn, the live streams of agents and of the workspace as server-sent
// events that a test writes frames into, the window's crash reports, and
// records every request.
import { createServer } from "node:http";

export const BRIDGE_AGENTS = [
  { id: "lawyer", name: "Ольга", role: "Договоры и претензии", model: "claude-sonnet-4-5", status: "online" },
  { id: "sales", name: "Пётр", role: "Входящие заявки", model: "claude-haiku-4-5", status: "busy" },
];

export async function startFakeBridge({ login = "anna", password = "верный пароль", tenant = { id: "t1", name: "Ромашка" },
  agents = BRIDGE_AGENTS, port = 0, canConfirm = true, routes = null } = {}) {
  const requests = [];
  let agentList = agents;
  // Conversation state per agent id: unread counts, reactions by message key,
  // raw history entries, the message keys the bridge knows (others answer
  // 409 to a reaction), approval requests by id, and scripted answers to
  // decisions ({status, body} or a function giving one).
  // The history (`raw`) is a list per agent that a test may push entries
  // into; each entry gets the next sequence number of its agent when the
  // bridge first serves it, and every deletion takes one too, so a read
  // "after" a number answers what came and went since. `interrupt` is the
  // answer to stopping a turn ({status, body}).
  // `topics` per agent: [{id, title, archived}], created, renamed and
  // archived through the topic routes; `telegram` per agent: the answer of
  // its Telegram conversation ({status, body}, 404 without one).
  const conv = { unread: {}, reactions: {}, raw: {}, known: {}, confirms: {}, decideReplies: [], canConfirm,
    seq: {}, deleted: {}, interrupt: { status: 200, body: { interrupted: true } }, topics: {}, telegram: {} };
  const seqs = new WeakMap();
  // The consent the bridge holds: given, unless a test asks for it again.
  const consent = {
    fail: false, blockAgents: false, accepts: [], withdrawals: [],
    status: {
      required: false, current: { terms: "2026-03-01", pdn: "2026-03-01", privacy: "2026-03-01" },
      accepted: { terms: true, pdn: true, marketing: false },
      acceptedAt: { terms: "2026-03-02T10:00:00Z", pdn: "2026-03-02T10:00:00Z", marketing: null },
      documents: [{ kind: "terms", revisedAt: "2026-03-01", lang: "ru", available: ["ru"] },
        { kind: "pdn", revisedAt: "2026-03-01", lang: "ru", available: ["ru", "en"] }],
    },
    docs: {
      terms: { ru: "# Публичная оферта\n\n1. **Предмет.** Сервис предоставляет доступ к агентам." },
      pdn: { ru: "# Согласие\n\nЯ даю согласие.", en: "# Consent\n\nI consent." },
      privacy: { ru: "# Политика\n\nМы бережём данные." },
    },
  };
  // The company's employees and how the bridge answers for them.
  const employees = { mode: "owner", calls: [], list: [] };
  const brand = { stored: { name: "" }, writes: [] };
  const cabinet = { down: false, dashboard: { totals: { agents: 0, active24h: 0, messages24h: 0 }, agents: [] }, activity: { items: [] }, rentals: [] };
  // Pairing codes issued so far and the life of the next ones.
  const pairing = { issued: 0, lifeMs: 600000 };
  // An entry marked `early` counts as held before any read (number 0): a
  // test can put it into the middle of the history without a read "after" a
  // number answering it as new.
  const numbered = (id) => {
    for (const e of conv.raw[id] ?? []) if (!seqs.has(e)) seqs.set(e, e.early ? 0 : (conv.seq[id] = (conv.seq[id] ?? 0) + 1));
    return conv.raw[id] ?? [];
  };
  // Takes the newest entry that `pick` chooses out of the history and logs
  // its deletion; gives the entry, or null.
  const dropEntry = (id, pick) => {
    const list = numbered(id);
    let at = -1;
    for (let i = list.length - 1; i >= 0 && at < 0; i--) if (pick(list[i])) at = i;
    if (at < 0) return null;
    const [gone] = list.splice(at, 1);
    conv.seq[id] += 1;
    (conv.deleted[id] ??= []).push({ role: gone.role, ts: gone.ts, seq: conv.seq[id] });
    return gone;
  };
  const historyAnswer = (id, query, send) => {
    const list = numbered(id);
    const top = String(conv.seq[id] ?? 0);
    if (query.has("after")) {
      const after = Number(query.get("after"));
      const gone = (conv.deleted[id] ?? []).filter((d) => d.seq > after);
      const headers = { "X-History-Seq": top, "X-History-Incremental": "1", "X-History-Deleted-From": "1" };
      if (gone.length) headers["X-History-Deleted"] = String(gone.length);
      return send(200, list.filter((e) => seqs.get(e) > after), headers);
    }
    const total = { "X-History-Total": String(list.length) };
    if (query.has("limit")) return send(200, list.slice(-Number(query.get("limit"))), total);
    return send(200, list, { ...total, "X-History-Seq": top });
  };
  const chips = (agentId, key) => conv.reactions[agentId]?.[key] ?? [];
  // Open event streams: {target: agent id (with "?topic" when given) or "@workspace", res}.
  const streams = new Set();
  const openStream = (req, res, target) => {
    if (req.headers.authorization !== "Bearer s-1") {
      res.writeHead(401, { "Content-Type": "application/json" });
      return res.end("{}");
    }
    res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
    res.write(": hello\n\n");
    const s = { target, res };
    streams.add(s);
    res.on("close", () => streams.delete(s));
  };
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    const live = /^\/api\/agents\/([^/]+)\/live$/.exec(new URL(req.url, "http://x").pathname);
    if (req.method === "GET" && live) {
      const topic = new URL(req.url, "http://x").searchParams.get("topic");
      requests.push({ method: "GET", path: new URL(req.url, "http://x").pathname, query: new URL(req.url, "http://x").search, body: "" });
      return openStream(req, res, decodeURIComponent(live[1]) + (topic ? `?${topic}` : ""));
    }
    if (req.method === "GET" && req.url === "/api/live") {
      requests.push({ method: "GET", path: "/api/live", query: "", body: "" });
      return openStream(req, res, "@workspace");
    }
    req.on("end", () => {
      const url = new URL(req.url, "http://x");
      requests.push({ method: req.method, path: url.pathname, query: url.search, body });
      const send = (status, value, headers = {}) => {
        res.writeHead(status, { "Content-Type": "application/json", ...headers });
        res.end(JSON.stringify(value));
      };
      if (req.method === "POST" && url.pathname === "/auth/login") {
        let b = {};
        try {
          b = JSON.parse(body);
        } catch {}
        if (b.login === "many") return send(429, { error: "too many" }, { "Retry-After": "90" });
        if (b.login === login && b.password === password)
          return send(200, { sessionToken: "s-1", refreshToken: "r-1", expiresAt: "2099-01-01T00:00:00Z", tenant });
        return send(401, { error: "bad credentials" });
      }
      if (req.method === "GET" && url.pathname === "/api/agents") {
        const auth = String(req.headers.authorization ?? "");
        if (auth !== "Bearer s-1" && !auth.startsWith("Bearer link-")) return send(401, { error: "no session" });
        if (consent.blockAgents) return send(451, { error: "CONSENT_REQUIRED" });
        return send(200, agentList);
      }
      if (req.method === "POST" && url.pathname === "/auth/logout") return send(200, { ok: true });
      // The window's crash reports: the session token is the address.
      if (req.method === "POST" && url.pathname === "/app/s-1/reports") return send(200, { ok: true });
      const authed = req.headers.authorization === "Bearer s-1";
      let parsed = {};
      try {
        parsed = body ? JSON.parse(body) : {};
      } catch {}
      // Routes a test serves itself (the office's) come first: answered when
      // `routes` returns true.
      if (routes && routes({ method: req.method, url, body: parsed, raw: body, authed, send, res })) return;
      if (authed && req.method === "GET" && url.pathname === "/api/unread") {
        return send(200, { me: login, agents: Object.entries(conv.unread).map(([agentId, n]) => ({ agentId, unread: n, unreadTotal: n, topics: [] })) });
      }
      if (authed && req.method === "POST" && url.pathname === "/api/read-all") return send(200, { ok: true });
      const historyRoute = /^\/api\/agents\/([^/]+)\/history\/(deleted|message)$/.exec(url.pathname);
      if (authed && historyRoute) {
        const id = decodeURIComponent(historyRoute[1]);
        if (historyRoute[2] === "deleted" && req.method === "GET") {
          const after = Number(url.searchParams.get("after") ?? 0);
          return send(200, { deleted: (conv.deleted[id] ?? []).filter((d) => d.seq > after).map(({ role, ts }) => ({ role, ts })) });
        }
        if (historyRoute[2] === "message" && req.method === "DELETE") {
          const gone = dropEntry(id, (e) => e.role === parsed.role && (parsed.ts ? e.ts === parsed.ts : e.text === parsed.text));
          return gone ? send(200, { ok: true }) : send(404, { error: "no such message" });
        }
      }
      const agentRoute = /^\/api\/agents\/([^/]+)\/(read|topics|reactions|history|interrupt)$/.exec(url.pathname);
      if (authed && agentRoute) {
        const id = decodeURIComponent(agentRoute[1]);
        const what = agentRoute[2];
        if (what === "read" && req.method === "POST") {
          conv.unread[id] = 0;
          return send(200, { unread: 0 });
        }
        if (what === "topics" && req.method === "GET") return send(200, { topics: conv.topics[id] ?? [] });
        if (what === "topics" && req.method === "POST") {
          const topic = { id: `t${(conv.topics[id] ?? []).length + 1}`, title: String(parsed.title ?? "") };
          (conv.topics[id] ??= []).push(topic);
          return send(200, topic);
        }
        if (what === "history" && req.method === "GET") return historyAnswer(id, url.searchParams, send);
        if (what === "interrupt" && req.method === "POST") return send(conv.interrupt.status, conv.interrupt.body ?? {});
        if (what === "reactions" && req.method === "GET") return send(200, { reactions: conv.reactions[id] ?? {}, me: login });
        if (what === "reactions" && (req.method === "POST" || req.method === "DELETE")) {
          const key = String(parsed.id ?? "");
          if (!(conv.known[id] ?? []).includes(key)) return send(409, { error: "unknown message" });
          const list = chips(id, key).map((c) => ({ ...c }));
          const at = list.findIndex((c) => c.emoji === parsed.emoji);
          if (req.method === "POST") {
            if (at < 0) list.push({ emoji: parsed.emoji, count: 1, by: [login], mine: true });
            else if (!list[at].mine) list[at] = { ...list[at], count: list[at].count + 1, by: [...list[at].by, login], mine: true };
          } else if (at >= 0 && list[at].mine) {
            list[at] = { ...list[at], count: list[at].count - 1, by: list[at].by.filter((b) => b !== login), mine: false };
            if (list[at].count <= 0) list.splice(at, 1);
          }
          conv.reactions[id] = { ...(conv.reactions[id] ?? {}), [key]: list };
          return send(200, { reactions: list });
        }
      }
      const topicRoute = /^\/api\/agents\/([^/]+)\/topics\/([^/]+)$/.exec(url.pathname);
      if (authed && topicRoute) {
        const topic = (conv.topics[decodeURIComponent(topicRoute[1])] ?? []).find((t) => t.id === decodeURIComponent(topicRoute[2]));
        if (!topic) return send(404, { error: "no such topic" });
        if (req.method === "PATCH") topic.title = String(parsed.title ?? "");
        else if (req.method === "DELETE") topic.archived = true;
        return send(200, topic);
      }
      const telegramRoute = /^\/api\/agents\/([^/]+)\/telegram$/.exec(url.pathname);
      if (authed && telegramRoute && req.method === "GET") {
        const answer = conv.telegram[decodeURIComponent(telegramRoute[1])];
        return answer ? send(answer.status ?? 200, answer.body) : send(404, {});
      }
      const confirmRoute = /^\/api\/confirmations\/([^/]+)(\/decide)?$/.exec(url.pathname);
      if (authed && confirmRoute) {
        const id = decodeURIComponent(confirmRoute[1]);
        const c = conv.confirms[id];
        if (!c) return send(404, { error: "no such request" });
        if (!confirmRoute[2] && req.method === "GET") return send(200, c);
        if (confirmRoute[2] && req.method === "POST") {
          const next = conv.decideReplies.shift();
          return Promise.resolve(typeof next === "function" ? next(parsed) : next).then((r) => {
            if (r) return send(r.status, r.body ?? {});
            conv.confirms[id] = { state: parsed.allow ? "allowed" : "denied", decidedBy: login };
            return send(200, conv.confirms[id]);
          });
        }
      }
      // Consent: the status (a test sets `consent.status`, or `consent.fail`
      // for a 500), acceptances and withdrawals applied to it, and the
      // documents in the languages `consent.docs` holds (Russian otherwise).
      const linkSession = String(req.headers.authorization ?? "").startsWith("Bearer link-");
      if ((authed || linkSession) && url.pathname === "/api/consent" && req.method === "GET") {
        if (consent.fail) return send(500, { error: "consent store down" });
        return send(200, consent.status);
      }
      if (authed && url.pathname === "/api/consent" && req.method === "POST") {
        consent.accepts.push(parsed);
        const now = new Date().toISOString();
        for (const k of ["terms", "pdn", "marketing"]) {
          consent.status.accepted[k] = Boolean(parsed.accepted?.[k]);
          consent.status.acceptedAt[k] = parsed.accepted?.[k] ? now : null;
        }
        consent.status.required = false;
        return send(200, { ok: true });
      }
      if (authed && url.pathname === "/api/consent/withdraw" && req.method === "POST") {
        consent.withdrawals.push(parsed.type);
        consent.status.accepted[parsed.type] = false;
        consent.status.acceptedAt[parsed.type] = null;
        if (parsed.type !== "marketing") consent.status.required = true;
        return send(200, { ok: true });
      }
      const docRoute = /^\/api\/consent\/documents\/([a-z]+)$/.exec(url.pathname);
      if (authed && docRoute && req.method === "GET") {
        const texts = consent.docs[docRoute[1]] ?? {};
        const lang = texts[url.searchParams.get("lang")] ? url.searchParams.get("lang") : "ru";
        return send(200, { text: texts[lang] ?? "", lang, available: Object.keys(texts) });
      }
      // Employees: `employees.mode` "owner" answers, "denied" 403, "error"
      // 500, "hang" drops the connection without an answer.
      const empRoute = /^\/api\/employees(?:\/([^/]+)(?:\/(agents|password|disabled))?)?$/.exec(url.pathname);
      if (authed && empRoute) {
        const mode = employees.mode;
        if (mode === "hang") return req.socket.destroy();
        if (mode === "denied") return send(403, { error: "owner only" });
        if (mode === "error") return send(500, { error: "Хранилище сотрудников недоступно" });
        employees.calls.push({ method: req.method, login: empRoute[1] ? decodeURIComponent(empRoute[1]) : null, what: empRoute[2] ?? null, body: parsed });
        const list = employees.list;
        if (!empRoute[1] && req.method === "GET") return send(200, { employees: list });
        if (!empRoute[1] && req.method === "POST") {
          if (list.some((e) => e.login === parsed.login)) return send(409, { error: "Логин уже занят" });
          list.push({ login: parsed.login, disabled: false, agents: parsed.agents, allAgents: parsed.allAgents, createdAt: new Date().toISOString() });
          return send(201, { ok: true });
        }
        const e = list.find((x) => x.login === decodeURIComponent(empRoute[1] ?? ""));
        if (!e) return send(404, { error: "Нет такого сотрудника" });
        if (req.method === "DELETE" && !empRoute[2]) {
          list.splice(list.indexOf(e), 1);
          return send(200, { ok: true });
        }
        if (req.method === "PUT" && empRoute[2] === "agents") Object.assign(e, { agents: parsed.agents, allAgents: parsed.allAgents });
        else if (req.method === "PUT" && empRoute[2] === "disabled") e.disabled = parsed.disabled === true;
        else if (req.method === "PUT" && empRoute[2] === "password") e.passwordSet = parsed.password;
        else return send(405, { error: "method" });
        return send(200, { ok: true });
      }
      // The company brand: kept as the bridge keeps it, every write recorded.
      if (authed && url.pathname === "/api/brand") {
        if (req.method === "GET") return send(200, brand.stored);
        brand.writes.push({ method: req.method, body: parsed });
        if (employees.mode === "denied") return send(403, { error: "Менять знак может только владелец" });
        if (req.method === "DELETE") {
          brand.stored = { name: "" };
          return send(200, { ok: true });
        }
        brand.stored = { name: parsed.name ?? "", ...(parsed.contentBase64 ? { logoBase64: parsed.contentBase64, logoMime: "image/png" } : {}) };
        return send(200, { ok: true });
      }
      // The cabinet's figures: the dashboard, the activity feed and the
      // rentals, as a test sets them in `cabinet` (`down` answers 503).
      if (authed && req.method === "GET" && ["/api/dashboard", "/api/activity", "/api/rentals"].includes(url.pathname)) {
        if (cabinet.down) return send(503, { error: "Сводка недоступна" });
        if (url.pathname === "/api/dashboard") return send(200, cabinet.dashboard);
        if (url.pathname === "/api/activity") return send(200, cabinet.activity);
        return send(200, { rentals: cabinet.rentals });
      }
      // Phone pairing: a short code for a window signed in with a password,
      // the connection code when the window asks one (its request names the
      // bridge). `pairing` scripts the next answers; a session token
      // starting with "link-" stands for a window signed in with a link,
      // which the bridge gives no pairing code.
      if (req.method === "POST" && url.pathname === "/api/pairing") {
        const token = String(req.headers.authorization ?? "").replace(/^Bearer /, "");
        if (token !== "s-1" && !token.startsWith("link-")) return send(401, { error: "no session" });
        const n = (pairing.issued += 1);
        if ("name" in parsed) {
          return send(200, { link: `novra://connect?bridge=${encodeURIComponent(parsed.url ?? "")}&c=${n}`, code: `C${n}`,
            expiresAt: new Date(Date.now() + 15 * 60000).toISOString() });
        }
        if (token.startsWith("link-")) return send(409, { error: "pairing codes need a password sign-in" });
        const life = pairing.lifeMs ?? 600000;
        return send(200, { code: `K7Q${n}M9`, link: `novra://pair?code=K7Q${n}M9`,
          expiresAt: new Date(Date.now() + life).toISOString() });
      }
      if (req.method === "GET" && url.pathname === "/auth/me") return send(200, { login, tenant, canConfirm: conv.canConfirm });
      if (req.method === "GET" && (url.pathname === "/healthz" || url.pathname === "/")) {
        res.writeHead(200, { "Content-Type": "text/plain" });
        return res.end("novra-bridge");
      }
      send(404, { error: "not found" });
    });
  });
  await new Promise((ok) => server.listen(port, "127.0.0.1", ok));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    requests,
    seen: (method, path) => requests.filter((r) => r.method === method && r.path === path),
    // session.json of a window signed in here with the password (`extra`
    // changes or adds fields).
    session: (extra = {}) => ({
      bridgeUrl: `http://127.0.0.1:${server.address().port}`, login, sessionToken: "s-1", refreshToken: "r-1",
      expiresAt: "2099-01-01T00:00:00Z", tenant, ...extra,
    }),
    setAgents: (list) => (agentList = list),
    agentList: () => agentList,
    pairing,
    consent,
    employees,
    brand,
    cabinet,
    conv,
    // Deletes on the bridge, as another device would, the newest history
    // entry that `pick` chooses; gives the entry (for the "deleted" frame).
    deleteEntry: (agentId, pick) => dropEntry(agentId, pick),
    // How many streams are open for a target.
    listeners: (target) => [...streams].filter((s) => s.target === target).length,
    // Writes one event block into every open stream of the target.
    push(target, event, data) {
      const block = `event: ${event}\ndata: ${JSON.stringify(data ?? {})}\n\n`;
      for (const s of streams) if (s.target === target) s.res.write(block);
    },
    stop: () => new Promise((ok) => {
      server.closeAllConnections?.();
      server.close(ok);
    }),
  };
}
