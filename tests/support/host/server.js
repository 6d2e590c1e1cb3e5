// Stand-in for the hosted bridge server (resources/host/bridge/server.js),
// for tests only. It listens where host mode tells it (BRIDGE_HOST,
// BRIDGE_PORT), answers GET /healthz with {"ok":true,"office":...}, and
// writes what it was started with to server-env.json in its working folder
// (the host folder): {"pid", "argv", "env"}.
// Every other request is appended as a line {"method", "url",
// "authorization", "body"} to requests.jsonl there; POST /local/turn-token
// issues the key "stand-in-turn-key" and DELETE /local/turn-token/self
// revokes it (204), as the hosted bridge does for agents' turn keys; the
// rest is answered 404 {}.
// Side files beside this script steer it:
//   crash-on-start  exit with code 3 right after writing server-env.json
//   ignore-term     ignore SIGTERM (only SIGKILL ends it)
//   office-off      answer "office": false
const fs = require('fs');
const http = require('http');
const path = require('path');

const flag = (name) => fs.existsSync(path.join(__dirname, name));
fs.writeFileSync('server-env.json', JSON.stringify({ pid: process.pid, argv: process.argv, env: process.env }));
if (flag('crash-on-start')) process.exit(3);
if (flag('ignore-term')) process.on('SIGTERM', () => {});
const office = !flag('office-off');

http
  .createServer((req, res) => {
    if (req.url === '/healthz') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ ok: true, office }));
      return;
    }
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      const line = { method: req.method, url: req.url, authorization: req.headers.authorization || '', body };
      fs.appendFileSync('requests.jsonl', JSON.stringify(line) + '\n');
      if (req.method === 'POST' && req.url === '/local/turn-token') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ token: 'stand-in-turn-key' }));
        return;
      }
      if (req.method === 'DELETE' && req.url === '/local/turn-token/self') {
        res.writeHead(204);
        res.end();
        return;
      }
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end('{}');
    });
  })
  .listen(Number(process.env.BRIDGE_PORT), process.env.BRIDGE_HOST, () => {
    console.log('stand-in bridge listening on ' + process.env.BRIDGE_HOST + ':' + process.env.BRIDGE_PORT);
  });
