// A scripted hire service on 127.0.0.1 over TLS, with a test certificate
// authority of its own: the harness reaches it under the service's built-in
// address through the HTTP client's host mapping (NOVRA_TEST_MAP_HOST) and
// trusts its authority (NOVRA_TEST_EXTRA_CA). It accepts one login and
// password, serves the hired agents and the catalogue of templates, hires,
// answers a hired agent's messages, signs out, deletes the account with the
// right password, and records every request. `script` holds answers a test
// sets for the next requests of a route.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { join } from "node:path";

const HOST = "zura.novra.app";

function certificates(dir) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "server.ext"),
    `subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:${HOST}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  const run = (args) => execFileSync("openssl", args, { cwd: dir, stdio: "ignore", timeout: 30000 });
  run(["req", "-x509", ...ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=novra-test-ca",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"]);
  run(["req", ...ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=novra-test-zura"]);
  run(["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
    "-out", "server.pem", "-days", "2", "-extfile", "server.ext"]);
  return { ca: join(dir, "ca.pem"), key: readFileSync(join(dir, "server.key")), cert: readFileSync(join(dir, "server.pem")) };
}

export async function startFakeZura(dir, { login = "Boss", password = "pa55-секрет", tenant = { id: "zt", name: "Студия" },
  templates = [] } = {}) {
  const certs = certificates(dir);
  const requests = [];
  const hired = [];          // {id, name, role, model}
  const script = {};         // "METHOD /path" -> [{status, body}]
  let tokens = 0;
  const valid = new Set();
  const server = createServer({ key: certs.key, cert: certs.cert }, (req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      const url = new URL(req.url, "https://x");
      const key = `${req.method} ${url.pathname}`;
      let parsed = {};
      try {
        parsed = body ? JSON.parse(body) : {};
      } catch {}
      requests.push({ method: req.method, path: url.pathname, body: parsed, headers: req.headers });
      const send = (status, value) => {
        res.writeHead(status, { "Content-Type": "application/json" });
        res.end(JSON.stringify(value));
      };
      const next = script[key]?.shift();
      if (next) return send(next.status, next.body ?? {});
      const token = String(req.headers.authorization ?? "").replace(/^Bearer /, "");
      const authed = valid.has(token);
      if (key === "POST /auth/login") {
        if (parsed.login !== login || parsed.password !== password) return send(401, { code: "bad_credentials" });
        const t = `z-${++tokens}`;
        valid.add(t);
        return send(200, { sessionToken: t, refreshToken: `r-${t}`, expiresAt: "2099-01-01T00:00:00Z", tenant });
      }
      if (key === "POST /auth/logout") {
        valid.delete(token);
        return send(200, { ok: true });
      }
      if (key === "POST /auth/delete") {
        if (!authed) return send(401, { code: "session_expired" });
        if (parsed.password !== password || parsed.confirm !== "удалить") return send(401, { code: "wrong_password" });
        valid.clear();
        hired.length = 0;
        return send(200, { deleted: true });
      }
      if (key === "GET /api/agent-templates") return send(200, templates);
      if (key === "GET /api/agents") {
        if (!authed) return send(401, { code: "session_expired" });
        return send(200, hired);
      }
      if (key === "POST /api/agents") {
        if (!authed) return send(401, { code: "session_expired" });
        const t = templates.find((x) => (x.key ?? x.id) === parsed.template) ?? {};
        const agent = { id: `a${hired.length + 1}`, name: parsed.name ?? t.name ?? "Агент", role: t.role ?? "", model: "zura" };
        hired.push(agent);
        return send(200, agent);
      }
      if (key === "GET /healthz") return send(200, { ok: true });
      if (req.method === "GET" && /^\/api\/agents\/[^/]+\/history$/.test(url.pathname)) return send(200, []);
      // A hired agent's answer, as an event stream: one piece, then the end.
      const streamRoute = /^\/api\/agents\/([^/]+)\/stream$/.exec(url.pathname);
      if (req.method === "POST" && streamRoute && authed) {
        const agent = hired.find((a) => a.id === decodeURIComponent(streamRoute[1]));
        const reply = `${agent?.name ?? "Агент"}: принято — ${parsed.message ?? ""}`;
        res.writeHead(200, { "Content-Type": "text/event-stream" });
        res.write(`event: delta\ndata: ${JSON.stringify({ text: reply })}\n\n`);
        res.end(`event: done\ndata: ${JSON.stringify({ reply })}\n\n`);
        return;
      }
      const sendRoute = /^\/api\/agents\/([^/]+)\/send$/.exec(url.pathname);
      if (req.method === "POST" && sendRoute && authed) {
        const agent = hired.find((a) => a.id === decodeURIComponent(sendRoute[1]));
        return send(200, { reply: `${agent?.name ?? "Агент"}: принято — ${parsed.message ?? parsed.text ?? ""}` });
      }
      send(404, { code: "not_found" });
    });
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const port = server.address().port;
  return {
    port,
    requests,
    hired,
    script,
    seen: (method, path) => requests.filter((r) => r.method === method && r.path === path),
    // The harness variables that make the service's address reach this server.
    env: { NOVRA_TEST_MAP_HOST: `${HOST}:443:127.0.0.1:${port}`, NOVRA_TEST_EXTRA_CA: certs.ca },
    stop: () => new Promise((ok) => {
      server.closeAllConnections?.();
      server.close(ok);
    }),
  };
}
