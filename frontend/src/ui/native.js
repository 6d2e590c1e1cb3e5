// Small calls to the native side shared by every screen.
import { invoke, opener } from "../shared/ipc.js";
import { isMissingCommand, userErrorText } from "./errors.js";
import { showToast } from "./feedback.js";
import { tr } from "./i18n.js";

export function uiLog(module, msg) {
  invoke("ui_log", { module, msg: String(msg) }).catch(() => {});
}

// Opens an address in the browser. The shell's own opener stands in only
// when this build has no open_url_cmd; a refusal of the command (a bad or
// unsafe address) is final and shown.
export async function openExternalUrl(url, call = invoke, fallback = opener.openUrl, toast = showToast) {
  try {
    await call("open_url_cmd", { url });
    return "opened";
  } catch (e) {
    if (!isMissingCommand(e, "open_url_cmd")) {
      toast(tr("link.open.failed", { err: userErrorText(e) }));
      return "refused";
    }
  }
  try {
    await fallback(url);
    return "opened-by-shell";
  } catch (e) {
    toast(tr("link.open.failed", { err: userErrorText(e) }));
    return "failed";
  }
}

export async function revealFile(path, call = invoke, fallback = opener.revealItemInDir, toast = showToast) {
  try {
    await call("reveal_file", { path });
    return "shown";
  } catch (e) {
    if (!isMissingCommand(e, "reveal_file")) {
      toast(tr("file.show.failed", { err: userErrorText(e) }));
      return "refused";
    }
  }
  try {
    await fallback(path);
    return "shown-by-shell";
  } catch (e) {
    toast(tr("file.show.failed", { err: userErrorText(e) }));
    return "failed";
  }
}

export function wireExternalLinks() {
  document.addEventListener("click", (e) => {
    const el = e.target.closest?.("[data-extlink]");
    if (!el) return;
    e.preventDefault();
    const url = el.dataset.url || el.getAttribute("href") || "";
    if (url) openExternalUrl(url);
  });
}
