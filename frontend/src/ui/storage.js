// The web view's local storage, and the keys of per-account stores.
//
// Storage failures (full, disabled) never break a screen: reads give the
// default, writes report false so that the few stores that must not lose
// data (the outbox) can keep it elsewhere.

export const MAIN_BRIDGE = "https://bridge.novra.app";
export const RESERVE_BRIDGE = "https://bridge-reserve.novra.app:9443";

export function makeStorage(backend) {
  const area = () => {
    try {
      return backend();
    } catch {
      return null;
    }
  };
  return {
    get(key) {
      try {
        const v = area()?.getItem(key);
        return v === undefined ? null : v;
      } catch {
        return null;
      }
    },
    set(key, value) {
      try {
        area().setItem(key, String(value));
        return true;
      } catch {
        return false;
      }
    },
    remove(key) {
      try {
        area()?.removeItem(key);
      } catch {}
    },
    getJson(key, fallback) {
      const text = this.get(key);
      if (text === null) return fallback;
      try {
        const v = JSON.parse(text);
        return v ?? fallback;
      } catch {
        return fallback;
      }
    },
    setJson(key, value) {
      let text;
      try {
        text = JSON.stringify(value);
      } catch {
        return false;
      }
      return this.set(key, text);
    },
    keys() {
      try {
        const a = area();
        const out = [];
        for (let i = 0; i < (a?.length ?? 0); i++) out.push(a.key(i));
        return out;
      } catch {
        return [];
      }
    },
  };
}

export const storage = makeStorage(() => globalThis.localStorage);

// The account key of the older layout: the login, else the tenant id, else
// "local". Two accounts of the same login on different bridges shared it.
export function legacyAccountKey({ login, tenantId } = {}) {
  const k = String(login || tenantId || "local").trim().toLowerCase();
  return k || "local";
}

// The bridge as it names an account: origin and path, lower-cased, without
// a trailing slash; the two built-in entrances are one bridge.
export function bridgeScope(bridge) {
  const text = String(bridge ?? "").trim();
  if (!text) return "";
  let u;
  try {
    u = new URL(text);
  } catch {
    return text.toLowerCase().replace(/\/+$/, "");
  }
  const origin = u.origin.toLowerCase();
  if (origin === new URL(RESERVE_BRIDGE).origin || origin === new URL(MAIN_BRIDGE).origin) return MAIN_BRIDGE;
  const path = u.pathname.replace(/\/+$/, "");
  return (origin + path).toLowerCase();
}

// The key of one account's stores: bridge, tenant and login together, so an
// account never reads another's outbox or drafts; "local" without a sign-in.
export function accountKey({ login, tenantId, bridge } = {}) {
  const l = String(login ?? "").trim().toLowerCase();
  const t = String(tenantId ?? "").trim().toLowerCase();
  if (!l && !t) return "local";
  return `b:${bridgeScope(bridge)}|t:${t}|u:${l}`;
}

// Stores kept per account. Their older keys (by login alone) are moved
// under the new key once, when the new key is still empty.
export const ACCOUNT_STORES = [
  "novra.outbox",
  "novra.composer.drafts",
  "novra.unsure",
  "novra.filefails",
  "novra.pinned",
  "novra.account.agents",
];

export function accountStoreKey(base, account) {
  return `${base}:${accountKey(account)}`;
}

export function migrateAccountStores(account, store = storage) {
  const fresh = accountKey(account);
  const old = legacyAccountKey(account);
  for (const base of ACCOUNT_STORES) {
    const target = `${base}:${fresh}`;
    const legacy = base === "novra.account.agents" ? `${base}:account:${old}` : `${base}:${old}`;
    if (legacy === target) continue;
    const legacyValue = store.get(legacy);
    if (legacyValue === null) continue;
    if (store.get(target) === null && !store.set(target, legacyValue)) continue;
    store.remove(legacy);
  }
  // The outbox of a version without accounts.
  const bare = store.get("novra.outbox");
  if (bare !== null) {
    const target = `novra.outbox:${fresh}`;
    const cur = store.getJson(target, []);
    let moved;
    if (!(Array.isArray(cur) && cur.length)) {
      moved = store.set(target, bare);
    } else {
      // Both hold queued messages: keep them all rather than drop either.
      let older = [];
      try {
        older = JSON.parse(bare);
      } catch {}
      const seen = new Set(cur.map((m) => m?.clientMsgId).filter(Boolean));
      const extra = Array.isArray(older) ? older.filter((m) => !(m?.clientMsgId && seen.has(m.clientMsgId))) : [];
      moved = store.setJson(target, [...extra, ...cur]);
    }
    if (moved) store.remove("novra.outbox");
  }
  // Bare per-account keys of the composer from an older version.
  for (const base of ["novra.composer.drafts", "novra.unsure", "novra.filefails"]) store.remove(base);
}
