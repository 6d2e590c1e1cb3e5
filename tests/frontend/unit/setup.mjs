// What the front end's modules expect of a page, for running them in node.
globalThis.location ??= { pathname: "/index.html", search: "" };
export const src = new URL("../../../frontend/src/", import.meta.url);

// A local storage stand-in; `full` makes every write fail as a full quota does.
export function memoryStorage(initial = {}) {
  const map = new Map(Object.entries(initial));
  const area = {
    full: false,
    get length() {
      return map.size;
    },
    key: (i) => [...map.keys()][i] ?? null,
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem(k, v) {
      if (area.full) throw new DOMException("quota", "QuotaExceededError");
      map.set(k, String(v));
    },
    removeItem: (k) => map.delete(k),
    dump: () => Object.fromEntries(map),
  };
  return area;
}
