// prefs.json, the front end's file on this computer, and the stores that
// must outlive a full local storage.
//
// Every write reads the file, changes its own part and writes the whole
// object back; writes run one after another so none overwrites another's
// change.
import { invoke } from "../shared/ipc.js";
import { errorText } from "./errors.js";
import { tr } from "./i18n.js";
import { storage } from "./storage.js";

let chain = Promise.resolve();

// Runs change(prefsObject) inside the write chain; change returns the new
// object (or throws to stop the write). Resolves when written.
export function updatePrefs(change, call = invoke) {
  const run = chain.then(async () => {
    const current = await call("local_prefs_read");
    if (current === null || typeof current !== "object" || Array.isArray(current)) throw "prefs.json: не объект";
    const next = change(current);
    await call("local_prefs_write", { prefs: next });
    return next;
  });
  chain = run.catch(() => {});
  return run;
}

const SECRET = /token|session|secret|password/i;

export function withThisComputer(current, section) {
  const old = current.thisComputer;
  if (old !== undefined && !(old && typeof old === "object" && !Array.isArray(old) && old.owner === "this-computer" && old.v === 1))
    throw "prefs.json: раздел другого формата";
  const next = {};
  for (const [k, v] of Object.entries(current)) if (!SECRET.test(k)) next[k] = v;
  next.thisComputer = {
    v: 1,
    owner: "this-computer",
    folders: Array.isArray(section.folders) ? section.folders : [],
    hidden: Array.isArray(section.hidden) ? section.hidden : [],
  };
  return next;
}

// The sidebar's folders and hidden agents while no bridge account is in use.
export function writeThisComputer(section, call = invoke) {
  return updatePrefs((cur) => withThisComputer(cur, section), call);
}

export async function readThisComputer(call = invoke) {
  const cur = await call("local_prefs_read");
  const s = cur && typeof cur === "object" ? cur.thisComputer : null;
  if (s && typeof s === "object" && s.owner === "this-computer" && s.v === 1)
    return { folders: s.folders ?? [], hidden: s.hidden ?? [] };
  return { folders: [], hidden: [] };
}

// ---- values that must not be lost to a full local storage ----
//
// A durable value lives in local storage; when a write there fails it is
// kept under "storeSpill" in prefs.json until local storage takes it again.
const SPILL = "storeSpill";
let spilled = {};
let noticeShown = false;

export async function loadSpill(call = invoke) {
  try {
    const cur = await call("local_prefs_read");
    const s = cur && typeof cur === "object" ? cur[SPILL] : null;
    spilled = s && typeof s === "object" && !Array.isArray(s) ? { ...s } : {};
  } catch {
    spilled = {};
  }
  return spilled;
}

export function durableGet(key, fallback, store = storage) {
  if (Object.prototype.hasOwnProperty.call(spilled, key)) return spilled[key] ?? fallback;
  return store.getJson(key, fallback);
}

export function durableSet(key, value, { store = storage, call = invoke, notify = () => {} } = {}) {
  if (store.setJson(key, value)) {
    if (Object.prototype.hasOwnProperty.call(spilled, key)) {
      delete spilled[key];
      return updatePrefs((cur) => {
        const next = { ...cur };
        const s = { ...(cur[SPILL] ?? {}) };
        delete s[key];
        if (Object.keys(s).length) next[SPILL] = s;
        else delete next[SPILL];
        return next;
      }, call).then(() => "local", () => "local");
    }
    return Promise.resolve("local");
  }
  spilled[key] = value;
  if (!noticeShown) {
    noticeShown = true;
    notify(tr("store.spilled"));
  }
  return updatePrefs((cur) => ({ ...cur, [SPILL]: { ...(cur[SPILL] ?? {}), [key]: value } }), call).then(
    () => "file",
    (e) => {
      notify(tr("store.lost", { err: errorText(e) }));
      return "lost";
    });
}

export function resetSpillNotice() {
  noticeShown = false;
}

// ---- the company brand kept for the next start ----
// A logo is a data URL; a big one would crowd local storage and push the
// outbox out, so only small ones are kept (the bridge gives it again).
export const MAX_STORED_LOGO = 48 * 1024;

export function brandForStorage(brand) {
  const name = String(brand?.name ?? "");
  const logo = String(brand?.logo ?? "");
  return { name, logo: logo.length <= MAX_STORED_LOGO ? logo : "" };
}

export function storeBrand(scope, brand, store = storage) {
  const b = brandForStorage(brand);
  const key = `novra.brand.v2:${scope}`;
  if (!b.name && !b.logo) store.remove(key);
  else store.setJson(key, b);
}

export function readBrand(scope, store = storage) {
  const v = store.getJson(`novra.brand.v2:${scope}`, null);
  if (!v || typeof v !== "object") return { name: "", logo: "" };
  return { name: String(v.name ?? ""), logo: String(v.logo ?? "") };
}
