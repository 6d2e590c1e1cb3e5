// The mail section's state on the panel (`p.mail`): what a fresh section
// holds and what survives the panel forgetting its transient state; the
// per-mail queue of read marks; the connected mailboxes; and the messages
// the section keeps, held as text keys so that a redraw in the other
// language says them in that language.
//
// The mail's modules import one way: the pure rules at the bottom, then
// this module, the marks of a mail and the files, the list, the reply
// block, the reader, the composer, the agents' drafts, and section.js on
// top, which wires them into the panel.
import { currentLang, pick, tr } from "../../../ui/i18n.js";
import { noFilters } from "./rules.js";

const idleReply = () => ({ phase: "idle", text: "", error: "" });

export function freshState() {
  return {
    // the list
    items: [], loaded: false, nextBefore: "", more: false, folder: "inbox", filters: noFilters(), search: "", searchTimer: null, moreFilters: false,
    connsFailed: false, selecting: false, selected: new Set(), bulkBusy: false, bulkMsg: "", assigned: {}, overview: null,
    // the open mail
    open: null, openId: "", openLoading: false, openError: "", original: null, originalError: false, heights: {},
    msg: null, saved: null, remember: true, labelBusy: false, actionBusy: false, assignAgent: "", assignNote: "", busyFiles: new Set(),
    // its reply
    reply: idleReply(), note: "", retry: false, agentDraft: null, replyAll: false, files: [], uploading: false,
    // the agents' drafts and the composer
    drafts: false, draftItems: [], draftsLoaded: false, draftBusy: new Set(), draftMsg: null, composer: null,
    queues: {}, counter: 0,
  };
}

// What a mail opening or closing starts afresh.
export const freshReply = () => ({ reply: idleReply(), note: "", retry: false, agentDraft: null, replyAll: false, files: [] });

// With `all`, everything; else the loaded lists, the folder, the filters and
// the search stay, and all that was open or typed goes.
export function resetState(p, all) {
  const prev = p.mail;
  if (prev) clearTimeout(prev.searchTimer);
  if (all || !prev) {
    p.mail = freshState();
    p.conn ??= {};
    return;
  }
  const keep = { items: prev.items, loaded: prev.loaded, nextBefore: prev.nextBefore, folder: prev.folder, filters: prev.filters, search: prev.search,
    overview: prev.overview, assigned: prev.assigned, heights: prev.heights, draftItems: prev.draftItems, draftsLoaded: prev.draftsLoaded, moreFilters: prev.moreFilters };
  p.mail = { ...freshState(), ...keep };
}

// Read and unread marks of one mail run one after another.
export function queued(p, id, job) {
  const q = p.mail.queues;
  const run = (q[id] ?? Promise.resolve()).catch(() => {}).then(() => (p.active ? job() : Promise.reject(new Error("closed"))));
  q[id] = run;
  return run;
}

export const connected = (p) => (p.conn.snapshot?.connections ?? []).filter((c) => c.service === "mail" && c.state === "connected");

export function reloadFirst(p) {
  p.mail.loaded = false;
  p.mail.items = [];
  p.load(p.section);
}

// A message kept in the state: a text of the dictionaries by key, the
// bridge's own words as they came ({text} or a string), or a list of such
// lines. A parameter may be a function of the language, for a word that
// agrees with a count in the language it is drawn in.
export const said = (key, params) => ({ key, params });

export function wording(v, lang = currentLang()) {
  if (!v) return "";
  if (typeof v === "string") return v;
  if (Array.isArray(v)) return v.map((x) => wording(x, lang)).filter(Boolean).join("\n");
  if (v.text !== undefined) return v.text;
  const params = v.params && Object.fromEntries(Object.entries(v.params).map(([k, x]) => [k, typeof x === "function" ? x(lang) : x]));
  return tr(v.key, params, undefined, lang);
}

// A message handed to the panel (its message line, a load's error), which
// keeps texts rather than keys: built in both languages through the pair
// of texts that the window can say again after a switch of the language.
export const toPanel = (v) => pick(wording(v, "ru"), wording(v, "en"));
export const panelText = (key, params) => toPanel(said(key, params));

