// A scripted bridge on 127.0.0.1 for the sign-in tests: accepts one login
// and password, refuses others, answers "too many attempts" for one login,
// and records every request.
import { createServer } from "node:http";

export const BRIDGE_AGENTS = [
  { id: "lawyer", name: "Ольга", role: "Договоры и претензии", model: "claude-sonnet-4-5", status: "online" },
  { id: "sales", name: "Пётр", role: "Входящие заявки", model: "claude-haiku-4-5", status: "busy" },
];

export async function startFakeBridge({ login = "anna", password = "верный пароль", tenant = { id: "t1", name: "Ромашка" },
  agents = BRIDGE_AGENTS, port = 0 } = {}) {
  const requests = [];
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      const url = new URL(req.url, "http://x");
      requests.push({ method: req.method, path: url.pathname, body });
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
        return send(200, agents);
      }
      if (req.method === "POST" && url.pathname === "/auth/logout") return send(200, { ok: true });
      if (req.method === "GET" && url.pathname === "/auth/me") return send(200, { login, tenant });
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
    stop: () => new Promise((ok) => {
      server.closeAllConnections?.();
      server.close(ok);
    }),
  };
}
