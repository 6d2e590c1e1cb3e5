// A message's light markdown as plain text, for every one-line preview (the
// activity feed, the sidebar, the cabinet, desktop notifications). It reads
// the marks the chat renders (app/chat/render.js) and keeps what they mark:
// code without its fences and language line, a link's label, a table's cells,
// a heading or quotation without its sign, emphasis without its stars.

// Word boundaries in any script: "имя_файла_тут" is one word, not a mark.
const NOT_WORD = "[^\\p{L}\\p{N}_]";

function inline(line) {
  return line
    .replace(/`([^`]+)`/g, "$1")
    .replace(/\[([^\]]+)\]\((https?:\/\/[^\s)]+)\)/g, "$1")
    .replace(/~~([^~]+)~~/g, "$1")
    .replace(/\*\*([^*]+)\*\*/g, "$1")
    .replace(new RegExp(`(^|${NOT_WORD})__([^_]+)__(?=${NOT_WORD}|$)`, "gu"), "$1$2")
    .replace(/\*([^*\s][^*]*)\*/g, "$1")
    .replace(new RegExp(`(^|${NOT_WORD})_([^_\\s][^_]*)_(?=${NOT_WORD}|$)`, "gu"), "$1$2");
}

const TABLE_RULE = /^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/;

function proseLine(line) {
  if (TABLE_RULE.test(line) && line.includes("-")) return null;
  let m;
  if (line.includes("|") && /^\s*\|.*\|\s*$/.test(line)) {
    return line.trim().replace(/^\||\|$/g, "").split("|").map((c) => inline(c.trim())).filter(Boolean).join(" · ");
  }
  if ((m = /^(#{1,4})\s+(.*)$/.exec(line))) return inline(m[2]);
  if ((m = /^\s*[-*]\s+(.*)$/.exec(line))) return inline(m[1]);
  if ((m = /^\s*> ?(.*)$/.exec(line))) return inline(m[1]);
  return inline(line);
}

export function markdownPlain(text) {
  const pieces = String(text ?? "").split("```");
  const out = [];
  pieces.forEach((p, i) => {
    if (i % 2 === 1) {
      let code = p;
      const nl = code.indexOf("\n");
      const first = nl < 0 ? "" : code.slice(0, nl).trim();
      if (nl >= 0 && /^\S+$/.test(first)) code = code.slice(nl + 1);
      out.push(code.replace(/^\n+|\n+$/g, ""));
      return;
    }
    const prose = p.replace(/^\n+|\n+$/g, "");
    if (prose.trim()) out.push(prose.split("\n").map(proseLine).filter((l) => l !== null).join("\n"));
  });
  return out.join("\n").replace(/^\s+|\s+$/g, "");
}
