// Calls to the native side and events from it. Screens use invoke(), listen(),
// once(), emit() and emitTo() only; which transport carries them is decided
// here, once, by where the page runs:
//
// - desktop: the web view's message channel "novra". A call is posted as the
//   JSON text {"cmd","args"}; the reply is the JSON text {"ok":result} or
//   {"err":"text"}. A call with raw bytes is a POST to ipc://localhost/<cmd>
//   (body application/octet-stream, its headers as given) answered the same
//   way. Events arrive
//   through window.__novraDispatch(event, payloadJson), the one function the
//   native side calls.
// - serve (the test harness over loopback HTTP): POST /__ipc/<cmd> with the
//   arguments as a JSON body (or raw bytes as application/octet-stream) and
//   the header X-Window; the answer is {"ok":result} or {"err":"text"}.
//   Events come from the server-sent event stream GET /__events?window=<label>
//   as named events. The harness token rides in the cookie that the first
//   page's ?token=… sets; it is also sent as X-Harness-Token when known.
//
// A failed call rejects with the native side's error text (a string), which
// is what screens show or test for prefixes.

const desktopChannel = globalThis.webkit?.messageHandlers?.novra ?? null;

export const windowLabel = /(^|\/)pill(\.html)?$/.test(location.pathname) ? "pill" : "main";

const handlers = new Map(); // event name -> Set of handlers

function dispatch(event, payload) {
  const set = handlers.get(event);
  if (!set) return;
  for (const h of [...set]) {
    try {
      h({ event, payload, windowLabel });
    } catch (e) {
      console.error("event handler failed", event, e);
    }
  }
}

function serveToken() {
  const fromUrl = new URLSearchParams(location.search).get("token");
  try {
    if (fromUrl) sessionStorage.setItem("novra.harnessToken", fromUrl);
    return fromUrl ?? sessionStorage.getItem("novra.harnessToken") ?? "";
  } catch {
    return fromUrl ?? "";
  }
}

// A reply of the desktop shell ({"ok": …} or {"err": …}, as text or as an
// object) as the call's value, or thrown as its error.
export function desktopReply(reply) {
  const r = typeof reply === "string" ? JSON.parse(reply) : reply;
  if (r && Object.prototype.hasOwnProperty.call(r, "err")) throw r.err;
  return r ? r.ok ?? null : null;
}

function desktopTransport() {
  globalThis.__novraDispatch = (event, payloadJson) => {
    let payload = null;
    try { payload = payloadJson === undefined || payloadJson === "" ? null : JSON.parse(payloadJson); } catch {}
    dispatch(event, payload);
  };
  return {
    kind: "desktop",
    async call(cmd, args, body, headers) {
      if (body === undefined)
        return desktopReply(await desktopChannel.postMessage(JSON.stringify({ cmd, args: args ?? {} })));
      // Raw bytes go as a request on the application's "ipc:" scheme: the
      // message channel cannot carry binary data.
      let res;
      try {
        res = await fetch(`ipc://localhost/${encodeURIComponent(cmd)}`, {
          method: "POST",
          headers: { "Content-Type": "application/octet-stream", ...(headers ?? {}) },
          body,
        });
      } catch (e) {
        throw String(e?.message ?? e);
      }
      return desktopReply(await res.text());
    },
    subscribe() {},
  };
}

function serveTransport() {
  const token = serveToken();
  let source = null;
  const named = new Set();
  return {
    kind: "serve",
    async call(cmd, args, body, headers) {
      const h = { "X-Window": windowLabel, ...(headers ?? {}) };
      if (token) h["X-Harness-Token"] = token;
      let payload;
      if (body === undefined) {
        h["Content-Type"] = "application/json";
        payload = JSON.stringify(args ?? {});
      } else {
        h["Content-Type"] = "application/octet-stream";
        payload = body;
      }
      let res;
      try {
        res = await fetch(`/__ipc/${encodeURIComponent(cmd)}`, { method: "POST", headers: h, body: payload });
      } catch (e) {
        throw String(e?.message ?? e);
      }
      const text = await res.text();
      let r;
      try {
        r = JSON.parse(text);
      } catch {
        throw text || `HTTP ${res.status}`;
      }
      if (r && Object.prototype.hasOwnProperty.call(r, "err")) throw r.err;
      return r ? r.ok ?? null : null;
    },
    subscribe(event) {
      if (!source) {
        const q = new URLSearchParams({ window: windowLabel });
        if (token) q.set("token", token);
        source = new EventSource(`/__events?${q}`);
      }
      if (named.has(event)) return;
      named.add(event);
      source.addEventListener(event, (m) => {
        let payload = null;
        try { payload = JSON.parse(m.data); } catch {}
        dispatch(event, payload);
      });
    },
  };
}

const transport = desktopChannel ? desktopTransport() : serveTransport();
export const transportKind = transport.kind;

// Calls the command `name` with one object of camelCase arguments. `body`
// (ArrayBuffer or typed array) carries raw bytes for the few commands that
// take them, with their `headers` (for example "x-file-name").
export function invoke(name, args = {}, body = undefined, headers = undefined) {
  return transport.call(name, args, body, headers);
}

// Subscribes to an event; returns a function that unsubscribes.
export function listen(event, handler) {
  transport.subscribe(event);
  if (!handlers.has(event)) handlers.set(event, new Set());
  handlers.get(event).add(handler);
  return () => handlers.get(event)?.delete(handler);
}

export function once(event, handler) {
  const off = listen(event, (e) => {
    off();
    handler(e);
  });
  return off;
}

// Sends an event to every window, or to one window by label.
export function emit(event, payload = null) {
  return invoke("plugin:event|emit", { event, payload });
}

export function emitTo(target, event, payload = null) {
  return invoke("plugin:event|emit_to", { target, event, payload });
}

// The window shell's own facilities, behind the same calls.
export const currentWindow = {
  close: () => invoke("plugin:window|close"),
  hide: () => invoke("plugin:window|hide"),
  minimize: () => invoke("plugin:window|minimize"),
  toggleMaximize: () => invoke("plugin:window|toggle_maximize"),
  startDragging: () => invoke("plugin:window|start_dragging"),
  isMinimized: () => invoke("plugin:window|is_minimized"),
  // Files dragged onto the window, with their paths: handler({type, paths,
  // position}) with type "enter", "over", "drop" or "leave"; position in
  // physical pixels of the page. Returns a function that unsubscribes.
  onDragDropEvent(handler) {
    const offs = [
      listen("window-drag-enter", (e) => handler({ type: "enter", paths: e.payload?.paths ?? [], position: e.payload?.position })),
      listen("window-drag-over", (e) => handler({ type: "over", paths: [], position: e.payload?.position })),
      listen("window-drag-drop", (e) => handler({ type: "drop", paths: e.payload?.paths ?? [], position: e.payload?.position })),
      listen("window-drag-leave", () => handler({ type: "leave", paths: [] })),
    ];
    return () => offs.forEach((off) => off());
  },
};

export const app = { version: () => invoke("plugin:app|version") };
export const clipboard = {
  writeText: (text) => invoke("plugin:clipboard-manager|write_text", { text }),
  readText: () => invoke("plugin:clipboard-manager|read_text"),
};
export const opener = {
  openUrl: (url) => invoke("plugin:opener|open_url", { url }),
  revealItemInDir: (path) => invoke("plugin:opener|reveal_item_in_dir", { path }),
};
export const processControl = { restart: () => invoke("plugin:process|restart") };

// The shell's tests open pages with "?novra-selftest" to check the wiring
// end to end; ordinary use never loads the check.
if (new URLSearchParams(location.search).has("novra-selftest"))
  import("./selftest.js").then((m) => m.runSelfTest()).catch(() => {});
