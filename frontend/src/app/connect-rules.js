// Building an agent record from the connect dialog's fields: the checks, in
// their order, and the id made from the name.
import { connectorSummary, unsafeSshWord } from "./agent-rules.js";

const ID_RUN = /[^a-z0-9а-я]+/g;

// The name in lower case, every run of other characters made "-", trimmed
// of "-" ("agent" when nothing is left), then "-" and four random base-36
// characters so that two agents of one name differ.
export function agentIdFor(name, random = Math.random) {
  const stem = String(name ?? "").toLowerCase().replace(ID_RUN, "-").replace(/^-+|-+$/g, "") || "agent";
  let tail = "";
  for (let i = 0; i < 4; i++) tail += Math.floor(random() * 36).toString(36);
  return `${stem}-${tail}`;
}

// fields: {name, role, model, color, local: {configDir}, ssh: {host, port,
// user, keyPath, configDir}, http: {url}} (values as typed). Returns
// {agent, summary} or {error: text key, field: element id}.
export function buildAgent(kind, fields, { roleFallback = "Агент", random = Math.random } = {}) {
  const t = (v) => String(v ?? "").trim();
  const name = t(fields.name);
  if (!name) return { error: "connect.need.name", field: "f-name" };
  let connector;
  if (kind === "local") {
    const configDir = t(fields.local?.configDir);
    if (!configDir) return { error: "connect.need.dir", field: "f-local-configDir" };
    connector = { kind: "local", configDir };
  } else if (kind === "ssh") {
    const host = t(fields.ssh?.host);
    if (!host || unsafeSshWord(host)) return { error: "connect.need.host", field: "f-ssh-host" };
    if (unsafeSshWord(fields.ssh?.user)) return { error: "connect.need.host", field: "f-ssh-user" };
    connector = { kind: "ssh", host };
    const port = t(fields.ssh?.port);
    if (port) connector.port = Number(port);
    for (const key of ["user", "keyPath", "configDir"]) {
      const v = t(fields.ssh?.[key]);
      if (v) connector[key] = v;
    }
  } else {
    const url = t(fields.http?.url);
    if (!/^https?:\/\//i.test(url)) return { error: "connect.need.url", field: "f-http-url" };
    connector = { kind: "http", url };
  }
  const summary = connectorSummary(connector);
  const agent = {
    id: agentIdFor(name, random),
    name,
    role: t(fields.role) || roleFallback,
    model: t(fields.model) || "sonnet",
    status: "online",
    avatarInitial: [...name][0].toUpperCase(),
    color: t(fields.color) || "#6d5ef8",
    connector,
    unread: 0,
  };
  return { agent, summary };
}
