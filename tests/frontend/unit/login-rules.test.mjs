import "./setup.mjs";
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  bridgeAddressProblem, formatWait, linkError, officeAskDelay, officeNote, ownOffice, rateLimitSeconds,
} from "../../../frontend/src/app/login-rules.js";

test("a password goes only to https or to this computer", () => {
  const cases = [
    ["", ""], ["   ", ""],
    ["https://bridge.example.ru", ""], ["HTTPS://Bridge.Example.ru:8443/base", ""],
    ["http://127.0.0.1:8080", ""], ["http://localhost:3000", ""], ["http://[::1]:9000", ""], ["http://127.9.8.7", ""],
    ["http://bridge.example.ru", "insecure"], ["http://192.168.1.5:8080", "insecure"],
    ["http://127.0.0.1.evil.example", "insecure"], ["http://localhost.evil.example", "insecure"],
    ["ftp://bridge.example.ru", "insecure"], ["ws://127.0.0.1", "insecure"],
    ["bridge.example.ru", "invalid"], ["https://user:pw@bridge.example.ru", "invalid"],
  ];
  for (const [url, problem] of cases) assert.equal(bridgeAddressProblem(url), problem, url);
});

test("rate limit wait and its display", () => {
  assert.equal(rateLimitSeconds("RATE_LIMITED:90"), 90);
  assert.equal(rateLimitSeconds("RATE_LIMITED:0"), 1);
  assert.equal(rateLimitSeconds("RATE_LIMITED:"), 1);
  assert.equal(rateLimitSeconds("RATE_LIMITED:12.9"), 12);
  assert.equal(rateLimitSeconds("Неверный логин или пароль"), null);
  assert.deepEqual([90, 5, 0, 600, 61].map(formatWait), ["1:30", "0:05", "0:00", "10:00", "1:01"]);
});

test("link sign-in error codes", () => {
  assert.deepEqual(linkError("LINK:need"), { key: "login.link.err.need", params: {} });
  assert.deepEqual(linkError("LINK:refused"), { key: "login.link.err.refused", params: {} });
  assert.deepEqual(linkError("LINK:server:503"), { key: "login.link.err.server", params: { code: "503" } });
  assert.deepEqual(linkError("LINK:server"), { key: "login.link.err.server", params: { code: "?" } });
  assert.equal(linkError("something else"), null);
});

test("office note and ask schedule", () => {
  assert.equal(officeNote({ answered: false }).key, "login.offline.checking");
  assert.equal(officeNote({ answered: true, local: true, ready: true }).key, "login.offline.ready");
  assert.deepEqual(officeNote({ answered: true, local: true, ready: false, problem: "порт занят" }),
    { key: "login.offline.problem", params: { problem: "порт занят" } });
  assert.equal(officeNote({ answered: true, local: true, ready: false }).key, "login.offline.starting");
  assert.equal(officeNote({ answered: true, local: false, ready: false }).key, "login.offline.unavailable");
  assert.deepEqual([0, 1, 11, 12, 40].map(officeAskDelay), [0, 5000, 5000, 30000, 30000]);
});

test("a build without the bridge server has no office of this computer: no wait, no problem shown", () => {
  const missing = "В бандле нет ресурсов host-режима (/tmp/x/build/resources/host/node / /tmp/x/build/resources/host/bridge/server.js)";
  // [host_status answer, what the window makes of it, the note's key]
  const cases = [
    [{ localOffice: true, office: false, bridgeProblem: missing, hostResources: false },
      { local: false, ready: false, problem: "", absent: true }, "login.offline.absent"],
    [{ localOffice: true, office: false, bridgeProblem: " порт 7000 занят ", hostResources: true },
      { local: true, ready: false, problem: "порт 7000 занят", absent: false }, "login.offline.problem"],
    [{ localOffice: true, office: true, bridgeProblem: null, hostResources: true },
      { local: true, ready: true, problem: "", absent: false }, "login.offline.ready"],
    [{ localOffice: false, office: true, bridgeProblem: "x", hostResources: true },
      { local: false, ready: false, problem: "", absent: false }, "login.offline.unavailable"],
    [null, { local: false, ready: false, problem: "", absent: false }, "login.offline.unavailable"],
  ];
  for (const [answer, office, key] of cases) {
    assert.deepEqual(ownOffice(answer), office, JSON.stringify(answer));
    assert.equal(officeNote({ answered: true, ...office }).key, key, JSON.stringify(answer));
  }
});
