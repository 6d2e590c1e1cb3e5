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
  const conv = { unread: {}, reactions: {}, raw: {}, known: {}, confirms: {}, decideReplies: [], canConfirm,
    seq: {}, deleted: {}, interrupt: { status: 200, body: { interrupted: true } } };
  const seqs = new WeakMap();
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
        if (req.headers.authorization !== "Bearer s-1") return send(401, { error: "no session" });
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
        if (what === "topics" && req.method === "GET") return send(200, []);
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
      // Further routes a test serves itself (the office's): answered when
      // `routes` returns true.
      if (routes && routes({ method: req.method, url, body: parsed, raw: body, authed, send, res })) return;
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
    setAgents: (list) => (agentList = list),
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
