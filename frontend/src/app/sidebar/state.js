// The sidebar's own state beside the window's: how its list is folded
// (kept in local storage), whether there is an account to keep preferences
// in, and `screen`, through which the modules under the list redraw it.
//
// The sidebar's modules import one way: the pure rules at the bottom, then
// this module, how an agent looks, the last messages, the folders and
// hidden agents, the pins, the unread counts, the list, the chat header,
// the statuses, opening an agent, the context menus, loading the agent
// list, and index.js on top, the one door through which the other screens
// reach the sidebar.
import { storage } from "../../ui/storage.js";
import { kindOf, signedIn, state } from "../state.js";
import { toggled } from "./rules.js";

// What goes back up to the list; list.js fills it as it loads.
export const screen = {
  redraw: () => {},
};

// Folded folders, the hidden group opened, agents with their helpers shown.
export const view = {
  collapsed: () => storage.getJson("sidebar.collapsedFolders", []),
  hiddenExpanded: () => storage.get("sidebar.hiddenExpanded") === "1",
  expandedSubs: () => storage.getJson("sidebar.expandedSubagents", []),
};

export function toggleView(key, id) {
  const cur = storage.getJson(key, []);
  storage.setJson(key, toggled(Array.isArray(cur) ? cur : [], id));
}

export const toggleHiddenGroup = () => storage.set("sidebar.hiddenExpanded", view.hiddenExpanded() ? "0" : "1");

export const hasHttpAgent = () => state.agents.some((a) => kindOf(a) === "http");

// Preferences go to the bridge for a signed-in account or one with bridge
// agents, else to this computer.
export const hasAccount = () => signedIn() || hasHttpAgent();
