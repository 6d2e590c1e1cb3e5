// The sidebar's rules: how agents are grouped, how folders, hidden agents
// and pins change, how unread counts follow the bridge, and what an address
// is called. Pure functions, so they can be checked without a window.

export const PIN_LIMIT = 20;
export const PIN_ID = /^[A-Za-z0-9][A-Za-z0-9_-]{0,31}$/;

const RECENT_WINDOW_S = 48 * 3600;

// The sidebar's groups for a search text. Each group: {kind, title key or
// folder, rows: [agent], collapsed}. Empty groups are left out.
export function groupAgents({ agents, search = "", prefs = { folders: [], hidden: [] }, pins = [], recent = {},
  nowSeconds = Date.now() / 1000, collapsed = [], hiddenExpanded = false }) {
  const q = search.trim().toLowerCase();
  const matches = (a) => !q || String(a.name ?? "").toLowerCase().includes(q) || String(a.role ?? "").toLowerCase().includes(q);
  const hidden = new Set(prefs.hidden ?? []);
  const inFolder = new Map();
  for (const f of prefs.folders ?? []) for (const id of f.agentIds ?? []) if (!inFolder.has(id)) inFolder.set(id, f.id);
  const zura = (a) => String(a.id).startsWith("zura~");
  const own = agents.filter((a) => !zura(a));
  const byId = new Map(agents.map((a) => [a.id, a]));
  const pinSet = new Set(pins);

  const groups = [];
  const pinned = pins.map((id) => byId.get(id)).filter((a) => a && !zura(a) && !hidden.has(a.id) && matches(a));
  if (pinned.length) groups.push({ kind: "pinned", rows: pinned });

  const mine = own.filter((a) => !hidden.has(a.id) && !inFolder.has(a.id) && !pinSet.has(a.id) && matches(a));
  const fresh = [], rest = [];
  for (const a of mine) {
    const ts = Number(recent[a.id]?.ts);
    if (Number.isFinite(ts) && nowSeconds - ts < RECENT_WINDOW_S) fresh.push(a);
    else rest.push(a);
  }
  fresh.sort((x, y) => Number(recent[y.id].ts) - Number(recent[x.id].ts) || (x.id < y.id ? -1 : x.id > y.id ? 1 : 0));
  if (fresh.length + rest.length) groups.push({ kind: "mine", rows: [...fresh, ...rest] });

  const zuraRows = agents.filter((a) => zura(a) && !hidden.has(a.id) && matches(a));
  if (zuraRows.length) groups.push({ kind: "zura", rows: zuraRows });

  for (const f of prefs.folders ?? []) {
    const all = (f.agentIds ?? []).map((id) => byId.get(id)).filter((a) => a && !hidden.has(a.id));
    const rows = all.filter(matches);
    if (q && !rows.length) continue;
    groups.push({ kind: "folder", folder: f, rows, count: all.length, collapsed: !q && collapsed.includes(f.id) });
  }

  const hiddenRows = agents.filter((a) => hidden.has(a.id) && matches(a));
  if (hiddenRows.length) groups.push({ kind: "hidden", rows: hiddenRows, collapsed: !q && !hiddenExpanded });
  return groups;
}

// ---------- folders and hidden agents ----------

// Folders and hidden ids as kept: only folders with a text id and name,
// only text ids.
export function cleanPrefs(p) {
  const texts = (xs) => (Array.isArray(xs) ? xs.filter((x) => typeof x === "string") : []);
  const folders = Array.isArray(p?.folders)
    ? p.folders
      .filter((f) => f && typeof f.id === "string" && f.id && typeof f.name === "string" && f.name)
      .map((f) => ({ id: f.id, name: f.name, agentIds: texts(f.agentIds) }))
    : [];
  return { folders, hidden: texts(p?.hidden) };
}

export function newFolderId(random = Math.random) {
  const abc = "abcdefghijklmnopqrstuvwxyz0123456789";
  let s = "f_";
  for (let i = 0; i < 8; i++) s += abc[Math.floor(random() * 36)];
  return s;
}

// An agent is in at most one folder; moving removes it from the others and
// from the hidden list; hiding removes it from every folder.
export function moveToFolder(prefs, agentId, folderId) {
  return {
    folders: prefs.folders.map((f) => ({
      ...f,
      agentIds: f.id === folderId ? [...f.agentIds.filter((x) => x !== agentId), agentId] : f.agentIds.filter((x) => x !== agentId),
    })),
    hidden: prefs.hidden.filter((x) => x !== agentId),
  };
}

export function hideAgent(prefs, agentId) {
  return {
    folders: prefs.folders.map((f) => ({ ...f, agentIds: f.agentIds.filter((x) => x !== agentId) })),
    hidden: [...prefs.hidden.filter((x) => x !== agentId), agentId],
  };
}

export const showAgent = (prefs, agentId) => ({ ...prefs, hidden: prefs.hidden.filter((x) => x !== agentId) });

export const takeOutOfFolders = (prefs, agentId) =>
  ({ ...prefs, folders: prefs.folders.map((f) => ({ ...f, agentIds: f.agentIds.filter((x) => x !== agentId) })) });

// A new folder goes last and takes the agent it was made for.
export const intoNewFolder = (prefs, folder, agentId) => moveToFolder({ ...prefs, folders: [...prefs.folders, folder] }, agentId, folder.id);

export const renameFolder = (prefs, folderId, name) =>
  ({ ...prefs, folders: prefs.folders.map((f) => (f.id === folderId ? { ...f, name } : f)) });

// Its agents go back to the list.
export const deleteFolder = (prefs, folderId) => ({ ...prefs, folders: prefs.folders.filter((f) => f.id !== folderId) });

// A list with `id` taken out when it is there, else added at the end.
export const toggled = (list, id) => (list.includes(id) ? list.filter((x) => x !== id) : [...list, id]);

// ---------- pins ----------

// Pins as kept on this computer ({agents, local}). Pins kept here take any
// agent id (agents added on this computer are named after their Cyrillic
// names); the office's pins keep its pattern. At most PIN_LIMIT.
export function cachedPins(kept) {
  const fits = (x) => typeof x === "string" && x !== "" && (kept?.local || PIN_ID.test(x));
  return {
    list: Array.isArray(kept?.agents) ? kept.agents.filter(fits).slice(0, PIN_LIMIT) : [],
    mode: kept?.local ? "local" : "unknown",
  };
}

// The ids of a list the office can keep.
export const officePins = (list) => list.filter((x) => PIN_ID.test(String(x)));

// Whether an agent's menu offers to pin or unpin it: pins kept here take
// any agent, the office's only its pattern (or one pinned already); a
// signed-in account pins its bridge agents only, unless pins are kept here.
export function pinOffered({ agentId, kind, signedIn, pins }) {
  const pinnable = pins.mode === "local" || PIN_ID.test(agentId) || pins.list.includes(agentId);
  return (!signedIn || pins.mode === "local" || kind === "http") && pinnable;
}

// ---------- unread counts ----------

// An agent's counts: its own chat, all its chats, and each topic.
export const noUnread = () => ({ own: 0, total: 0, topics: {} });

// The entries a snapshot of the bridge changes. A count the user is marking
// read right now (`pending` holds "agentId|topicId", "agentId|" for the
// agent's own chat) keeps the value shown, and so does the total of an
// agent with any such mark.
export function unreadFromSnapshot(unread, snap, pending) {
  const changed = {};
  for (const a of Array.isArray(snap?.agents) ? snap.agents : []) {
    const id = a.agentId ?? a.id;
    if (!id) continue;
    const cur = changed[id] ?? unread[id] ?? noUnread();
    const topics = {};
    for (const t of Array.isArray(a.topics) ? a.topics : []) {
      const tid = t.topicId ?? t.id;
      topics[tid] = pending.has(`${id}|${tid}`) ? cur.topics[tid] ?? 0 : Number(t.unread) || 0;
    }
    changed[id] = {
      own: pending.has(`${id}|`) ? cur.own : Number(a.unread) || 0,
      total: [...pending].some((k) => k.startsWith(`${id}|`)) ? cur.total : Number(a.unreadTotal ?? a.unread) || 0,
      topics,
    };
  }
  return changed;
}

// The counts once one chat (a topic, or the agent's own with none) is read
// here: that chat's count leaves the total.
export function readHere(cur, topicId) {
  const old = topicId ? cur.topics[topicId] ?? 0 : cur.own;
  const next = { ...cur, topics: { ...cur.topics }, total: Math.max(0, (cur.total ?? 0) - old) };
  if (topicId) next.topics[topicId] = 0;
  else next.own = 0;
  return next;
}

// The counts once the same user read a chat elsewhere and `n` were left:
// the total moves by the difference.
export function readElsewhere(cur, topicId, n) {
  if (topicId) {
    return { ...cur, total: Math.max(0, (cur.total ?? 0) - (cur.topics[topicId] ?? 0) + n), topics: { ...cur.topics, [topicId]: n } };
  }
  return { ...cur, total: Math.max(0, (cur.total ?? 0) - cur.own + n), own: n };
}

// ---------- names and looks ----------

export const subagentsOf = (agent) => agent?.subagents ?? agent?.subAgents ?? [];

// What an address ({agentId, subId}) is called: a helper by its name, else
// its id; an agent by its name, else its id.
export function addressName(agent, { agentId, subId }) {
  if (subId) return subagentsOf(agent).find((x) => x.id === subId)?.name || subId;
  return agent?.name || agentId;
}

export const capital = (s) => (s ? s[0].toUpperCase() + s.slice(1) : s);

const DEFAULT_COLOUR = "#5b6478";

// An agent without a picture: its initial on its own colour, else on the
// default one.
export function initialLook(agent) {
  const letter = String(agent?.avatarInitial || agent?.name || agent?.id || "?").trim().charAt(0).toUpperCase();
  const bg = /^#[0-9a-fA-F]{6}$/.test(agent?.color ?? "") ? agent.color : DEFAULT_COLOUR;
  return { letter, bg };
}

// ---------- the cached list ----------

// The agent list as cached for the next start: no demo agents, and no
// secrets in the connector.
export function agentsForCache(agents) {
  const secret = /token|secret|password|session/i;
  return agents.filter((a) => a?.connector?.kind !== "mock").map((a) => {
    const c = {};
    for (const [k, v] of Object.entries(a.connector ?? {})) if (!secret.test(k)) c[k] = v;
    const out = {};
    for (const [k, v] of Object.entries(a)) if (k === "connector" || !secret.test(k)) out[k] = v;
    out.connector = c;
    return out;
  });
}
