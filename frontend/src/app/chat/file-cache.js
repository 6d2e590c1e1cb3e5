// Contents of stored files that the window shows (thumbnails, audio, text
// snippets), read once through the native side and kept as blob: URLs.
//
// The cache is bounded: a long chat full of pictures must not keep every
// file of it in memory for the window's life. Entries are kept up to
// `maxTotal` bytes together, the least recently used leaving first; a file
// larger than `maxEntry` is never kept and lives only while it is in use.
// A URL leaves with its entry (it is revoked), so a caller holds a lease
// while it needs the URL to stay valid (an audio element playing, an image
// loading) and releases it afterwards; leased entries are never evicted.
// A picture already drawn stays on screen after its URL was revoked.

const MIB = 1024 * 1024;

export function makeFileCache({
  read, // async (path) -> Base64 text of the file
  toBlob = base64Blob,
  createUrl = (blob) => URL.createObjectURL(blob),
  revokeUrl = (url) => URL.revokeObjectURL(url),
  maxTotal = 64 * MIB,
  maxEntry = 8 * MIB,
} = {}) {
  const entries = new Map(); // path -> entry; Map order is the use order, oldest first
  const loading = new Map(); // path -> promise of an entry, so one read serves all callers
  let total = 0;

  function drop(path, e) {
    if (entries.get(path) === e) {
      entries.delete(path);
      if (e.kept) total -= e.size;
    }
    revokeUrl(e.url);
    e.alive = false;
  }

  function trim() {
    for (const [path, e] of entries) {
      if (total <= maxTotal) break;
      if (e.leases === 0) drop(path, e);
    }
  }

  function touch(path, e) {
    entries.delete(path);
    entries.set(path, e);
  }

  async function load(path, mime) {
    const base64 = await read(path);
    const blob = toBlob(String(base64 ?? ""), mime);
    const e = { url: createUrl(blob), blob, size: blob.size, mime, leases: 0, kept: blob.size <= maxEntry, alive: true };
    if (e.kept) {
      entries.set(path, e);
      total += e.size;
    }
    return e;
  }

  function lease(path, e) {
    e.leases++;
    let released = false;
    return {
      url: e.url,
      blob: e.blob,
      size: e.size,
      mime: e.mime,
      release() {
        if (released) return;
        released = true;
        e.leases--;
        if (e.leases > 0 || !e.alive) return;
        if (!e.kept) drop(path, e);
        else trim();
      },
    };
  }

  return {
    // A lease on the file's content: {url, blob, size, mime, release}.
    // Fails with the native side's error text; a failure is not kept.
    async open(path, mime = "application/octet-stream") {
      const key = String(path ?? "");
      const have = entries.get(key);
      if (have) {
        touch(key, have);
        return lease(key, have);
      }
      let e;
      do {
        let pending = loading.get(key);
        if (!pending) {
          pending = load(key, mime).finally(() => loading.delete(key));
          loading.set(key, pending);
        }
        e = await pending;
        // Gone before this caller got to it (released by another caller of
        // the same read, or evicted meanwhile): read it again.
      } while (!e.alive);
      const l = lease(key, e);
      if (e.kept && entries.get(key) === e) touch(key, e);
      trim();
      return l;
    },
    // Whether a path's content is held now.
    has: (path) => entries.has(String(path ?? "")),
    stats: () => ({ count: entries.size, total }),
    // Forgets everything not in use (an account change, a cleared chat).
    clear() {
      for (const [path, e] of [...entries]) if (e.leases === 0) drop(path, e);
    },
  };
}

export function base64Blob(base64, mime) {
  const text = String(base64 ?? "");
  const comma = text.startsWith("data:") ? text.indexOf(",") : -1;
  const bin = atob(comma >= 0 ? text.slice(comma + 1) : text);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new Blob([bytes], { type: mime || "application/octet-stream" });
}
