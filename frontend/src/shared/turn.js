// One streamed turn, as both windows follow it: the main window's chat and
// the pill page use the same functions, so a reply reads the same wherever
// it was started.
//
// streamTurn(request, callbacks) starts a turn and gives {reqId, cancel,
// deliver, started}; `started` resolves with {reqId, streamed} once the
// native side took the turn (chat_stream answered: streamed true, and the
// turn may have ended already), or at once when the turn goes as one
// request (then with that request's own "fallback-" id) or failed to start
// (streamed false); followTurn(reqId, callbacks) attaches to a turn already running
// on the native side. Only events that carry the turn's own request id reach
// the callbacks:
//   onStatus(status, tool)      "thinking", "writing", "composing", "tool"
//   onPhase(phase, tool)        what the agent does ("reading", "command"…)
//   onReset()                   the text so far is void
//   onSaved(userMsgTs)          the native side stored the user's message
//   onInserted()                the message joined a turn already running
//   onDelta(text)               a piece of the reply
//   onDone(fullText, sessionId, isError, attachments,
//          {userRawTs, rawTs, inserted, interrupted}, dropped)
// A final can reach the window twice (its event, and the reconciliation that
// asks chat_turn_result): deliver() feeds one obtained the other way, and a
// turn accepts only its first final.
import { invoke, listen } from "./ipc.js";

const EVENTS = ["chat-status", "chat-delta", "chat-reset", "chat-saved", "chat-inserted", "chat-done"];

// Once the native side says it has no streaming command, this window sends
// every later turn as one request for the rest of its life.
let oneShot = false;
export const usesOneShot = () => oneShot;

function randomTail(n, random) {
  let s = "";
  for (let i = 0; i < n; i++) s += Math.floor(random() * 36).toString(36);
  return s;
}

export const newReqId = (now = Date.now(), random = Math.random) => `sr-${now.toString(36)}-${randomTail(8, random)}`;
export const fallbackReqId = (now = Date.now(), random = Math.random) => `fallback-${now}-${randomTail(6, random)}`;

const errText = (e) => (typeof e === "string" ? e : typeof e?.message === "string" ? e.message : String(e ?? ""));

// The native side's answer to a command it does not have.
export function streamingMissing(err) {
  const low = errText(err).toLowerCase();
  return low.includes("chat_stream") && ["not found", "not allowed", "unknown command"].some((w) => low.includes(w));
}

// A callback that throws must not stop the turn's other callbacks.
function callSafely(cb, name, ...args) {
  try {
    cb[name]?.(...args);
  } catch (e) {
    console.error("turn callback failed", name, e);
  }
}

function track(reqId, cb) {
  let finished = false;
  const offs = [];
  const call = (name, ...args) => callSafely(cb, name, ...args);
  const stop = () => {
    for (const off of offs.splice(0)) off();
  };
  const final = (p) => {
    if (finished || !p || p.reqId !== reqId) return false;
    finished = true;
    stop();
    call("onDone", String(p.fullText ?? ""), p.sessionId ?? null, Boolean(p.isError), Array.isArray(p.attachments) ? p.attachments : [],
      { userRawTs: p.userMsgTs || "", rawTs: p.msgTs || "", inserted: Boolean(p.inserted), interrupted: Boolean(p.interrupted) },
      Boolean(p.dropped));
    return true;
  };
  const on = (event, p) => {
    if (finished || p?.reqId !== reqId) return;
    if (event === "chat-status") {
      if (p.phase) call("onPhase", p.phase, p.tool ?? "");
      else call("onStatus", p.status ?? "", p.tool ?? "");
    } else if (event === "chat-delta") call("onDelta", String(p.delta ?? ""));
    else if (event === "chat-reset") call("onReset");
    else if (event === "chat-saved") {
      // Only a stored message has a bridge time to show; a bare event
      // proves nothing.
      if (p.userMsgTs) call("onSaved", String(p.userMsgTs));
    }
    else if (event === "chat-inserted") call("onInserted");
    else if (event === "chat-done") final(p);
  };
  for (const event of EVENTS) offs.push(listen(event, (e) => on(event, e.payload)));
  return {
    reqId,
    cancel() {
      finished = true;
      stop();
    },
    deliver: final,
    get finished() {
      return finished;
    },
  };
}

// Starts a turn. request: {agentId, text, session, topic, attachments,
// clientMsgId, reqId?}.
export function streamTurn(request, cb = {}) {
  const reqId = request.reqId || (oneShot ? fallbackReqId() : newReqId());
  const handle = track(reqId, cb);
  let took;
  handle.started = new Promise((ok) => (took = ok));
  const fail = (err) => {
    handle.deliver({ reqId, isError: true, fullText: errText(err) });
    took({ reqId, streamed: false });
  };
  const args = {
    agentId: request.agentId, text: request.text, session: request.session ?? null, topic: request.topic ?? null,
    attachments: request.attachments ?? [], reqId, clientMsgId: request.clientMsgId ?? null,
  };
  // Started on the next tick, so the caller holds the handle before any
  // callback runs.
  Promise.resolve().then(async () => {
    if (!oneShot) {
      try {
        await invoke("chat_stream", args);
        took({ reqId, streamed: true });
        return;
      } catch (err) {
        if (!streamingMissing(err)) return fail(err);
        oneShot = true;
      }
    }
    took({ reqId: reqId.startsWith("fallback-") ? reqId : fallbackReqId(), streamed: false });
    if (handle.finished) return;
    callSafely(cb, "onStatus", "thinking", "");
    let reply;
    try {
      reply = await invoke("send_message", {
        agentId: args.agentId, text: args.text, attachments: args.attachments, topic: args.topic, clientMsgId: args.clientMsgId,
      });
    } catch (err) {
      return fail(err);
    }
    if (handle.finished) return;
    const text = String(reply?.text ?? "").trim();
    callSafely(cb, "onStatus", "writing", "");
    if (reply?.userRawTs) callSafely(cb, "onSaved", String(reply.userRawTs));
    if (text) callSafely(cb, "onDelta", text);
    handle.deliver({ reqId, isError: false, fullText: text, attachments: reply?.attachments ?? [], userMsgTs: reply?.userRawTs ?? "", msgTs: reply?.rawTs ?? "" });
  });
  return handle;
}

// Attaches to a turn that runs already (started before a reload, or by the
// other window).
export function followTurn(reqId, cb = {}) {
  return track(reqId, cb);
}
