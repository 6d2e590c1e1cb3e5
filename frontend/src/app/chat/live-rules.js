// Rules of the bridge's live stream as the chat view reads it: one
// server-sent event block into a named event, what that event means for the
// open chat, the delay that folds a burst of frames into one reload, and the
// per-chat synchronisation runs that never overlap. Pure, with timers passed
// in, so each rule can be checked without a window.

// One server-sent event block: "event: <name>" and "data: <json>" lines,
// several data lines joined by line breaks, lines starting ":" ignored.
// Gives {event, data} where data is the parsed JSON, the raw text when it is
// not JSON, or null without data lines.
export function parseSseBlock(block) {
  let event = "";
  const data = [];
  for (const rawLine of String(block ?? "").split(/\r?\n/)) {
    if (!rawLine || rawLine.startsWith(":")) continue;
    const colon = rawLine.indexOf(":");
    const field = colon < 0 ? rawLine : rawLine.slice(0, colon);
    let value = colon < 0 ? "" : rawLine.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "event") event = value.trim();
    else if (field === "data") data.push(value);
  }
  if (!data.length) return { event, data: null };
  const text = data.join("\n");
  try {
    return { event, data: JSON.parse(text) };
  } catch {
    return { event, data: text };
  }
}

const NAMED = new Set(["cleared", "deleted", "reaction", "read", "agents"]);

// What a "bridge-live" payload means: {type, histId, data} where type is
// one of "messages", "cleared", "deleted" (with an entry that has a role),
// "reaction", "read", "agents", or null when the payload is not for `sub`.
// A connection that opens counts as new messages; unknown event names do too.
export function classifyLive(payload, sub, chatKey) {
  if (!payload || payload.sub !== sub) return null;
  if (payload.kind === "open") return { type: "messages", histId: chatKey, data: null };
  if (payload.kind !== "frame") return null;
  const { event, data } = parseSseBlock(payload.block);
  const obj = data && typeof data === "object" ? data : {};
  const histId = typeof obj.histId === "string" && obj.histId ? obj.histId : chatKey;
  let type = NAMED.has(event) ? event : "messages";
  if (type === "deleted" && !(obj.entry && typeof obj.entry === "object" && obj.entry.role)) type = "messages";
  return { type, histId, data: obj };
}

// A workspace frame: {event, data}; a reconnect is {event: "open"}.
export function classifyWorkspace(payload) {
  if (!payload) return null;
  if (payload.kind === "open") return { event: "open", data: null };
  if (payload.kind !== "frame") return null;
  const { event, data } = parseSseBlock(payload.block);
  return { event, data: data && typeof data === "object" ? data : {} };
}

// Runs `fn` once `delayMs` after the last poke; every poke restarts the wait.
export function coalescer(delayMs, fn, timers = globalThis) {
  let handle = null;
  const c = {
    poke() {
      if (handle !== null) timers.clearTimeout(handle);
      handle = timers.setTimeout(() => {
        handle = null;
        fn();
      }, delayMs);
    },
    cancel() {
      if (handle !== null) timers.clearTimeout(handle);
      handle = null;
    },
    get pending() {
      return handle !== null;
    },
  };
  return c;
}

// Synchronisation runs per chat key: while one runs, further requests make
// it run once more afterwards (never in parallel), and every caller waiting
// on that round gets the combined answer (true when any run changed
// something). A failed run counts as no change.
export function syncRunner(run) {
  const keys = new Map(); // key -> {running, again, changed, waiters}
  async function loop(key, st) {
    st.running = true;
    while (st.again) {
      st.again = false;
      try {
        if (await run(key)) st.changed = true;
      } catch {}
    }
    st.running = false;
    keys.delete(key);
    for (const w of st.waiters) w(st.changed);
  }
  return function request(key) {
    let st = keys.get(key);
    if (!st) {
      st = { running: false, again: false, changed: false, waiters: [] };
      keys.set(key, st);
    }
    st.again = true;
    const answer = new Promise((ok) => st.waiters.push(ok));
    if (!st.running) loop(key, st);
    return answer;
  };
}

// A reload that is asked for while it runs runs once more at its end.
export function onceMore(fn) {
  let running = false;
  let again = false;
  return async function go() {
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      do {
        again = false;
        await fn();
      } while (again);
    } finally {
      running = false;
    }
  };
}
