// Calls to the native side and events from it. Screens use invoke(), listen(),
// once(), emit() and emitTo() only; which transport carries them is decided
// here, once, by where the page runs:
//
// - desktop: the web view's message channel "novra". A call is posted as the
//   JSON text {"cmd","args"}; the reply is the JSON text {"ok":result} or
//   {"err":"text"}. Events arrive through window.__novraDispatch(event,
//   payloadJson), the one function the native side calls.
// - serve (the test harness over loopback HTTP): POST /__ipc/<cmd> with the
//   arguments as a JSON body and the headers X-Novra-Token and
//   X-Novra-Window; 200 answers the result as JSON, any other status an
//   object {"err":"text"}. Events come from the server-sent event stream
//   GET /__ipc/events?window=<label>&token=<token>, each message's data one
//   object {"event","window","payload"}. The token is given to the first page
//   as ?token=… and kept for the tab's later pages.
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
  if (fromUrl) {
    try { sessionStorage.setItem("novra.ipcToken", fromUrl); } catch {}
    return fromUrl;
  }
  try { return sessionStorage.getItem("novra.ipcToken") ?? ""; } catch { return ""; }
}

function desktopTransport() {
  globalThis.__novraDispatch = (event, payloadJson) => {
    let payload = null;
    try { payload = payloadJson === undefined || payloadJson === "" ? null : JSON.parse(payloadJson); } catch {}
    dispatch(event, payload);
  };
  return {
    kind: "desktop",
    async call(cmd, args, body) {
      const call = JSON.stringify({ cmd, args: args ?? {} });
      const reply = await desktopChannel.postMessage(body === undefined ? call : { call, body });
      const r = typeof reply === "string" ? JSON.parse(reply) : reply;
      if (r && Object.prototype.hasOwnProperty.call(r, "err")) throw r.err;
      return r ? r.ok ?? null : null;
    },
    subscribe() {},
  };
}

function serveTransport() {
  const token = serveToken();
  let source = null;
  return {
    kind: "serve",
    async call(cmd, args, body) {
      const headers = { "X-Novra-Token": token, "X-Novra-Window": windowLabel };
      let payload;
      if (body === undefined) {
        headers["Content-Type"] = "application/json";
        payload = JSON.stringify(args ?? {});
      } else {
        headers["Content-Type"] = "application/octet-stream";
        headers["X-Novra-Args"] = encodeURIComponent(JSON.stringify(args ?? {}));
        payload = body;
      }
      let res;
      try {
        res = await fetch(`/__ipc/${encodeURIComponent(cmd)}`, { method: "POST", headers, body: payload });
      } catch (e) {
        throw String(e?.message ?? e);
      }
      const text = await res.text();
      let value = null;
      try { value = text === "" ? null : JSON.parse(text); } catch { value = text; }
      if (!res.ok) throw value && typeof value === "object" && "err" in value ? value.err : String(value);
      return value;
    },
    subscribe() {
      if (source) return;
      const q = new URLSearchParams({ window: windowLabel, token });
      source = new EventSource(`/__ipc/events?${q}`);
      source.onmessage = (m) => {
        try {
          const e = JSON.parse(m.data);
          dispatch(e.event, e.payload ?? null);
        } catch {}
      };
    },
  };
}

const transport = desktopChannel ? desktopTransport() : serveTransport();
export const transportKind = transport.kind;

// Calls the command `name` with one object of camelCase arguments. `body`
// (ArrayBuffer or typed array) carries raw bytes for the few commands that
// take them.
export function invoke(name, args = {}, body = undefined) {
  return transport.call(name, args, body);
}

// Subscribes to an event; returns a function that unsubscribes.
export function listen(event, handler) {
  transport.subscribe();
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
