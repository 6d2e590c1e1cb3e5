// A letter shown in the office: web addresses in plain text, and the
// letter's own layout made safe to show in an isolated frame. The frame
// runs no scripts and reaches no network: remote pictures, refreshes, forms
// and embedded pages are taken out, and every link is turned into a marker
// address that the window itself opens in the system browser.

const TLDS = "ru|рф|com|net|org|io|app|dev|info|biz|su|by|kz|ua|me|co|pro|online|site|store|shop|tech|ai";
const RUN = "[^\\s<>\"'«»]";
const TAIL = `(?::\\d{2,5})?(?:[/?#]${RUN}*)?`;
const ADDRESS = new RegExp(
  `(?:https?://|www\\.)${RUN}+|(?<![\\p{L}\\p{N}@./_-])(?:[\\p{L}\\p{N}](?:[\\p{L}\\p{N}-]*[\\p{L}\\p{N}])?\\.)+(?:${TLDS})(?![\\p{L}\\p{N}_@-]|\\.[\\p{L}\\p{N}])${TAIL}`,
  "giu",
);
const TRAILING = /[.,;:!?)\]"'»…]$/;

function trimAddress(text) {
  let t = text;
  while (TRAILING.test(t)) {
    const cut = t.slice(0, -1);
    if (t.endsWith(")") && (cut.match(/\(/g) ?? []).length > (cut.match(/\)/g) ?? []).length) break;
    t = cut;
  }
  return t;
}

// [{text, url?}]: the text cut into plain pieces and addresses.
export function findAddresses(text) {
  const s = String(text ?? "");
  const out = [];
  let at = 0;
  for (const m of s.matchAll(ADDRESS)) {
    const found = trimAddress(m[0]);
    if (!found || found.toLowerCase() === "www.") continue;
    if (m.index > at) out.push({ text: s.slice(at, m.index) });
    out.push({ text: found, url: /^https?:\/\//i.test(found) ? found : `https://${found}` });
    at = m.index + found.length;
  }
  if (at < s.length) out.push({ text: s.slice(at) });
  return out;
}

export const isWebAddress = (u) => {
  try {
    const p = new URL(u);
    return p.protocol === "http:" || p.protocol === "https:";
  } catch {
    return false;
  }
};

export const LINK_MARK = "about:blank#novra-link-";

const REMOVED = "script,noscript,form,iframe,frame,frameset,object,embed,applet,link,base,meta,input,button,select,textarea,audio,video,source,track,portal";

// The letter's HTML as the frame may show it: nothing that runs, moves or
// reaches the network stays; http links point at the marker address.
export function safeLetter(htmlText, token) {
  const doc = new DOMParser().parseFromString(String(htmlText ?? ""), "text/html");
  for (const el of doc.querySelectorAll(REMOVED)) el.remove();
  for (const el of doc.querySelectorAll("*")) {
    for (const a of [...el.attributes]) {
      const name = a.name.toLowerCase();
      const value = a.value.trim().toLowerCase();
      if (name.startsWith("on") || name === "srcset" || name === "formaction" || name === "ping" || name === "target") el.removeAttribute(a.name);
      else if ((name === "src" || name === "background" || name === "poster" || name === "xlink:href" || name === "action" || name === "data")
        && !value.startsWith("data:image/")) el.removeAttribute(a.name);
      else if (name === "style" && /url\s*\(|@import|expression/i.test(a.value)) el.removeAttribute(a.name);
    }
  }
  for (const st of doc.querySelectorAll("style")) st.textContent = st.textContent.replace(/@import[^;]*;?/gi, "").replace(/url\s*\([^)]*\)/gi, "none");
  // Web addresses written as plain text become links too.
  const walker = doc.createTreeWalker(doc.body ?? doc.documentElement, NodeFilter.SHOW_TEXT);
  const nodes = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.nodeValue.includes(".") && !n.parentElement?.closest("a,style,title")) nodes.push(n);
  }
  for (const n of nodes) {
    const parts = findAddresses(n.nodeValue);
    if (!parts.some((p) => p.url)) continue;
    const frag = doc.createDocumentFragment();
    for (const p of parts) {
      if (!p.url) frag.append(doc.createTextNode(p.text));
      else {
        const a = doc.createElement("a");
        a.setAttribute("href", p.url);
        a.textContent = p.text;
        frag.append(a);
      }
    }
    n.replaceWith(frag);
  }
  for (const a of doc.querySelectorAll("a[href], area[href]")) {
    const href = a.getAttribute("href").trim();
    if (isWebAddress(href)) {
      a.setAttribute("href", `${LINK_MARK}${token}=${encodeURIComponent(href)}`);
      if (!a.getAttribute("title")) a.setAttribute("title", href);
    } else if (!href.startsWith("#")) a.removeAttribute("href");
  }
  const head = doc.head ?? doc.documentElement.insertBefore(doc.createElement("head"), doc.body);
  const csp = doc.createElement("meta");
  csp.setAttribute("http-equiv", "Content-Security-Policy");
  csp.setAttribute("content", "default-src 'none'; style-src 'unsafe-inline'; img-src data:; font-src data:");
  head.prepend(csp);
  const ref = doc.createElement("meta");
  ref.setAttribute("name", "referrer");
  ref.setAttribute("content", "no-referrer");
  head.prepend(ref);
  return `<!doctype html>${doc.documentElement.outerHTML}`;
}

// The address a marker link stands for, when it carries this token.
export function markedAddress(location, token) {
  const prefix = `${LINK_MARK}${token}=`;
  if (!String(location).startsWith(prefix)) return null;
  let url;
  try {
    url = decodeURIComponent(String(location).slice(prefix.length));
  } catch {
    return null;
  }
  return isWebAddress(url) ? url : null;
}

export function newToken(bytes = 16) {
  const b = crypto.getRandomValues(new Uint8Array(bytes));
  return [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
}

// Mounts the letter into a sandboxed frame: its document is written from
// here (a frame's own source document would be refused by the window's
// content rules), a link press opens the address through `openLink` and
// shows the letter again; any other navigation shows the letter once more
// and is then left alone.
export function mountLetter(frame, htmlText, openLink, onHeight) {
  let token = newToken();
  let reloaded = false;
  let written = "";
  const measure = () => {
    try {
      const d = frame.contentDocument;
      const px = Math.max(160, Math.max(d.documentElement.scrollHeight, d.body?.scrollHeight ?? 0) + 2);
      frame.style.height = `${px}px`;
      onHeight?.(px);
    } catch {}
  };
  const watch = () => {
    try {
      frame.contentWindow.addEventListener("hashchange", inspect);
    } catch {}
  };
  const write = () => {
    try {
      const d = frame.contentDocument;
      d.open();
      d.write(safeLetter(htmlText, token));
      d.close();
      written = frame.contentWindow.location.href;
    } catch {
      return;
    }
    watch();
    measure();
    setTimeout(measure, 250);
    setTimeout(measure, 1200);
  };
  function inspect() {
    let where = "";
    try {
      where = frame.contentWindow.location.href;
    } catch {
      where = "?";
    }
    if (where === written || where === "about:blank" || !where) return;
    const url = markedAddress(where, token);
    if (url) {
      openLink(url);
      token = newToken();
      return reset();
    }
    if (!reloaded) {
      reloaded = true;
      token = newToken();
      reset();
    }
  }
  // Back to a blank document of the window's own, then the letter again.
  function reset() {
    written = "";
    try {
      frame.contentWindow.location.replace("about:blank");
    } catch {
      write();
    }
  }
  frame.addEventListener("load", () => {
    let where = "";
    try {
      where = frame.contentWindow.location.href;
    } catch {
      where = "?";
    }
    // A blank document is one to write the letter into; one that already
    // holds the letter (some engines report a written document as blank
    // too) is left as it is.
    if (where === "about:blank") {
      let empty = true;
      try {
        empty = !frame.contentDocument?.body?.childElementCount;
      } catch {}
      if (empty) write();
      return;
    }
    inspect();
  });
  write();
}
