// The first answers the main window needs (the lock's state and the version).
// In the desktop window a small script at the top of the page has asked for
// them already: the engine runs module scripts only once the page is parsed
// and styled, a good part of the start, and these calls need neither. Here
// each asked call becomes the answer the main module takes once, instead of
// asking again; a page without that script (a browser) asks from here.
import { app, desktopReply, invoke } from "./ipc.js";

const headAsked = globalThis.__novraEarly ?? {};
delete globalThis.__novraEarly;

const asked = new Map();
for (const [name, ask] of [
  ["version", () => app.version()],
  ["lock-status", () => invoke("app_lock_status")],
]) {
  const answer = headAsked[name] ? headAsked[name].then(desktopReply) : ask();
  // Whoever takes the answer handles its failure; until then it is not an
  // unhandled rejection.
  answer.catch(() => {});
  asked.set(name, answer);
}

// The answer asked for at start, the first time only; null afterwards, so
// later callers ask afresh.
export function takeEarly(name) {
  const answer = asked.get(name) ?? null;
  asked.delete(name);
  return answer;
}
