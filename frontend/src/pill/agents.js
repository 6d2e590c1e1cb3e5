// Who the pill's text goes to and how it leaves: the page's agent list, the
// address button, the searchable picker with its recent agents, and the
// send itself, a streamed turn whose progress the pill shows and the main
// window follows.
import { emitTo, invoke } from "../shared/ipc.js";
import { streamTurn } from "../shared/turn.js";
import { byId, html, raw, setHtml } from "../ui/dom.js";
import { storage } from "../ui/storage.js";
import {
  avatarInk, avatarLetter, CLOSE_MS, currentFrom, imageTypeOf, messageIdFor, moveHighlight,
  pickerGroups, pillAgents, turnOutcome, withRecent,
} from "./rules.js";
import {
  clearPillTimers, closeLater, fieldText, fitTextMode, pill, setActivity, setFieldText, setMode, setResult, showResult,
} from "./view.js";

const AGENT_KEY = "novra.pill.agent";
const RECENT_KEY = "novra.pill.recent";

export const book = {
  agents: [],
  current: "",
  search: "",
  rows: [],        // agent ids in display order
  highlight: -1,
  lastSend: null,  // {agentId, text, id}
};

export const currentPillAgent = () => book.agents.find((a) => a.id === book.current) ?? null;
export const forgetLastSend = () => (book.lastSend = null);

export async function loadPillAgents() {
  let list = [];
  try {
    list = await invoke("list_agents");
  } catch {}
  book.agents = pillAgents(list);
  book.current = currentFrom(book.agents, storage.get(AGENT_KEY), storage.get(RECENT_KEY));
  drawAddress();
}

export function drawAvatar(agent, el) {
  if (!el) return;
  el.dataset.agent = agent.id;
  el.textContent = avatarLetter(agent);
  el.style.background = agent.color || "";
  el.classList.toggle("no-color", !agent.color);
  el.style.color = avatarInk(agent.color) ?? "";
  if (!agent.avatarPath) return;
  invoke("read_file_base64", { path: agent.avatarPath }).then((b64) => {
    if (el.dataset.agent !== agent.id || typeof b64 !== "string" || !b64) return;
    const img = document.createElement("img");
    img.alt = "";
    img.src = `data:${imageTypeOf(agent.avatarPath)};base64,${b64}`;
    el.replaceChildren(img);
  }).catch(() => {});
}

export function drawAddress() {
  const btn = byId("addr");
  const name = byId("addr-name");
  const av = byId("addr-avatar");
  const agent = currentPillAgent();
  if (agent) {
    if (name) name.textContent = agent.name;
    if (btn) btn.title = `${agent.name}. Нажмите, чтобы выбрать другого агента`;
    drawAvatar(agent, av);
  } else {
    if (name) name.textContent = "Нет агентов";
    if (btn) btn.title = "Нет агентов";
    if (av) {
      delete av.dataset.agent;
      av.textContent = "—";
      av.style.background = "";
      av.style.color = "";
      av.classList.add("no-color");
    }
  }
}

// ---- the picker ----

export function openPicker() {
  book.search = "";
  const field = byId("agent-search");
  if (field) field.value = "";
  book.highlight = -1;
  setMode("agents");
  drawPicker();
  requestAnimationFrame(() => byId("agent-search")?.focus());
}

export function drawPicker() {
  const { recent, rest } = pickerGroups(book.agents, book.search, storage.get(RECENT_KEY));
  const list = byId("agent-list");
  byId("agent-empty")?.classList.toggle("hidden", Boolean(recent.length || rest.length));
  book.rows = [...recent, ...rest].map((a) => a.id);
  const row = (a, i) => html`<button type="button" class="agent-row${a.id === book.current ? " active" : ""}${i === book.highlight ? " kb" : ""}" data-id="${a.id}"><span class="avatar"></span><span class="agent-name">${a.name}</span>${a.id === book.current ? raw('<span class="icon">check</span>') : ""}</button>`;
  let i = 0;
  const parts = [];
  if (recent.length) {
    parts.push(raw('<div class="group-label">Недавние</div>'));
    for (const a of recent) parts.push(row(a, i++));
    if (rest.length) parts.push(raw('<div class="group-label">Все агенты</div>'));
  }
  for (const a of rest) parts.push(row(a, i++));
  setHtml(list, html`${parts}`);
  for (const el of list?.querySelectorAll(".agent-row") ?? []) {
    const agent = book.agents.find((a) => a.id === el.dataset.id);
    if (agent) drawAvatar(agent, el.querySelector(".avatar"));
  }
}

export function onSearchInput() {
  book.search = byId("agent-search")?.value ?? "";
  book.highlight = book.search.trim() ? 0 : -1;
  drawPicker();
}

export function moveInPicker(step) {
  if (!book.rows.length) return;
  book.highlight = moveHighlight(book.highlight, book.rows.length, step);
  drawPicker();
  byId("agent-list")?.querySelectorAll(".agent-row")[book.highlight]?.scrollIntoView({ block: "nearest" });
}

export function pickHighlighted() {
  let i = book.highlight;
  if (i < 0 && book.search.trim()) i = 0;
  const id = book.rows[i];
  if (id) chooseAgent(id);
}

export function chooseAgent(id) {
  book.current = id;
  storage.set(AGENT_KEY, id);
  drawAddress();
  leavePicker();
}

// Back from the picker to wherever the pill was.
let redrawBars = () => {};
export function setBarsRedraw(fn) {
  redrawBars = fn;
}

export function leavePicker() {
  if (["starting", "recording", "transcribing"].includes(pill.activity)) {
    setMode("recording");
    requestAnimationFrame(() => redrawBars());
  } else if (pill.kept) showText();
  else setMode("recording");
}

export function rememberRecent(id) {
  storage.setJson(RECENT_KEY, withRecent(storage.get(RECENT_KEY), id));
}

export function showText() {
  clearPillTimers();
  setFieldText(pill.kept);
  setMode("text");
  drawAddress();
  requestAnimationFrame(() => {
    const el = byId("text-body");
    if (!el) return;
    el.focus();
    const range = document.createRange();
    range.selectNodeContents(el);
    range.collapse(false);
    const sel = getSelection();
    sel?.removeAllRanges();
    sel?.addRange(range);
  });
}

export function onTextEdited() {
  pill.kept = fieldText();
  fitTextMode();
}

// ---- sending ----

export function sendText() {
  if (pill.activity !== "idle" || pill.mode !== "text") return;
  pill.kept = fieldText();
  const t = pill.kept.trim();
  // The agent chosen now, looked up now: the list may have changed since
  // the pill opened.
  const agent = currentPillAgent();
  if (!agent) {
    showResult("Нет агентов", "err");
    closeLater(CLOSE_MS.noAgent);
    return;
  }
  if (!t) {
    showText();
    return;
  }
  const run = pill.run;
  const { id: agentId, name } = agent;
  const kind = agent.connector?.kind ?? "";
  const msgId = messageIdFor(book.lastSend, agentId, t);
  book.lastSend = { agentId, text: t, id: msgId };
  setActivity("sending");
  showResult("Отправляю…", "info");

  let accepted = false;
  let finished = false;
  const progress = (event) => {
    const was = accepted;
    const out = turnOutcome(accepted, event, name);
    accepted = out.accepted;
    if (accepted && !was) {
      rememberRecent(agentId);
      storage.set(AGENT_KEY, agentId);
    }
    if (out.notify) invoke("notify_native", { title: name, body: out.notify }).catch(() => {});
    if (!out.show || run !== pill.run || pill.activity !== "sending") return;
    setActivity("idle");
    setResult(out.show.text, out.show.kind);
    if (out.show.closing) {
      pill.kept = "";
      closeLater(CLOSE_MS.sent);
    } else {
      clearTimeout(pill.backTimer);
      pill.backTimer = setTimeout(() => {
        if (run === pill.run && pill.activity === "idle" && pill.mode === "done" && pill.kept) showText();
      }, out.show.stayMs);
    }
  };

  let handle;
  try {
    handle = streamTurn({ agentId, text: t, clientMsgId: msgId }, {
      onSaved: () => progress({ type: "saved" }),
      onDone: (fullText, _session, isError, _att, _times, dropped) => {
        finished = true;
        progress({ type: "done", isError, dropped, text: fullText });
      },
    });
  } catch (e) {
    progress({ type: "done", isError: true, dropped: false, text: String(e?.message ?? e ?? "") });
    return;
  }
  handle.started.then(({ reqId, streamed }) => {
    // A turn on this computer or over SSH has the message once it runs.
    if (!finished && kind !== "http" && kind !== "mock") progress({ type: "saved" });
    // The main window follows the turn in its chat and keeps the message's
    // fate: also of a turn that has ended already, whose failure it must
    // show as such.
    if (streamed && reqId.startsWith("sr-")) {
      emitTo("main", "pill-turn", { agentId, topic: null, reqId, clientMsgId: msgId, text: t }).catch(() => {});
    }
  });
}
