// How an agent looks wherever it is shown: its picture, read once from its
// file and kept as a data URL, else its initial on its colour.
import { invoke } from "../../shared/ipc.js";
import { html } from "../../ui/dom.js";
import { initialColour } from "../../ui/theme.js";
import { avatarMime } from "../agent-view.js";
import { hooks } from "../state.js";
import { initialLook } from "./rules.js";
import { screen } from "./state.js";

const pictures = new Map(); // avatarPath -> data URL (or "" while loading / failed)

// A picture that changed is read again the next time it is shown.
export function forgetPicture(path) {
  if (path) pictures.delete(path);
}

// {url, letter, bg, fg}: the picture (a data URL; "" while it loads or
// when it has none), else the initial on its colour.
export function agentLook(agent) {
  const path = agent?.avatarPath;
  let url = "";
  if (path) {
    url = pictures.get(path) ?? "";
    if (!pictures.has(path)) {
      pictures.set(path, "");
      invoke("read_file_base64", { path })
        .then((b64) => {
          pictures.set(path, `data:${avatarMime(path)};base64,${b64}`);
          screen.redraw();
          hooks.agentPictureLoaded();
        })
        .catch(() => {});
    }
  }
  const { letter, bg } = initialLook(agent);
  return { url, letter, bg, fg: initialColour(bg) };
}

export function avatarHtml(agent, cls = "avatar") {
  const { url, letter, bg, fg } = agentLook(agent);
  if (url) return html`<span class="${cls}"><img src="${url}" alt=""></span>`;
  return html`<span class="${cls}" style="background:${bg};color:${fg}">${letter}</span>`;
}
