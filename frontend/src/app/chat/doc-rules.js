// Rules of the document viewer: which view a file gets, the size checks of
// a DOCX before it is unpacked (the sanitiser every converted document
// passes through is ui/sanitize.js), and the arithmetic of the PDF view
// (scale, zoom steps, which page is current, which pages are drawn, which
// canvases go). Pure functions, so they can be checked without a window.
import { extOf, fileKind } from "./attach-rules.js";
import { tr } from "../../ui/i18n.js";

const MIB = 1024 * 1024;
export const DOCX_MAX_BYTES = 30 * MIB;
export const DOCX_MAX_UNPACKED = 200 * MIB;
const DOCX_MIME = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

// "pdf", "docx", "image", "video", "audio", "text" (text, code and sheets),
// or "none" for a placeholder.
export function docView(a) {
  const kind = fileKind(a?.name || a?.path, a?.mime);
  const ext = extOf(a?.name || a?.path);
  if (kind === "pdf") return "pdf";
  if (kind === "doc" && (ext === "docx" || (!ext && String(a?.mime ?? "").toLowerCase().startsWith(DOCX_MIME)))) return "docx";
  if (kind === "image" || kind === "video" || kind === "audio") return kind;
  if (kind === "text" || kind === "code" || kind === "sheet") return "text";
  return "none";
}

const tooLarge = () => tr("doc.too.large.unpacked");

// Why a DOCX is not previewed, or null: its own size, or the sizes its ZIP
// directory announces once unpacked (read from the end-of-directory record
// within the last 65,557 bytes). Nothing is unpacked to find out.
export function docxRefusal(bytes) {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  if (b.length > DOCX_MAX_BYTES) return tr("doc.too.large");
  const view = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const from = Math.max(0, b.length - 65557);
  let end = -1;
  for (let i = b.length - 22; i >= from; i--) {
    if (view.getUint32(i, true) === 0x06054b50) {
      end = i;
      break;
    }
  }
  if (end < 0) return null; // not a ZIP the checks can read: the converter says what is wrong
  const count = view.getUint16(end + 10, true);
  const dirSize = view.getUint32(end + 12, true);
  const dirAt = view.getUint32(end + 16, true);
  if (dirAt === 0xffffffff || count === 0xffff) return tooLarge();
  let total = 0;
  let at = dirAt;
  for (let n = 0; n < count && at + 46 <= b.length && at < dirAt + dirSize + 46; n++) {
    if (view.getUint32(at, true) !== 0x02014b50) break;
    const size = view.getUint32(at + 24, true);
    total += size === 0xffffffff ? 4 * 1024 * MIB : size;
    if (total > DOCX_MAX_UNPACKED) return tooLarge();
    at += 46 + view.getUint16(at + 28, true) + view.getUint16(at + 30, true) + view.getUint16(at + 32, true);
  }
  return null;
}

// ---- the PDF view ----

export const ZOOM_STEPS = [0.25, 0.5, 0.75, 1, 1.25, 1.5, 2, 3, 4];
const clampScale = (v) => Math.min(4, Math.max(0.25, v));

export function fitWidth(areaWidth, pageWidth) {
  if (!(areaWidth > 0) || !(pageWidth > 0)) return 1;
  return clampScale((areaWidth - 32) / pageWidth);
}

export const pdfScale = (fit, zoom) => clampScale(fit * zoom);

// The next step above (dir 1) or below (-1) the zoom.
export function nextZoom(zoom, dir) {
  if (dir > 0) return ZOOM_STEPS.find((z) => z > zoom + 1e-9) ?? ZOOM_STEPS[ZOOM_STEPS.length - 1];
  return [...ZOOM_STEPS].reverse().find((z) => z < zoom - 1e-9) ?? ZOOM_STEPS[0];
}

// The device pixel ratio a page canvas is drawn at: at most 6,000,000 pixels.
export function canvasRatio(cssWidth, cssHeight, dpr, maxPixels = 6_000_000) {
  const r = dpr > 0 ? dpr : 1;
  const pixels = cssWidth * r * cssHeight * r;
  return pixels <= maxPixels ? r : Math.sqrt(maxPixels / (cssWidth * cssHeight));
}

// Whether a scroll area is at its end: it scrolls at all, and what is left
// below the visible part is under one pixel (fractional scroll positions).
export function scrolledToEnd(scrollTop, clientHeight, scrollHeight) {
  return scrollHeight - clientHeight > 1 && scrollTop + clientHeight >= scrollHeight - 1;
}

// Pages (1-based) within half a viewport above or below the visible part;
// `tops` are the pages' tops in the scroll area, `height` one page's height.
export function pagesInRange(tops, height, scrollTop, viewHeight) {
  const from = scrollTop - viewHeight / 2;
  const to = scrollTop + viewHeight * 1.5;
  const out = [];
  tops.forEach((top, i) => {
    if (top + height >= from && top <= to) out.push(i + 1);
  });
  return out;
}

// The current page: the last whose top is at most 40 pixels below the top
// of the visible part; with the area scrolled to its very end (`atEnd`: it
// scrolls, and no more is left below) the last page, whose top may never
// come that high when the area is taller than a page.
export function currentPage(tops, scrollTop, atEnd = false) {
  if (atEnd && tops.length) return tops.length;
  let page = 1;
  tops.forEach((top, i) => {
    if (top <= scrollTop + 40) page = i + 1;
  });
  return page;
}

// Which drawn pages to free so that at most max(6, pages in range) stay:
// the farthest from the current page first, at equal distance the higher.
export function pagesToFree(drawn, current, inRangeCount) {
  const keep = Math.max(6, inRangeCount);
  if (drawn.length <= keep) return [];
  const order = [...drawn].sort((a, b) => Math.abs(b - current) - Math.abs(a - current) || b - a);
  return order.slice(0, drawn.length - keep);
}
