// Rules of the files view: the filters by kind and their counts, the line
// under each file. Pure, so they can be checked without a window.
import { fileKind } from "./chat/attach-rules.js";

export const FILTERS = [
  { key: "all", label: "files.f.all", icon: "apps", kinds: null },
  { key: "image", label: "files.f.image", icon: "image", kinds: ["image"] },
  { key: "doc", label: "files.f.doc", icon: "description", kinds: ["doc", "pdf", "text"] },
  { key: "sheet", label: "files.f.sheet", icon: "table_chart", kinds: ["sheet"] },
  { key: "code", label: "files.f.code", icon: "code", kinds: ["code"] },
  { key: "media", label: "files.f.media", icon: "movie", kinds: ["audio", "video"] },
  { key: "archive", label: "files.f.archive", icon: "folder_zip", kinds: ["archive", "other"] },
];

// A stored file as an attachment, with its kind by the viewer's rules.
export function entryView(e) {
  const a = { kind: e?.kind, path: e?.path ?? "", name: e?.name ?? "", mime: e?.mime ?? "", size: Number(e?.sizeBytes) || 0 };
  return { ...a, view: fileKind(a.name || a.path, a.mime), modifiedTs: Number(e?.modifiedTs) || 0 };
}

export const inFilter = (f, file) => !f.kinds || f.kinds.includes(file.view);

// The chips: "all" always, the others when they have files; each with its
// count. `active` falls back to "all" when its filter has no file left.
export function filterChips(files, active) {
  const chips = FILTERS.map((f) => ({ ...f, count: files.filter((x) => inFilter(f, x)).length }))
    .filter((c) => c.key === "all" || c.count > 0);
  const current = chips.some((c) => c.key === active) ? active : "all";
  return { chips, active: current };
}

const pad = (n) => String(n).padStart(2, "0");

// "DD.MM HH:MM" of a time in seconds.
export function fileTime(seconds) {
  const d = new Date(Number(seconds) * 1000);
  if (!seconds || Number.isNaN(d.getTime())) return "";
  return `${pad(d.getDate())}.${pad(d.getMonth() + 1)} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}
