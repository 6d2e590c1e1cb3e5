// The support dialog: the user's description goes to support with the
// native side's diagnostics; when support cannot be reached the request is
// kept on this computer and the dialog says where.
import { invoke } from "../shared/ipc.js";
import { byId, hide, show } from "../ui/dom.js";
import { errorText } from "../ui/errors.js";
import { closeOnBackdrop, showToast } from "../ui/feedback.js";
import { tr } from "../ui/i18n.js";
import { elementLayer, registerLayer } from "../ui/layers.js";

let sentOnce = false;

export function openSupport() {
  hide(byId("support-status"));
  show(byId("support-modal"), true);
  byId("support-text")?.focus();
}

export const closeSupport = () => hide(byId("support-modal"));

function showStatus(text, tone) {
  const box = byId("support-status");
  if (!box) return;
  box.textContent = text;
  box.classList.remove("ok", "warn", "bad");
  box.classList.add(tone);
  show(box);
}

async function send() {
  const area = byId("support-text");
  const text = (area?.value ?? "").trim();
  if (!text) {
    showToast(tr("support.describe"));
    return;
  }
  const button = byId("support-send");
  const label = byId("support-send-label");
  if (button) button.disabled = true;
  button?.querySelector(".spinner")?.classList.remove("hidden");
  if (label) label.textContent = tr("support.sending");
  hide(byId("support-status"));
  try {
    const r = await invoke("send_support_request", { message: text });
    const detail = String(r?.detail ?? "");
    if (r?.delivered === true) {
      showStatus(tr("support.sent", { detail }), "ok");
      if (area) area.value = "";
    } else {
      // The native side's detail is the cause and the advice; the saved file
      // is named here, once.
      const path = r?.savedPath ? `: ${r.savedPath}` : "";
      showStatus(tr("support.saved.local", { path, detail }), "warn");
    }
  } catch (e) {
    showStatus(tr("support.error", { err: errorText(e) }), "bad");
  }
  sentOnce = true;
  if (button) button.disabled = false;
  button?.querySelector(".spinner")?.classList.add("hidden");
  if (label) {
    label.dataset.i18n = sentOnce ? "support.retry" : "support.send";
    label.textContent = tr(label.dataset.i18n);
  }
}

export function wireSupport() {
  byId("support-btn")?.addEventListener("click", openSupport);
  byId("support-close")?.addEventListener("click", closeSupport);
  byId("support-send")?.addEventListener("click", send);
  closeOnBackdrop(byId("support-modal"), closeSupport);
  registerLayer("support", elementLayer("support-modal", closeSupport));
}
