// Bridge chats (agents of kind "http") on screen: the live subscription and
// its frames (which have the open chat synchronised, see sync.js),
// reactions, the raw history that names messages for the bridge, and
// approval cards.
import { invoke } from "../../shared/ipc.js";
import { byId, html, setHtml } from "../../ui/dom.js";
import { showToast } from "../../ui/feedback.js";
import { tr } from "../../ui/i18n.js";
import { isNotice, messageIds } from "./render.js";
import {
  REACTION_EMOJIS, applyRawEntry, cleanChips, cleanReactionMap, decisionOutcome, isApproval, legacyReactions, matchRawHistory,
  rawEntries, reactionKey, sendReaction, stateOutcome, toggleChip,
} from "./bridge-rules.js";
import { classifyLive, classifyWorkspace, coalescer, onceMore } from "./live-rules.js";
import { hooks, provide, slots, splitAddress, state } from "../state.js";
import { applyReadFrame, drawHeader, loadAccountAgents, renderSidebar, setPinsFromFrame } from "../sidebar/index.js";
import { agentName, chat, chatKey, isHttp, openAgentKind, sameChat, screen } from "./current.js";
import { drawJump } from "./scroll.js";
import { turnsHere } from "./turns.js";
import { syncOpenChat } from "./sync.js";
import { reconcileTurns } from "./reconcile.js";

const wait = (ms) => new Promise((ok) => setTimeout(ok, ms));

// Per open chat: the reaction map (by reaction key), the user's id as the
// bridge names it, the emojis kept on rows the bridge cannot name yet, and
// the approval states known beyond the stored history.
const live = { sub: null };
const reactions = { map: {}, me: "", pending: new Map() };
const approvals = new Map(); // confirmId -> {state, by}
let canConfirm; // undefined until the bridge answered

// ---- live subscription ----

// One live subscription for the open bridge chat; any other chat drops it.
function ensureLive(address, topic, force = false) {
  if (address && isHttp(address)) {
    const sub = `${address}|${topic ?? ""}`;
    if (sub === live.sub && !force) return;
    live.sub = sub;
    invoke("bridge_live_subscribe", { agentId: address, topicId: topic ?? null }).catch(() => {});
  } else if (live.sub !== null) {
    live.sub = null;
    invoke("bridge_live_unsubscribe").catch(() => {});
  }
}

// ---- live frames ----

const burst = coalescer(350, () => {
  if (!chat.address) return;
  if (turnsHere().length) reconcileTurns();
  else syncOpenChat();
});

const reloadAgents = onceMore(async () => {
  const res = await loadAccountAgents();
  if (!res?.ok) return;
  renderSidebar();
  const count = byId("settings-agent-count");
  if (count) count.textContent = String(state.agents.length);
  if (state.openId) {
    drawHeader();
    hooks.drawAgentPanel();
    const input = byId("composer");
    if (input) input.placeholder = tr("composer.write.to", { name: agentName(state.openId) });
  }
});

function splitKey(histId) {
  const at = histId.indexOf("@");
  return at < 0 ? { agentId: histId, topic: null } : { agentId: histId.slice(0, at), topic: histId.slice(at + 1) };
}

function liveFrame(payload) {
  const openKey = chatKey(chat.address, chat.topic);
  const f = classifyLive(payload, live.sub, openKey);
  if (!f) return;
  const here = f.histId === openKey;
  if (f.type === "messages" || f.type === "cleared") {
    if (f.type === "messages") screen.clearLocalNotices();
    if (here) burst.poke();
  } else if (f.type === "deleted") {
    const { agentId, topic } = splitKey(f.histId);
    const e = f.data.entry;
    invoke("apply_remote_delete", { agentId, topic, role: String(e.role), text: String(e.text ?? ""), ts: String(e.ts ?? "") })
      .then((changed) => {
        if (changed && sameChat(agentId, topic) && !turnsHere().length) screen.reload(agentId, topic);
      })
      .catch(() => {});
  } else if (f.type === "reaction") {
    if (!here || typeof f.data.key !== "string") return;
    reactions.map[f.data.key] = cleanChips(f.data.reactions);
    redrawKey(f.data.key);
  } else if (f.type === "read") {
    const { agentId, topic } = splitKey(f.histId);
    applyReadFrame({ agentId, topicId: topic, ...f.data });
    drawJump();
  } else if (f.type === "agents") {
    reloadAgents();
  }
}

function workspaceFrame(payload) {
  const f = classifyWorkspace(payload);
  if (!f) return;
  if (f.event === "confirmation.changed") settleCard(f.data);
  else if (f.event === "open") recheckCards();
  else if (f.event === "pinned.changed" && Array.isArray(f.data.agents)) setPinsFromFrame(f.data.agents);
}

// ---- reactions ----

// A row's optional parts: its chips (bridge chats, normal messages) and,
// for an approval request, the card's state.
export function rowExtras(m, i, reactable) {
  const out = {};
  if (isApproval(m)) {
    const known = approvals.get(m.confirmId);
    out.card = { state: known?.state ?? m.confirmState ?? null, by: known?.by ?? m.confirmBy ?? null, canConfirm };
  } else if (reactable && !isNotice(m) && !m.kind) {
    const key = reactionKey(m, i);
    out.reactions = { key, chips: reactions.map[key] ?? [] };
  }
  return out;
}

function redrawKey(key) {
  chat.list.forEach((m, i) => {
    if (reactionKey(m, i) === key) screen.redrawRow(i);
  });
}

function answerChips(list, key) {
  if (Array.isArray(list)) return cleanChips(list);
  if (list && typeof list === "object") return cleanChips(list[key]);
  return null;
}

function closePicker() {
  document.querySelector(".react-picker")?.remove();
}

// The six emojis above the bubble, or below it when above would leave the
// top of the list.
function openPicker(row, i) {
  closePicker();
  const picker = document.createElement("div");
  picker.className = "react-picker";
  setHtml(picker, html`${REACTION_EMOJIS.map((e) => html`<button type="button" class="react-pick" data-emoji="${e}">${e}</button>`)}`);
  picker.addEventListener("click", (ev) => {
    const b = ev.target.closest(".react-pick");
    if (!b) return;
    ev.stopPropagation();
    closePicker();
    toggleReaction(i, b.dataset.emoji);
  });
  const bubble = row.querySelector(".bubble") ?? row;
  row.appendChild(picker);
  const areaTop = byId("chat-area")?.getBoundingClientRect().top ?? 0;
  const below = bubble.getBoundingClientRect().top - picker.offsetHeight - 6 < areaTop;
  picker.classList.add(below ? "below" : "above");
  picker.style.top = `${below ? bubble.offsetTop + bubble.offsetHeight + 6 : bubble.offsetTop - picker.offsetHeight - 6}px`;
}

async function toggleReaction(i, emoji) {
  const m = chat.list[i];
  if (!m || !emoji) return;
  const key = reactionKey(m, i);
  const before = reactions.map[key] ?? [];
  const { chips, adding } = toggleChip(before, emoji, reactions.me);
  reactions.map[key] = chips;
  screen.redrawRow(i);
  if (!m.rawTs) {
    // The bridge cannot name this message yet: keep the emoji on the row and
    // ask the raw history again a little later.
    const kept = reactions.pending.get(i) ?? new Set();
    if (adding) kept.add(emoji);
    else kept.delete(emoji);
    reactions.pending.set(i, kept);
    const gen = chat.gen;
    setTimeout(() => {
      if (gen === chat.gen) loadRaw(gen);
    }, 3000);
    return;
  }
  sendChange(key, emoji, adding, before);
}

// The answer counts while its chat is open, also after a reload of that chat
// (a synchronisation may reload it while the retries wait).
async function sendChange(key, emoji, adding, before) {
  const { agentId, topic } = { agentId: chat.address, topic: chat.topic };
  const cmd = adding ? "bridge_reaction_add" : "bridge_reaction_remove";
  const r = await sendReaction(() => invoke(cmd, { agentId, topicId: topic, messageId: key, emoji }), wait);
  if (!sameChat(agentId, topic)) return;
  if (r.outcome === "conflict") reactions.map[key] = before;
  else if (r.outcome === "ok") {
    const chips = answerChips(r.reactions, key);
    if (chips) reactions.map[key] = chips;
  } else return;
  redrawKey(key);
}

async function loadReactions(gen) {
  const reply = await invoke("bridge_reactions_list", { agentId: chat.address, topicId: chat.topic }).catch(() => null);
  if (gen !== chat.gen || !reply) return false;
  const body = reply.body ?? {};
  reactions.map = { ...cleanReactionMap(body), ...pendingChips() };
  if (body.me) reactions.me = String(body.me);
  return true;
}

function pendingChips() {
  const out = {};
  for (const [k, v] of Object.entries(reactions.map)) if (k.startsWith("pending:")) out[k] = v;
  return out;
}

// The raw history names the displayed messages for the bridge (and turns
// approval requests into cards); then the kept reactions can go out.
async function loadRaw(gen) {
  const reply = await invoke("bridge_raw_history", { agentId: chat.address, topicId: chat.topic }).catch(() => null);
  if (gen !== chat.gen || !reply) return false;
  const entries = rawEntries(Array.isArray(reply.body) ? reply.body : reply.body?.items ?? reply.body?.messages);
  let changed = false;
  for (const { index, entry } of matchRawHistory(chat.list, entries)) {
    const old = chat.list[index];
    const next = applyRawEntry(old, entry);
    if (next.rawTs !== old.rawTs || next.kind !== old.kind || next.confirmState !== old.confirmState) changed = true;
    chat.list[index] = next;
  }
  for (const [i, kept] of [...reactions.pending]) {
    const m = chat.list[i];
    if (!m?.rawTs) continue;
    reactions.pending.delete(i);
    const key = reactionKey(m, i);
    delete reactions.map[`pending:${i}`];
    for (const emoji of kept) {
      const before = reactions.map[key] ?? [];
      if (before.some((c) => c.emoji === emoji && c.mine)) continue;
      reactions.map[key] = toggleChip(before, emoji, reactions.me).chips;
      sendChange(key, emoji, true, before);
    }
    changed = true;
  }
  return changed;
}

function migrateLegacy(gen) {
  if (chat.topic) return;
  const agentId = splitAddress(chat.address).agentId;
  const storeKey = `novra.reactions.${agentId}`;
  let text = null;
  try {
    text = localStorage.getItem(storeKey);
  } catch {}
  if (text === null) return;
  try {
    localStorage.removeItem(storeKey);
  } catch {}
  for (const { key, emoji } of legacyReactions(text)) {
    if (gen !== chat.gen) return;
    invoke("bridge_reaction_add", { agentId: chat.address, topicId: null, messageId: key, emoji }).catch(() => {});
  }
}

// ---- approval cards ----

export async function askApprovalRight() {
  const reply = await invoke("bridge_auth_me").catch(() => null);
  const body = reply?.body && typeof reply.body === "object" ? reply.body : null;
  if (body && typeof body.canConfirm === "boolean") canConfirm = body.canConfirm;
}

function cardIndex(confirmId) {
  return chat.list.findIndex((m) => isApproval(m) && m.confirmId === confirmId);
}

function cardState(m) {
  return approvals.get(m.confirmId)?.state ?? m.confirmState ?? null;
}

const settled = (s) => ["allowed", "denied", "expired", "decided"].includes(s);

function settleCard(data) {
  const id = data?.id != null ? String(data.id) : "";
  const i = cardIndex(id);
  if (!id || i < 0 || !data.state) return;
  approvals.set(id, { state: String(data.state), by: data.decidedBy ?? null });
  screen.redrawRow(i);
}

async function askCardStates(gen, which = (m) => !settled(cardState(m))) {
  for (const m of chat.list.filter((x) => isApproval(x) && which(x))) {
    const reply = await invoke("bridge_confirm_state", { id: m.confirmId }).catch(() => null);
    if (gen !== chat.gen) return;
    const got = reply ? stateOutcome(reply) : null;
    if (!got) continue;
    approvals.set(m.confirmId, got);
    const i = cardIndex(m.confirmId);
    if (i >= 0) screen.redrawRow(i);
  }
}

function recheckCards() {
  if (chat.address && openAgentKind().http) askCardStates(chat.gen, (m) => !settled(cardState(m)));
}

async function decide(i, allow) {
  const m = chat.list[i];
  if (!isApproval(m) || cardState(m) === "deciding") return;
  const id = m.confirmId;
  const prior = approvals.get(id) ?? null;
  approvals.set(id, { state: "deciding", by: null });
  screen.redrawRow(i);
  const reply = await invoke("bridge_confirm_decide", { id, allow }).catch(() => null);
  const out = decisionOutcome(reply, allow);
  if (out.release) {
    if (prior) approvals.set(id, prior);
    else approvals.delete(id);
  } else approvals.set(id, { state: out.state, by: out.by });
  if (out.toast) showToast(tr(out.toast));
  const at = cardIndex(id);
  if (at >= 0) screen.redrawRow(at);
}

// ---- the chat's lifecycle ----

export const bridge = {
  ensureLive,
  openPicker,
  toggleReaction,
  decide,
  // Another chat opens: its reactions and approval states start afresh.
  leaveChat() {
    reactions.map = {};
    reactions.pending = new Map();
    approvals.clear();
    burst.cancel();
    closePicker();
  },
  // A reload of the same chat keeps what the raw history said about each
  // message until it is asked again, so chips and cards do not blink.
  carryOver(list) {
    const old = new Map();
    const ids = messageIds(chat.list.map(({ rawTs, serverTs, ...m }) => m));
    chat.list.forEach((m, i) => {
      if (m.rawTs) old.set(ids[i], m);
    });
    if (!old.size) return list;
    const nextIds = messageIds(list.map(({ rawTs, serverTs, ...m }) => m));
    return list.map((m, i) => {
      const o = old.get(nextIds[i]);
      if (!o || m.rawTs) return m;
      const keep = { ...m, rawTs: o.rawTs };
      if (o.kind === "confirm") Object.assign(keep, { kind: "confirm", confirmId: o.confirmId, confirmState: o.confirmState, confirmBy: o.confirmBy });
      return keep;
    });
  },
  // After a chat is drawn: reactions, raw history and approvals for bridge
  // agents, then (unless the load came from a synchronisation) a sync.
  async afterLoad(gen, quiet) {
    const { http, zura } = openAgentKind();
    if (!http) return;
    if (!quiet) syncOpenChat();
    if (zura) return;
    // One redraw for all three answers keeps the cost of a load at two renders.
    const right = canConfirm;
    const [r, raw] = await Promise.all([loadReactions(gen), loadRaw(gen), askApprovalRight()]);
    if (gen !== chat.gen) return;
    if (r || raw || (right !== canConfirm && chat.list.some(isApproval))) screen.redrawRows();
    askCardStates(gen);
    migrateLegacy(gen);
  },
};

export function wireBridgeChat() {
  provide("subscribeLive", (address, topic) => ensureLive(address, topic));
  provide("resubscribeLive", () => ensureLive(chat.address, chat.topic, true));
  provide("liveFrame", liveFrame);
  slots.workspaceFrame.add(workspaceFrame);
  provide("askApprovalRight", askApprovalRight);
  // A new account starts without the previous one's stream, right and chips.
  slots.accountReset.add(() => {
    live.sub = null;
    canConfirm = undefined;
    bridge.leaveChat();
  });
  provide("syncOpenChat", syncOpenChat);
  document.addEventListener("click", (e) => {
    if (!e.target.closest(".react-picker, [data-act='react']")) closePicker();
  });
}
