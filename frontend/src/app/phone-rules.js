// Pure rules of the pairing dialog, kept apart so they can be tested alone.
import { currentLang, tr } from "../ui/i18n.js";

// Which card fits the window's sign-in: this computer's own bridge gets the
// host card, another bridge a pairing code, no sign-in the instructions.
export function pairingStep(session) {
  if (!session || session.loggedIn !== true) return "steps";
  return session.local === true ? "host" : "code";
}

// Whole minutes and two-digit seconds left until `expiresAt`, or null once
// it passed (or when it cannot be read: a code of unknown life counts as
// spent rather than as valid for ever).
export function pairingCountdown(expiresAt, now) {
  const end = Date.parse(String(expiresAt ?? ""));
  if (Number.isNaN(end)) return null;
  const left = Math.floor((end - now) / 1000);
  if (left <= 0) return null;
  return { min: String(Math.floor(left / 60)), sec: String(left % 60).padStart(2, "0") };
}

// Why the bridge does not run, where the window shows it: a build without
// the bridge server says so in words (the missing files are in the log).
export function hostProblemLines(s, lang = currentLang()) {
  if (s?.hostResources === false) return [tr("host.state.absent", undefined, undefined, lang)];
  const problem = String(s?.bridgeProblem ?? "").trim();
  return problem && s?.bridgeRunning !== true ? [tr("host.state.problem", { problem }, undefined, lang)] : [];
}
