// The small marks a mail carries in the list and in the reader: its triage
// label, whether the agent still sorts it, and how a mail sent from the
// office fared.
import { html } from "../../../ui/dom.js";
import { tr } from "../../../ui/i18n.js";

export const LABEL_NAMES = { important: "mail.label.important", normal: "mail.label.normal", newsletter: "mail.label.newsletter", spam: "mail.label.spam" };

export function labelMark(x, inList) {
  if (x.labelPending) return html`<span class="op-label" title="${tr("mail.label.pending.title")}">${tr("mail.label.pending")}</span>`;
  if (!x.label || (inList && x.label === "normal")) return "";
  return html`<span class="op-label op-label-${x.label}" title="${x.labelReason}">${tr(LABEL_NAMES[x.label])}</span>`;
}

export function sendStatus(x) {
  if (!x.sendStatus) return "";
  const text = x.sendStatus === "sending" ? tr("mail.send.sending") : x.sendStatus === "sent" ? tr("mail.send.sent")
    : x.sendStatus === "failed" ? tr("mail.send.failed", { reason: x.sendError || tr("mail.send.no.reason") })
      : tr("mail.unknown.sent");
  return html`<span class="op-status op-send-${x.sendStatus}">${text}</span>`;
}
