// The sanitiser of markup that comes from outside the program (a converted
// document): a single pass that keeps a short list of elements without
// their attributes, drops scripts, frames, styles and every other active or
// foreign element with its content, turns links into marked spans that the
// window opens through its checked opener, and keeps only pictures that are
// embedded data. Nothing it lets through can load anything from outside the
// page or run anything.

const ENTITIES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" };
const escapeHtml = (v) => String(v ?? "").replace(/[&<>"]/g, (c) => ENTITIES[c]);

const DROP_WITH_CONTENT = new Set(["script", "style", "iframe", "frame", "frameset", "object", "embed", "applet", "svg", "math",
  "template", "noscript", "noembed", "noframes", "textarea", "title", "select", "xmp", "plaintext", "head"]);
const ALLOWED = new Set(["p", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "li", "table", "thead", "tbody", "tfoot", "tr", "td",
  "th", "caption", "strong", "b", "em", "i", "u", "s", "del", "sup", "sub", "br", "hr", "blockquote", "pre", "code", "span", "a", "img"]);
const VOID = new Set(["br", "hr", "img"]);
const IMAGE_DATA = /^data:image\/(png|jpe?g|gif|webp|bmp);base64,[A-Za-z0-9+/=\s]*$/i;

const NAMED = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'", nbsp: "\u00a0", colon: ":", tab: "\t", newline: "\n" };

export function decodeEntities(s) {
  return String(s).replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);?/gi, (whole, e) => {
    if (e[0] === "#") {
      const n = e[1] === "x" || e[1] === "X" ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10);
      return Number.isFinite(n) && n >= 0 && n <= 0x10ffff ? String.fromCodePoint(n) : "";
    }
    const v = NAMED[e.toLowerCase()];
    return v === undefined ? whole : v;
  });
}

// An href as a link may take it: http or https only, after entities are
// decoded and control characters and blanks removed; else null.
export function linkTarget(href) {
  const url = decodeEntities(href ?? "").replace(/[\u0000-\u0020\u007f-\u009f\s]/g, "");
  return /^https?:\/\/[^/]/i.test(url) ? url : null;
}

// The attributes of a tag's text after its name, as a map (names lower-cased).
function readAttributes(text) {
  const attrs = new Map();
  const re = /([^\s"'>/=]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+)))?/g;
  for (let m; (m = re.exec(text)); ) attrs.set(m[1].toLowerCase(), m[2] ?? m[3] ?? m[4] ?? "");
  return attrs;
}

// The end of a tag starting at `at` ("<"), honouring quoted values; -1 when
// it never ends.
function tagEnd(s, at) {
  let quote = null;
  for (let i = at + 1; i < s.length; i++) {
    const c = s[i];
    if (quote) {
      if (c === quote) quote = null;
    } else if (c === '"' || c === "'") quote = c;
    else if (c === ">") return i;
  }
  return -1;
}

function openTag(name, attrs) {
  if (name === "a") {
    const url = linkTarget(attrs.get("href"));
    return url ? `<span class="doc-link" data-extlink data-url="${escapeHtml(url)}">` : "<span>";
  }
  if (name === "img") {
    const src = attrs.get("src") ?? "";
    if (!IMAGE_DATA.test(src)) return "";
    const alt = attrs.has("alt") ? ` alt="${escapeHtml(decodeEntities(attrs.get("alt")))}"` : "";
    return `<img src="${escapeHtml(src.replace(/\s+/g, ""))}"${alt} />`;
  }
  if (VOID.has(name)) return `<${name} />`;
  if (name === "td" || name === "th") {
    let extra = "";
    for (const key of ["colspan", "rowspan"]) {
      const v = attrs.get(key);
      if (v !== undefined && /^\d+$/.test(v.trim()) && Number(v) >= 2 && Number(v) <= 1000) extra += ` ${key}="${Number(v)}"`;
    }
    return `<${name}${extra}>`;
  }
  return `<${name}>`;
}

// One pass over the text: comments and unknown tags go (their text stays),
// the content of active and foreign elements goes whole, allowed elements
// keep no attribute but the few stated.
export function sanitizeHtml(input) {
  const s = String(input ?? "");
  let out = "";
  let i = 0;
  while (i < s.length) {
    const lt = s.indexOf("<", i);
    if (lt < 0) {
      out += s.slice(i);
      break;
    }
    out += s.slice(i, lt);
    if (s.startsWith("<!--", lt)) {
      const close = s.indexOf("-->", lt + 4);
      i = close < 0 ? s.length : close + 3;
      continue;
    }
    const m = /^<(\/?)([A-Za-z][A-Za-z0-9]*)/.exec(s.slice(lt, lt + 40));
    const decl = /^<[!?]/.test(s.slice(lt, lt + 2));
    if (!m && !decl) {
      out += "&lt;";
      i = lt + 1;
      continue;
    }
    const end = tagEnd(s, lt);
    if (end < 0) {
      // A tag that never closes: nothing after it can be trusted as text.
      break;
    }
    i = end + 1;
    if (decl) continue;
    const closing = m[1] === "/";
    const name = m[2].toLowerCase();
    if (!closing && DROP_WITH_CONTENT.has(name)) {
      const re = new RegExp(`</${name}\\s*>`, "i");
      const rest = re.exec(s.slice(i));
      i = rest ? i + rest.index + rest[0].length : s.length;
      continue;
    }
    if (!ALLOWED.has(name)) continue;
    if (closing) {
      if (!VOID.has(name)) out += name === "a" ? "</span>" : `</${name}>`;
      continue;
    }
    out += openTag(name, readAttributes(s.slice(lt + 1 + name.length, s[end - 1] === "/" ? end - 1 : end)));
  }
  return out;
}

// Whether converted HTML shows anything: an image, or text once tags and
// non-breaking spaces are gone.
export function hasContent(htmlText) {
  const s = String(htmlText ?? "");
  if (/<img\s/i.test(s)) return true;
  return decodeEntities(s.replace(/<[^>]*>/g, "")).replace(/\u00a0/g, "").trim().length > 0;
}
