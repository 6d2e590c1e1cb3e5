// Rules of the in-chat search: which messages match, the counter's text,
// stepping through the matches. Pure, so they can be checked without a window.

// Indexes of the messages whose text contains the trimmed query, any case.
export function searchMatches(list, query) {
  const q = String(query ?? "").trim().toLowerCase();
  if (!q) return [];
  const out = [];
  list.forEach((m, i) => {
    if (String(m?.text ?? "").toLowerCase().includes(q)) out.push(i);
  });
  return out;
}

// "k/n"; "0/0" for an empty query; the word for none when there is text
// without a match.
export function searchCounter(query, matches, current, noneWord) {
  if (!String(query ?? "").trim()) return "0/0";
  if (!matches.length) return noneWord;
  return `${current + 1}/${matches.length}`;
}

// The next (step +1) or previous (-1) match, wrapping at both ends.
export const stepMatch = (current, count, step) => (count ? (((current + step) % count) + count) % count : -1);

// Where a query occurs in a text, any case: [start, end] pairs.
export function occurrences(text, query) {
  const q = String(query ?? "").trim().toLowerCase();
  const t = String(text ?? "").toLowerCase();
  const out = [];
  if (!q) return out;
  for (let at = t.indexOf(q); at >= 0; at = t.indexOf(q, at + q.length)) out.push([at, at + q.length]);
  return out;
}
