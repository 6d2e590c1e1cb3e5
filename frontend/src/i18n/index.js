// The two text tables of the main window, assembled from parts. ru.js and
// en.js hold the texts every screen shares; a screen keeps its own texts in
// a file of its own that exports {ru, en} (for example "./settings.js") and
// is listed in PARTS, so screens never edit one another's tables.
import en from "./en.js";
import ru from "./ru.js";
import chat from "./chat.js";
import attach from "./attach.js";
import chatBridge from "./chat-bridge.js";
import connect from "./connect.js";
import send from "./send.js";
import update from "./update.js";
import settings from "./settings.js";
import help from "./help.js";
import chatTools from "./chat-tools.js";
import agents from "./agents.js";
import phone from "./phone.js";
import zura from "./zura.js";
import consent from "./consent.js";
import employees from "./employees.js";
import branding from "./branding.js";
import cabinet from "./cabinet.js";
import showcase from "./showcase.js";
import office from "./office.js";
import mail from "./mail.js";
import sidebar from "./sidebar.js";

export const PARTS = [
  chat, attach, chatBridge, connect, send, update, settings, help, chatTools, agents,
  phone, zura, consent, employees, branding, cabinet, showcase, office, mail, sidebar,
];

function merge(lang, base) {
  const out = { ...base };
  for (const part of PARTS) {
    for (const [key, text] of Object.entries(part[lang] ?? {})) {
      if (Object.prototype.hasOwnProperty.call(out, key)) throw new Error(`text key ${key} defined twice`);
      out[key] = text;
    }
  }
  return out;
}

export const dictionaries = { ru: merge("ru", ru), en: merge("en", en) };
