// The office's mail as a section of the panel: the list by folder with
// filters and search, reading a mail, its reply, new mail and forwards,
// and the drafts agents prepared. Nothing leaves without the user's "Send".
// This module sits on top of the mail's modules (their order is written in
// state.js): it chooses what is drawn, merges their actions and closes
// what Escape closes.
import { html } from "../../../ui/dom.js";
import { tr } from "../../../ui/i18n.js";
import { mountLetter } from "../letter.js";
import { composerActs, composerView } from "./composer.js";
import { draftActs, draftsView, loadDrafts } from "./drafts.js";
import { fileActs } from "./files.js";
import { listActs, listHead, listView, loadList } from "./list.js";
import { closeMail, mailView, openMail, readerActs } from "./reader.js";
import { replyActs } from "./reply.js";
import { noFilters, replyHasWork } from "./rules.js";
import { resetState } from "./state.js";

export const mailSection = {
  noFilters,
  reset: resetState,
  key: (p) => [p.mail.folder, p.mail.drafts, p.mail.openId, Boolean(p.mail.composer), JSON.stringify(p.mail.filters)].join(","),
  busy: (p) => Boolean(p.mail.composer) || (Boolean(p.mail.open) && p.mail.reply.phase !== "sent") || p.mail.uploading,
  async load(p, ctx) {
    if (p.mail.drafts) return loadDrafts(p, ctx);
    return loadList(p, ctx);
  },
  view(p) {
    if (p.mail.composer) return composerView(p);
    if (p.mail.openId) return mailView(p);
    if (p.mail.drafts) return html`${listHead(p)}${p.errorBlock()}${draftsView(p)}`;
    return listView(p);
  },
  mounted(p) {
    const m = p.mail;
    const frame = p.el.querySelector("iframe.op-letter");
    if (frame && m.original && m.open) {
      const id = m.open.id;
      mountLetter(frame, m.original.html, (url) => p.s.openLink(url), (h) => (m.heights[id] = h));
    }
  },
  escape(p) {
    const m = p.mail;
    if (m.composer) {
      if (m.composer.busy || m.uploading) return true;
      const close = () => {
        m.composer = null;
        p.render(true);
      };
      if (m.composer.touched || m.composer.fields.files.length) p.s.confirm(tr("mail.close.q"), tr("mail.close.composer"), close);
      else close();
      return true;
    }
    if (m.openId) {
      if (m.reply.phase === "sending" || m.uploading) return true;
      if (replyHasWork(m)) p.s.confirm(tr("mail.close.q"), tr("mail.close.reply"), () => closeMail(p));
      else closeMail(p);
      return true;
    }
    return false;
  },
  acts: {
    ...listActs, ...fileActs, ...replyActs, ...readerActs, ...composerActs, ...draftActs,
    "mail-open": (p, el) => {
      if (p.mail.selecting) return;
      openMail(p, el.dataset.id);
    },
    "mail-close": (p) => mailSection.escape(p),
    "compose-cancel": (p) => mailSection.escape(p),
  },
};
