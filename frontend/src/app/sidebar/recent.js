// The last message of each agent, as its history was last loaded, kept in
// local storage so that the list shows it after a restart.
import { storage } from "../../ui/storage.js";
import { recordRecent } from "../agent-view.js";
import { screen } from "./state.js";

const KEY = "novra.recent";

// agent id -> {ts in seconds, text, role, filesOnly} (role and filesOnly
// missing in a note kept by an earlier version)
export function recentMarks() {
  const v = storage.getJson(KEY, {});
  return v && typeof v === "object" ? v : {};
}

// Kept unless the one held is newer, and the list redrawn when it changed.
export function noteRecent(agentId, { ts, text, role, filesOnly }) {
  const before = recentMarks();
  const after = recordRecent(before, agentId, ts, text, { role, filesOnly });
  if (after === before || JSON.stringify(after[agentId]) === JSON.stringify(before[agentId])) return;
  storage.setJson(KEY, after);
  screen.redraw();
}

// The agent's main conversation is empty (cleared, or never written): its
// row shows no last message, also after a restart.
export function forgetRecent(agentId) {
  const marks = recentMarks();
  if (!(agentId in marks)) return;
  delete marks[agentId];
  storage.setJson(KEY, marks);
  screen.redraw();
}
