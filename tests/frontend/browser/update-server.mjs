// The update addresses of a test build, on loopback: an HTTPS server with a
// throwaway CA that answers under both built-in manifest hosts, a throwaway
// minisign key that signs packages the way releases are signed (prehashed
// form, trusted comment with its global signature), and tar.gz packages of
// an install folder made with tar. A test sets what each address answers.
import { execFileSync } from "node:child_process";
import { createHash, generateKeyPairSync, randomBytes, sign } from "node:crypto";
import { createServer } from "node:https";
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

export const HOSTS = ["reserve.novra-raveve.example", "novra-raveve.example"];
export const FIRST = "/dl/novra-agents/latest.json";
export const SECOND = "/dl/latest.json";

function certificates(dir) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "server.ext"),
    `subjectAltName=IP:127.0.0.1,${HOSTS.map((h) => `DNS:${h}`).join(",")}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  const run = (args) => execFileSync("openssl", args, { cwd: dir, stdio: "ignore" });
  run(["req", "-x509", ...ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=novra-test-ca",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"]);
  run(["req", ...ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=novra-test-server"]);
  run(["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "server.pem",
    "-days", "2", "-extfile", "server.ext"]);
  return { ca: join(dir, "ca.pem"), cert: readFileSync(join(dir, "server.pem")), key: readFileSync(join(dir, "server.key")) };
}

export function makeKey() {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const pk = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url");
  const id = randomBytes(8);
  const idText = Buffer.from(id).reverse().toString("hex").toUpperCase();
  const publicFile = `untrusted comment: minisign public key ${idText}\n${Buffer.concat([Buffer.from("Ed"), id, pk]).toString("base64")}\n`;
  return {
    publicBase64: Buffer.from(publicFile).toString("base64"),
    // The signature file for `data`, Base64 as a manifest carries it.
    signature(data) {
      const digest = createHash("blake2b512").update(data).digest();
      const sig = sign(null, digest, privateKey);
      const comment = "timestamp:1760000000\tfile:package.tar.gz\thashed";
      const global = sign(null, Buffer.concat([sig, Buffer.from(comment)]), privateKey);
      const file = "untrusted comment: signature from minisign secret key\n" +
        `${Buffer.concat([Buffer.from("ED"), id, sig]).toString("base64")}\ntrusted comment: ${comment}\n${global.toString("base64")}\n`;
      return Buffer.from(file).toString("base64");
    },
  };
}

// A tar.gz of an install folder of `version` whose program is `program`.
export function makePackage(dir, version, program) {
  const root = join(dir, `pkg-${version}`);
  mkdirSync(join(root, "resources"), { recursive: true });
  writeFileSync(join(root, ".novra-install"), `${version}\n`);
  writeFileSync(join(root, program), `#!/bin/sh\necho ${version}\n`);
  chmodSync(join(root, program), 0o755);
  writeFileSync(join(root, "resources", "release.txt"), `release ${version}\n`);
  const file = join(dir, `novra-${version}.tar.gz`);
  execFileSync("tar", ["-czf", file, "-C", root, "."]);
  return readFileSync(file);
}

// `routes`: path -> {status, body, chunked, pieces, pauseMs}; set by the test.
export async function startUpdateServer(dir) {
  const { ca, cert, key } = certificates(dir);
  const routes = new Map();
  const requests = [];
  const waiting = [];
  const server = createServer({ cert, key }, async (req, res) => {
    const path = new URL(req.url, "https://x").pathname;
    requests.push(path);
    for (const w of waiting.splice(0)) w();
    const r = routes.get(path);
    if (!r) {
      res.writeHead(404, { "Content-Type": "application/json" });
      res.end('{"error":"not found"}');
      return;
    }
    if (r.destroy) {
      req.socket.destroy();
      return;
    }
    const body = Buffer.isBuffer(r.body) ? r.body : Buffer.from(r.body ?? "");
    const headers = { "Content-Type": r.type ?? "application/json" };
    if (!r.chunked) headers["Content-Length"] = String(body.length);
    res.writeHead(r.status ?? 200, headers);
    const pieces = r.pieces ?? 1;
    const size = Math.ceil(body.length / pieces);
    for (let i = 0; i < pieces; i++) {
      res.write(body.subarray(i * size, (i + 1) * size));
      if (i + 1 < pieces && r.pauseMs) await new Promise((ok) => setTimeout(ok, r.pauseMs));
    }
    res.end();
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const port = server.address().port;
  return {
    routes,
    requests,
    ca,
    port,
    env: { NOVRA_TEST_MAP_HOST: HOSTS.map((h) => `${h}:443:127.0.0.1:${port}`).join(","), NOVRA_TEST_EXTRA_CA: ca },
    packageUrl: (name) => `https://${HOSTS[0]}/dl/packages/${name}`,
    // Resolves once `n` requests for `path` have arrived in all.
    async until(path, n) {
      while (requests.filter((p) => p === path).length < n) await new Promise((ok) => waiting.push(ok));
    },
    manifest: (version, url, signature, notes = "Исправления и улучшения") =>
      JSON.stringify({ version, notes, pub_date: "2026-12-01T10:00:00Z",
        platforms: { "linux-x86_64-tar.gz": { url, signature }, "windows-x86_64-nsis": { url: "https://example.invalid/x.exe", signature: "eA==" } } }),
    close: () => new Promise((ok) => { server.closeAllConnections?.(); server.close(ok); }),
  };
}
