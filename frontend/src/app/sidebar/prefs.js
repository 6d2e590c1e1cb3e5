// Folders and hidden agents: read from the bridge for an account (from
// this computer when there is none, or the bridge is out of reach before a
// sign-in) and written back the same way, one write after another.
import { invoke } from "../../shared/ipc.js";
import { errorText } from "../../ui/errors.js";
import { showToast } from "../../ui/feedback.js";
import { tr } from "../../ui/i18n.js";
import { uiLog } from "../../ui/native.js";
import { readThisComputer, writeThisComputer } from "../../ui/prefs.js";
import { state } from "../state.js";
import { cleanPrefs } from "./rules.js";
import { hasAccount, screen } from "./state.js";

let prefsGen = 0;

export async function loadSidebarPrefs() {
  const gen = ++prefsGen;
  const accountGen = state.accountGen;
  let p = null;
  if (hasAccount()) {
    try {
      p = await invoke("bridge_get_prefs");
    } catch {
      if (!state.login) p = await readThisComputer().catch(() => null);
    }
  } else {
    p = await readThisComputer().catch(() => null);
  }
  if (gen !== prefsGen || accountGen !== state.accountGen) return;
  state.prefs = cleanPrefs(p ?? {});
}

let prefsWrite = Promise.resolve();

export function savePrefs() {
  const prefs = { folders: state.prefs.folders, hidden: state.prefs.hidden };
  screen.redraw();
  prefsWrite = prefsWrite.then(async () => {
    if (hasAccount()) {
      try {
        await invoke("bridge_put_prefs", { prefs });
        return;
      } catch (e) {
        if (state.login) {
          showToast(tr("prefs.save.failed"));
          return;
        }
      }
    }
    try {
      await writeThisComputer(prefs);
    } catch (e) {
      uiLog("window", `prefs.json: ${errorText(e)}`);
      showToast(tr("prefs.save.failed"));
    }
  });
  return prefsWrite;
}

// The preferences become `next`, drawn at once and then kept.
export function changePrefs(next) {
  state.prefs = next;
  return savePrefs();
}
