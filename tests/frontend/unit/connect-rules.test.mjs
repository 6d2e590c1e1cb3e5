import "./setup.mjs";
import assert from "node:assert/strict";
import { test } from "node:test";
import { agentIdFor, buildAgent } from "../../../frontend/src/app/connect-rules.js";

const zeros = () => 0;

test("ids come from the name with a random tail", () => {
  const cases = [
    ["Ева Петрова", "ева-петрова-0000"],
    ["!!!", "agent-0000"],
    ["Алёна", "ал-на-0000"],
    ["  Bot_2 (test) ", "bot-2-test-0000"],
  ];
  for (const [name, id] of cases) assert.equal(agentIdFor(name, zeros), id, name);
  assert.notEqual(agentIdFor("Ева"), agentIdFor("Ева"));
});

test("the first failing check names its text and field", () => {
  const cases = [
    ["local", {}, "connect.need.name", "f-name"],
    ["local", { name: "Ева", local: { configDir: "  " } }, "connect.need.dir", "f-local-configDir"],
    ["ssh", { name: "Ева", ssh: {} }, "connect.need.host", "f-ssh-host"],
    ["http", { name: "Ева", http: { url: "ftp://x" } }, "connect.need.url", "f-http-url"],
    ["http", { name: "Ева", http: { url: "" } }, "connect.need.url", "f-http-url"],
  ];
  for (const [kind, fields, error, field] of cases) assert.deepEqual(buildAgent(kind, fields), { error, field });
});

test("records by kind: only filled fields, port as a number", () => {
  const ssh = buildAgent("ssh", { name: "ева", ssh: { host: " root@10.0.0.5 ", port: "2222", user: "", keyPath: "~/.ssh/k" } }, { random: zeros });
  assert.deepEqual(ssh.agent.connector, { kind: "ssh", host: "root@10.0.0.5", port: 2222, keyPath: "~/.ssh/k" });
  assert.equal(ssh.summary, "SSH · root@10.0.0.5");
  assert.equal(ssh.agent.avatarInitial, "Е");
  assert.equal(ssh.agent.role, "Агент");
  assert.equal(ssh.agent.model, "sonnet");
  assert.equal(ssh.agent.color, "#6d5ef8");
  assert.equal(buildAgent("ssh", { name: "a", ssh: { host: "h", port: "" } }).agent.connector.port, undefined);
  const http = buildAgent("http", { name: "a", http: { url: "HTTPS://agents.example/chat" } }, { roleFallback: "Agent" });
  assert.deepEqual(http.agent.connector, { kind: "http", url: "HTTPS://agents.example/chat" });
  assert.equal(http.agent.role, "Agent");
  const local = buildAgent("local", { name: "Ева", role: "Юрист", model: "opus", color: "#112233", local: { configDir: "/home/u/.claude-eva" } });
  assert.equal(local.summary, "Local · /home/u/.claude-eva");
  assert.deepEqual([local.agent.role, local.agent.model, local.agent.color, local.agent.status, local.agent.unread], ["Юрист", "opus", "#112233", "online", 0]);
});
