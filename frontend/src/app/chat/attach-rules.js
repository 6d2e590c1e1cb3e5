// Rules of attachments and voice input: limits of what a message may carry,
// how a file is stored, what kind a file is, how sizes and times read, the
// recorder's type. Pure functions, so they can be checked without a window.
import { sizeText } from "../../ui/i18n.js";

export const MAX_PENDING = 10;
export const MAX_FILE_MB = 200;
const MIB = 1024 * 1024;
export const MAX_FILE_BYTES = MAX_FILE_MB * MIB;
// From this size the bytes go as the request body: a data URL in JSON would
// be a third larger and built in memory twice.
export const RAW_FROM_BYTES = 16 * MIB;

// What becomes of each chosen file, in order: {file, way: "raw" | "json"}
// to store it, {file, refuse: "tooBig"} to skip it, {file, refuse:
// "tooMany"} to stop there. `pending` counts the files already pending or
// being stored. A file without a size (a dropped path) is never too big here.
export function planAttach(pending, files) {
  const steps = [];
  let n = pending;
  for (const file of files) {
    if (n >= MAX_PENDING) {
      steps.push({ file, refuse: "tooMany" });
      break;
    }
    const size = Number(file?.size);
    if (size > MAX_FILE_BYTES) {
      steps.push({ file, refuse: "tooBig" });
      continue;
    }
    steps.push({ file, way: size >= RAW_FROM_BYTES ? "raw" : "json" });
    n++;
  }
  return steps;
}

// The header value that carries a file's name with its raw bytes.
export const encodeFileName = (name) => encodeURIComponent(String(name ?? ""));

// The last part of a path, with either separator.
export function lastPathPart(path) {
  const parts = String(path ?? "").split(/[\\/]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : String(path ?? "");
}

// Whether a drag position (physical pixels of the page) lies inside the
// rectangle of the chat column (CSS pixels) and outside every window drag
// region.
export function dropInside(position, ratio, rect, dragRects = []) {
  if (!position || !rect) return false;
  const r = Number(ratio) > 0 ? Number(ratio) : 1;
  const x = Number(position.x) / r;
  const y = Number(position.y) / r;
  if (!Number.isFinite(x) || !Number.isFinite(y)) return false;
  const within = (b) => x >= b.left && x < b.right && y >= b.top && y < b.bottom;
  return within(rect) && !dragRects.some(within);
}

// ---- kinds, icons, sizes ----

const BY_EXT = {
  image: "jpg jpeg png gif webp bmp svg heic heif avif ico tif tiff",
  video: "mp4 mov webm mkv avi m4v 3gp",
  audio: "mp3 wav ogg oga m4a aac flac opus weba",
  archive: "zip tar gz tgz bz2 xz 7z rar",
  sheet: "xlsx xls csv tsv ods",
  doc: "docx doc rtf odt pages",
  code: "py js ts tsx jsx rs json html htm xml css scss java kt kts swift c cpp h hpp go rb php sh bash zsh yml yaml toml ini sql vue svelte dart lua pl r",
  text: "txt md markdown log text conf cfg env",
};
const EXT_KIND = new Map();
for (const [kind, list] of Object.entries(BY_EXT)) for (const ext of list.split(" ")) EXT_KIND.set(ext, kind);

export const ICONS = {
  image: "image", video: "movie", audio: "audio_file", pdf: "picture_as_pdf", archive: "folder_zip",
  sheet: "table_chart", doc: "description", code: "code", text: "article", other: "draft",
};

// The lower-cased text after the last "." of a name, "" without one.
export function extOf(name) {
  const base = lastPathPart(name);
  const dot = base.lastIndexOf(".");
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : "";
}

// A file's kind from its name and MIME type.
export function fileKind(name, mime) {
  const ext = extOf(name);
  const m = String(mime ?? "").toLowerCase();
  if (m.includes("pdf") || ext === "pdf") return "pdf";
  if (EXT_KIND.has(ext)) return EXT_KIND.get(ext);
  if (m.startsWith("image/")) return "image";
  if (m.startsWith("video/")) return "video";
  if (m.startsWith("audio/")) return "audio";
  if (/zip|compressed|tar/.test(m)) return "archive";
  if (/spreadsheet|csv|excel/.test(m)) return "sheet";
  if (/word|rtf|opendocument\.text/.test(m)) return "doc";
  if (/json|javascript|xml|html/.test(m)) return "code";
  if (m.startsWith("text/")) return "text";
  return "other";
}

// How an attachment of a message is shown: "image" (thumbnail), "audio"
// (player) or "file" (card). The record's own kind counts for pictures and
// voice messages whose names say nothing.
export function attachmentView(a) {
  const kind = fileKind(a?.name || a?.path, a?.mime);
  if (kind === "image" || a?.kind === "image") return "image";
  if (kind === "audio" || a?.kind === "audio") return "audio";
  return "file";
}

// The second line of a file card: "<EXTENSION> · <size>", the MIME subtype
// upper-cased, or the word for a file.
export function cardMeta(a, fileWord, lang = "ru") {
  const ext = extOf(a?.name || a?.path);
  const known = a?.size !== undefined && a?.size !== null && Number(a.size) >= 0;
  if (ext) return known ? `${ext.toUpperCase()} · ${sizeText(a.size, lang)}` : ext.toUpperCase();
  const sub = String(a?.mime ?? "").split(";")[0].split("/")[1];
  return sub ? sub.toUpperCase() : fileWord;
}

// The MIME type a stored file's bytes are shown with: the record's own,
// else one from the name for the kinds the window draws itself.
const EXT_MIME = {
  jpg: "image/jpeg", jpeg: "image/jpeg", png: "image/png", gif: "image/gif", webp: "image/webp", bmp: "image/bmp",
  svg: "image/svg+xml", avif: "image/avif", ico: "image/x-icon", mp3: "audio/mpeg", wav: "audio/wav", ogg: "audio/ogg",
  oga: "audio/ogg", m4a: "audio/mp4", aac: "audio/aac", flac: "audio/flac", opus: "audio/ogg", weba: "audio/webm",
  webm: "video/webm", mp4: "video/mp4", txt: "text/plain", md: "text/markdown", csv: "text/csv", json: "application/json",
};
export function mimeOf(a) {
  const own = String(a?.mime ?? "").trim();
  if (own && own !== "application/octet-stream") return own;
  return EXT_MIME[extOf(a?.name || a?.path)] ?? (own || "application/octet-stream");
}

// The first six non-blank lines of a text file, at most 600 characters;
// sheets read with " · " between their cells.
export function snippetOf(text, kind) {
  let t = String(text ?? "");
  if (kind === "sheet") t = t.replace(/,/g, " · ");
  const lines = t.split(/\r?\n/).filter((l) => l.trim()).slice(0, 6);
  return lines.join("\n").slice(0, 600);
}

// ---- times and recordings ----

// Minutes and two-digit seconds.
export function clockText(ms) {
  const s = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// The player's time: the length when idle; the position and the length
// while playing (the length left out while unknown).
export function playerTime({ playing, positionMs, lengthMs }) {
  const known = Number(lengthMs) > 0;
  if (!playing) return clockText(known ? lengthMs : positionMs);
  return known ? `${clockText(positionMs)} / ${clockText(lengthMs)}` : clockText(positionMs);
}

// The place to seek to for a press at `x` on a bar from `left` of `width`.
export function seekFraction(x, left, width) {
  if (!(width > 0)) return 0;
  return Math.min(1, Math.max(0, (x - left) / width));
}

export const RECORDER_TYPES = ["audio/mp4", "audio/webm", "audio/ogg", "audio/wav"];

// The first type the recorder supports, "" to leave it to the recorder.
export function recorderType(isSupported) {
  for (const t of RECORDER_TYPES) {
    try {
      if (isSupported(t)) return t;
    } catch {}
  }
  return "";
}

// The type a finished recording is sent with.
export const recordingType = (recorderMime, chosen) => String(recorderMime || chosen || "audio/webm");

// The field's text with a dictated piece added after a blank.
export function appendDictation(value, piece) {
  const v = String(value ?? "");
  const p = String(piece ?? "").trim();
  if (!p) return v;
  if (!v) return p;
  return /\s$/.test(v) ? v + p : `${v} ${p}`;
}

// A 16-bit PCM WAV file of one channel from blocks of samples in -1…1 (what
// Web Audio gives), for platforms whose recorder cannot encode.
export function wavFromSamples(blocks, rate) {
  const n = blocks.reduce((sum, b) => sum + b.length, 0);
  const out = new Uint8Array(44 + n * 2);
  const view = new DataView(out.buffer);
  const text = (at, s) => [...s].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  text(0, "RIFF");
  view.setUint32(4, 36 + n * 2, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true); // PCM
  view.setUint16(22, 1, true); // one channel
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, n * 2, true);
  let at = 44;
  for (const b of blocks) {
    for (let i = 0; i < b.length; i++) {
      const v = Math.max(-1, Math.min(1, Number(b[i]) || 0));
      view.setInt16(at, v < 0 ? Math.round(v * 0x8000) : Math.round(v * 0x7fff), true);
      at += 2;
    }
  }
  return out;
}
