// Pure rules of the showcase, kept apart so they can be tested alone.

const text = (v) => (typeof v === "string" ? v.trim() : "");

export function parseCatalog(answer) {
  const out = [];
  for (const e of Array.isArray(answer) ? answer : []) {
    if (!e || typeof e !== "object" || Array.isArray(e)) continue;
    const p = {
      id: text(e.key), title: text(e.title), icon: text(e.icon), emoji: text(e.emoji), category: text(e.categoryName),
      description: text(e.description), tasks: (Array.isArray(e.tasks) ? e.tasks : []).map(text).filter(Boolean),
    };
    if (p.id && p.title) out.push(p);
  }
  return out;
}

export const categoriesOf = (list) => [...new Set(list.map((p) => p.category).filter(Boolean))];

export function filterCatalog(list, search, category) {
  const q = String(search ?? "").trim().toLowerCase();
  return list.filter((p) => (!category || p.category === category)
    && (!q || p.title.toLowerCase().includes(q) || p.description.toLowerCase().includes(q)));
}

const OUTCOMES = ["hired", "not_owner", "unavailable", "login", "uncertain"];

// A hire's answer as the form keeps it; anything unreadable is uncertain.
export function hireReply(answer, unknownText) {
  const ok = answer && typeof answer === "object" && OUTCOMES.includes(answer.outcome)
    && typeof answer.message === "string" && answer.message !== ""
    && (answer.agentId === undefined || (typeof answer.agentId === "string" && answer.agentId !== ""));
  if (!ok) return { outcome: "uncertain", message: unknownText };
  return { outcome: answer.outcome, message: answer.message, ...(answer.outcome === "hired" && answer.agentId ? { agentId: answer.agentId } : {}) };
}

const STATUS = {
  active: ["active", "paid", "succeeded", "success", "completed"], failed: ["failed", "payment_failed", "declined", "rejected", "error"],
  cancelled: ["cancelled", "canceled"], expired: ["expired", "finished", "ended"],
};
export function rentalStatus(s) {
  const v = String(s ?? "").trim().toLowerCase();
  for (const [k, list] of Object.entries(STATUS)) if (list.includes(v)) return k;
  return "pending";
}
