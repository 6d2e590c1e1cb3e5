// Pure rules of the consent request, kept apart so they can be tested alone.

// A status answer the window can act on: `required` a boolean and `current`
// a non-empty object. Anything else leaves the state unknown, which blocks
// like a required consent: a consent that cannot be read never passes.
export function usableConsent(answer) {
  if (!answer || typeof answer !== "object" || Array.isArray(answer)) return false;
  if (typeof answer.required !== "boolean") return false;
  const current = answer.current;
  return Boolean(current) && typeof current === "object" && !Array.isArray(current) && Object.keys(current).length > 0;
}

// What the welcome dialog shows for a consent state.
export function consentView({ required, unknown, voluntary }) {
  const boxes = Boolean((required || voluntary) && !unknown);
  return {
    boxes,
    section: boxes || Boolean(unknown),
    offline: Boolean(unknown),
    mayLeave: !required && !unknown,
  };
}

// The language buttons of a document: RU and EN, then every other
// two-letter language the bridge has it in.
export function documentLanguages(available) {
  const out = ["ru", "en"];
  for (const l of Array.isArray(available) ? available : []) {
    const code = String(l ?? "").trim().toLowerCase();
    if (/^[a-z]{2}$/.test(code) && !out.includes(code)) out.push(code);
  }
  return out;
}
