// Rules of the sign-in screen that need no window.

// The typed bridge address: empty (use the default), or an https address,
// or an http address of this computer. Anything else would send the
// password in the clear. Returns "" when the address may be used.
export function bridgeAddressProblem(text) {
  const t = String(text ?? "").trim();
  if (!t) return "";
  let u;
  try {
    u = new URL(t);
  } catch {
    return "invalid";
  }
  if (u.username || u.password) return "invalid";
  if (u.protocol === "https:") return "";
  if (u.protocol !== "http:") return "insecure";
  return isLoopbackHost(u.hostname) ? "" : "insecure";
}

export function isLoopbackHost(host) {
  const h = String(host ?? "").toLowerCase();
  if (h === "localhost" || h === "[::1]" || h === "::1") return true;
  const parts = h.split(".");
  return parts.length === 4 && parts[0] === "127" && parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255);
}

// "RATE_LIMITED:<n>" anywhere in the text: the wait in whole seconds (at
// least 1), else null.
export function rateLimitSeconds(err) {
  const m = /RATE_LIMITED:\s*(-?\d+(?:\.\d+)?)?/.exec(String(err ?? ""));
  if (!m) return null;
  const n = Math.floor(Number(m[1] ?? 0));
  return Number.isFinite(n) && n >= 1 ? n : 1;
}

export function formatWait(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

const LINK_CODES = ["need", "notfound", "broken", "insecure", "address", "self", "refused", "busy", "offline"];

// The text key and parameters for a link sign-in error, or null when the
// error is not a "LINK:" code.
export function linkError(err) {
  const m = /LINK:([A-Za-z]+)(?::(\d+))?/.exec(String(err ?? ""));
  if (!m) return null;
  const code = m[1];
  if (LINK_CODES.includes(code)) return { key: `login.link.err.${code}`, params: {} };
  return { key: "login.link.err.server", params: { code: m[2] ?? "?" } };
}

// This computer's own office from a `host_status` answer (null when the ask
// failed). A build without the bridge server's programs has no such office
// at all (`absent`): it never becomes ready, so nothing is waited for and no
// problem is shown; the cause stays in the settings' host section.
export function ownOffice(s) {
  const absent = s?.hostResources === false;
  const local = !absent && s?.localOffice === true;
  return { local, ready: local && s?.office === true, problem: local ? String(s?.bridgeProblem ?? "").trim() : "", absent };
}

// What the note under "continue without signing in" says.
export function officeNote({ answered, local, ready, problem, absent }) {
  if (!answered) return { key: "login.offline.checking" };
  if (absent) return { key: "login.offline.absent" };
  if (ready) return { key: "login.offline.ready" };
  if (local && problem) return { key: "login.offline.problem", params: { problem } };
  if (local) return { key: "login.offline.starting" };
  return { key: "login.offline.unavailable" };
}

// Delay before the n-th (0-based) ask of this computer's office.
export const officeAskDelay = (n) => (n === 0 ? 0 : n < 12 ? 5000 : 30000);
