// Pure rules of the employees view, kept apart so they can be tested alone.

// The list answer's employees as the view keeps them.
export function parseEmployees(body) {
  const list = Array.isArray(body?.employees) ? body.employees : [];
  const out = [];
  for (const e of list) {
    if (!e || typeof e !== "object" || Array.isArray(e)) continue;
    const login = typeof e.login === "string" ? e.login.trim() : "";
    if (!login) continue;
    out.push({
      login,
      disabled: e.disabled === true,
      email: typeof e.email === "string" ? e.email : null,
      createdAt: typeof e.createdAt === "string" ? e.createdAt : "",
      agents: Array.isArray(e.agents) ? e.agents.filter((a) => typeof a === "string") : [],
      allAgents: typeof e.allAgents === "boolean" ? e.allAgents : null,
    });
  }
  return out;
}

export const seesAll = (e) => e.allAgents === true || (e.allAgents === null && e.agents.length === 0);

// What an employee sees: "all", "none", or the names of its agents.
export function seesText(e, names, t) {
  if (seesAll(e)) return t("emp.all");
  if (!e.agents.length) return t("emp.none");
  return e.agents.map((id) => names.get(id) ?? id).join(", ");
}

// A failed call as {status, message}; status 0 when no answer came.
export class EmployeeError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// A command's outcome ({status, body}) as the body, or an EmployeeError.
export function takeAnswer(answer) {
  const status = Number(answer?.status ?? 0);
  let body = answer?.body;
  if (typeof body === "string") {
    try {
      body = JSON.parse(body);
    } catch {
      body = {};
    }
  }
  if (!body || typeof body !== "object") body = {};
  if (status < 200 || status > 299) throw new EmployeeError(status, typeof body.error === "string" ? body.error : "");
  return body;
}

export function employeeErrorText(err, t) {
  if (err instanceof EmployeeError) {
    if (err.status === 0) return t("emp.offline");
    if (err.status === 403) return t("emp.forbidden");
    return err.message || t("emp.failed");
  }
  return typeof err === "string" ? err : String(err?.message ?? err ?? "");
}

// A picker's reading: {ok, agents, allAgents} or {ok: false, key}.
export function readPicker({ known, mode, ticked }) {
  if (!known) return { ok: false, key: "emp.agents.failed.hint" };
  if (mode === "all") return { ok: true, agents: [], allAgents: true };
  if (mode !== "chosen") return { ok: false, key: "emp.mode.none" };
  const agents = [...new Set(ticked)];
  if (!agents.length) return { ok: false, key: "emp.mode.chosen.empty" };
  return { ok: true, agents, allAgents: false };
}
