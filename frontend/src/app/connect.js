// The connect agent dialog: one agent added to the local list by hand.
import { invoke } from "../shared/ipc.js";
import { byId, hide, html, setHtml, show } from "../ui/dom.js";
import { userErrorText } from "../ui/errors.js";
import { showToast } from "../ui/feedback.js";
import { tr } from "../ui/i18n.js";
import { elementLayer, registerLayer } from "../ui/layers.js";
import { buildAgent } from "./connect-rules.js";
import { openAgent, renderSidebar, showMainLayout } from "./sidebar/index.js";
import { state } from "./state.js";

let kind = "local";
let busy = false;

const val = (id) => byId(id)?.value ?? "";

function readFields() {
  return {
    name: val("f-name"),
    role: val("f-role"),
    model: val("f-model"),
    color: val("f-color"),
    local: { configDir: val("f-local-configDir") },
    ssh: { host: val("f-ssh-host"), port: val("f-ssh-port"), user: val("f-ssh-user"), keyPath: val("f-ssh-keyPath"), configDir: val("f-ssh-configDir") },
    http: { url: val("f-http-url") },
  };
}

function clearMarks() {
  for (const el of byId("connect-modal")?.querySelectorAll(".field-error") ?? []) el.classList.remove("field-error");
}

function status(text, ok) {
  const box = byId("connect-status");
  if (!box) return;
  box.classList.toggle("ok", ok);
  box.classList.toggle("bad", !ok);
  setHtml(box, html`<span class="icon">${ok ? "check_circle" : "error"}</span><span>${text}</span>`);
  show(box);
}

function selectKind(next) {
  kind = next;
  for (const b of byId("connect-segments")?.querySelectorAll("[data-kind]") ?? []) b.classList.toggle("active", b.dataset.kind === kind);
  for (const g of byId("connect-modal")?.querySelectorAll("[data-fields]") ?? []) g.classList.toggle("hidden", g.dataset.fields !== kind);
  hide(byId("connect-status"));
  clearMarks();
}

// The record, or null after showing the first failing check.
function build() {
  clearMarks();
  const r = buildAgent(kind, readFields(), { roleFallback: tr("role.agent") });
  if (r.error) {
    status(tr(r.error), false);
    const field = byId(r.field);
    field?.classList.add("field-error");
    field?.focus();
    return null;
  }
  return r;
}

// The field a refusal of the native side names: the folder on this
// computer, or the SSH address.
const NATIVE_FIELD = { local: "f-local-configDir", ssh: "f-ssh-host" };

// The native side's refusals and advice here are written for this dialog
// and shown whole: the advice on a folder not there yet names the command
// that makes it, which a cut line would lose.
function refused(err) {
  status(typeof err === "string" && err.trim() ? err.trim() : userErrorText(err), false);
  const field = byId(NATIVE_FIELD[kind]);
  field?.classList.add("field-error");
  field?.focus();
}

// The form's rules, then what the native side would refuse on adding (a
// folder that does not exist, an SSH address that is not one): only then is
// the configuration called valid. Nothing is stored.
async function check() {
  if (busy) return;
  const r = build();
  if (!r) return;
  // An earlier verdict is not this one's: nothing shows until the answer.
  hide(byId("connect-status"));
  busy = true;
  try {
    await invoke("check_agent", { agent: r.agent });
  } catch (err) {
    refused(err);
    return;
  } finally {
    busy = false;
  }
  status(tr("connect.valid", { summary: r.summary }), true);
}

export function openConnect() {
  show(byId("connect-modal"), true);
  selectKind("local");
  byId("f-name")?.focus();
}

function closeConnect() {
  hide(byId("connect-modal"));
  hide(byId("connect-status"));
}

async function submit() {
  if (busy) return;
  const r = build();
  if (!r) return;
  busy = true;
  let list;
  try {
    list = await invoke("add_agent", { agent: r.agent });
  } catch (err) {
    refused(err);
    return;
  } finally {
    busy = false;
  }
  if (Array.isArray(list)) state.agents = list;
  closeConnect();
  // The layout settles after a read of the sidebar's preferences; it must
  // end on the new agent, not on the first of the list.
  showMainLayout({ open: r.agent.id });
  renderSidebar();
  showToast(tr("connect.agent.connected", { name: r.agent.name }));
  openAgent(r.agent.id);
  let st;
  try {
    st = await invoke("agent_status", { agentId: r.agent.id });
  } catch (err) {
    st = { status: "error", detail: userErrorText(err) };
  }
  state.statuses[r.agent.id] = st;
  renderSidebar();
}

export function wireConnect() {
  registerLayer("connect", elementLayer("connect-modal", closeConnect));
  for (const id of ["onb-connect", "connect-btn", "connect-agent-btn"]) byId(id)?.addEventListener("click", openConnect);
  byId("connect-close")?.addEventListener("click", closeConnect);
  byId("connect-segments")?.addEventListener("click", (e) => {
    const b = e.target.closest("[data-kind]");
    if (b) selectKind(b.dataset.kind);
  });
  byId("connect-check")?.addEventListener("click", check);
  byId("connect-submit")?.addEventListener("click", submit);
}
