// The per-chat queue of the user's messages. One runner per chat: text
// messages start once the previous one was stored by the native side or has
// finished; a message with files waits for every send of the chat and lets
// nothing start until it is done.
import { chatKey } from "./current.js";
import { queueOf } from "./turns.js";
import { inFlight } from "./outbox.js";
import { drawMarks } from "./marks.js";
import { runTurn } from "./turn.js";
import { sendFiles } from "./files.js";

// Hands an outbox entry to its chat's queue; `atOnce` starts it beside
// whatever runs (a stop word).
export function enqueue(entry, atOnce = false) {
  const key = chatKey(entry.agentId, entry.topic ?? null);
  inFlight.add(entry.mid);
  if (atOnce) {
    const q = queueOf(key);
    const run = startSend(entry);
    q.active.add(run.done);
    run.done.finally(() => q.active.delete(run.done));
    return;
  }
  queueOf(key).items.push(entry);
  drawMarks();
  pump(key);
}

async function pump(key) {
  const q = queueOf(key);
  if (q.pumping) return;
  q.pumping = true;
  try {
    while (q.items.length) {
      const entry = q.items[0];
      const files = entry.attachments?.length > 0;
      if (files) while (q.active.size) await Promise.allSettled([...q.active]);
      q.items.shift();
      const run = startSend(entry);
      q.active.add(run.done);
      run.done.finally(() => q.active.delete(run.done));
      await (files ? run.done : run.started);
    }
  } finally {
    q.pumping = false;
  }
}

function startSend(entry) {
  if (entry.attachments?.length) {
    const done = sendFiles(entry);
    return { started: done, done };
  }
  return runTurn(entry);
}
