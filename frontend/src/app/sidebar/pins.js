// Pinned agents: kept in the office for an account that has one, else on
// this computer, where they wait to go up once the office answers with none
// of its own. A copy stays in local storage for the next start.
import { invoke } from "../../shared/ipc.js";
import { isMissingCommand, isNoOffice } from "../../ui/errors.js";
import { showToast } from "../../ui/feedback.js";
import { tr } from "../../ui/i18n.js";
import { accountStoreKey, storage } from "../../ui/storage.js";
import { account, state } from "../state.js";
import { cachedPins, officePins, PIN_LIMIT } from "./rules.js";
import { screen } from "./state.js";

// mode: "bridge" (the office keeps them), "local" (this computer does) or
// "unknown" (not asked yet).
export const pins = { list: [], mode: "unknown" };
const pinsKey = () => accountStoreKey("novra.pinned", account());

export function loadPinsCache() {
  Object.assign(pins, cachedPins(storage.getJson(pinsKey(), { agents: [], local: false })));
}

function savePinsCache() {
  storage.setJson(pinsKey(), { agents: pins.list, local: pins.mode === "local" });
}

const keptHere = (e) => isNoOffice(e) || isMissingCommand(e, "office_call");

const success = (r) => r?.status >= 200 && r.status < 300;

export async function refreshPins() {
  const gen = state.accountGen;
  try {
    const r = await invoke("office_call", { method: "GET", path: "/api/me/pinned", body: null });
    if (gen !== state.accountGen) return;
    if (r?.status === 404) {
      pins.mode = "local";
    } else if (success(r)) {
      const list = Array.isArray(r.body?.agents) ? r.body.agents : [];
      if (!list.length && pins.list.length && pins.mode === "local") {
        const up = await invoke("office_call", { method: "PUT", path: "/api/me/pinned", body: { agents: officePins(pins.list) } }).catch(() => null);
        if (success(up)) pins.mode = "bridge";
      } else {
        pins.list = officePins(list);
        pins.mode = "bridge";
      }
    }
  } catch (e) {
    if (gen !== state.accountGen) return;
    if (keptHere(e)) pins.mode = "local";
  }
  savePinsCache();
  screen.redraw();
}

// The pins another window or device changed, from the workspace stream.
export function setPinsFromFrame(agents) {
  if (!Array.isArray(agents)) return;
  pins.list = officePins(agents);
  savePinsCache();
  screen.redraw();
}

export async function togglePin(agentId) {
  const pinned = pins.list.includes(agentId);
  if (!pinned && pins.list.length >= PIN_LIMIT) {
    showToast(tr("pin.limit", { n: PIN_LIMIT }));
    return;
  }
  const applyLocal = () => {
    pins.mode = "local";
    pins.list = pinned ? pins.list.filter((x) => x !== agentId) : [...pins.list, agentId];
  };
  if (pins.mode === "local") {
    applyLocal();
  } else {
    const path = `/api/me/pinned/${encodeURIComponent(agentId)}`;
    try {
      const r = await invoke("office_call", { method: pinned ? "DELETE" : "POST", path, body: null });
      if (success(r) && Array.isArray(r.body?.agents)) {
        pins.list = r.body.agents;
        pins.mode = "bridge";
      } else if (r?.status === 404 && pinned) {
        applyLocal();
      } else if (r?.status === 404) {
        const again = await invoke("office_call", { method: "GET", path: "/api/me/pinned", body: null }).catch(() => null);
        if (again?.status === 404) applyLocal();
        else return showToast(tr("pin.failed"));
      } else {
        return showToast(String(r?.body?.error || tr("pin.failed")));
      }
    } catch (e) {
      if (keptHere(e)) applyLocal();
      else return showToast(tr("pin.failed"));
    }
  }
  savePinsCache();
  screen.redraw();
}
