// The first answers the main window needs (the lock's state and the version),
// asked for as soon as the page starts. The page's main module may run only
// once its style sheets are in and the page is styled, which takes a good
// part of the start on a slow machine; these calls need no styles, so this
// small module is loaded on its own, without waiting, and the main module
// takes each answer once instead of asking again.
import { app, invoke } from "./ipc.js";

const asked = new Map();
for (const [name, ask] of [
  ["version", () => app.version()],
  ["lock-status", () => invoke("app_lock_status")],
]) {
  const answer = ask();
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
