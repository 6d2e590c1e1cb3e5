// The list's context menus: an agent's (rename, pin, folder, hide or show)
// and a folder's (rename, delete), with the dialogs they ask names in.
import { invoke } from "../../shared/ipc.js";
import { userErrorText } from "../../ui/errors.js";
import { contextMenu, promptDialog, showToast } from "../../ui/feedback.js";
import { tr } from "../../ui/i18n.js";
import { agentById, isZura, kindOf, signedIn, splitAddress, state, tenantId } from "../state.js";
import {
  deleteFolder, hideAgent, intoNewFolder, moveToFolder, newFolderId, pinOffered, renameFolder, showAgent, takeOutOfFolders,
} from "./rules.js";
import { changePrefs } from "./prefs.js";
import { pins, togglePin } from "./pins.js";
import { renderSidebar } from "./list.js";
import { drawHeader } from "./header.js";

export function agentMenu(agentId, x, y) {
  const agent = agentById(agentId);
  if (!agent || isZura(agent)) return;
  const items = [];
  if (kindOf(agent) === "http" && tenantId() !== "demo") {
    items.push({ icon: "edit", label: tr("ctx.rename"), action: () => renameAgent(agent) }, { separator: true });
  }
  if (state.prefs.hidden.includes(agentId)) {
    items.push({ icon: "visibility", label: tr("ctx.unhide"), action: () => changePrefs(showAgent(state.prefs, agentId)) });
    return contextMenu(x, y, items);
  }
  if (pinOffered({ agentId, kind: kindOf(agent), signedIn: signedIn(), pins })) {
    const pinned = pins.list.includes(agentId);
    items.push({ icon: pinned ? "keep_off" : "keep", label: tr(pinned ? "ctx.unpin" : "ctx.pin"), action: () => togglePin(agentId) });
  }
  items.push({ icon: "drive_file_move", label: tr("ctx.tofolder"), action: () => folderMenu(agentId, x, y) });
  if (state.prefs.folders.some((f) => f.agentIds.includes(agentId)))
    items.push({ icon: "folder_off", label: tr("ctx.removefolder"), action: () => changePrefs(takeOutOfFolders(state.prefs, agentId)) });
  items.push({ separator: true }, { icon: "visibility_off", label: tr("ctx.hide"), danger: true, action: () => changePrefs(hideAgent(state.prefs, agentId)) });
  contextMenu(x, y, items);
}

function folderMenu(agentId, x, y) {
  const items = state.prefs.folders.map((f) => ({
    icon: "folder", label: f.name, checked: f.agentIds.includes(agentId),
    action: () => changePrefs(moveToFolder(state.prefs, agentId, f.id)),
  }));
  if (items.length) items.push({ separator: true });
  items.push({ icon: "create_new_folder", label: tr("ctx.newfolder"), action: async () => {
    const name = (await promptDialog(tr("prompt.newfolder.title"), tr("prompt.newfolder.ph"), ""))?.trim();
    if (!name) return;
    changePrefs(intoNewFolder(state.prefs, { id: newFolderId(), name, agentIds: [] }, agentId));
  } });
  contextMenu(x, y, items);
}

export function folderHeadMenu(folderId, x, y) {
  const folder = state.prefs.folders.find((f) => f.id === folderId);
  if (!folder) return;
  contextMenu(x, y, [
    { icon: "edit", label: tr("ctx.rename"), action: async () => {
      const name = (await promptDialog(tr("prompt.rename.title"), tr("prompt.newfolder.ph"), folder.name))?.trim();
      if (!name || name === folder.name) return;
      changePrefs(renameFolder(state.prefs, folderId, name));
    } },
    { icon: "delete", label: tr("ctx.delete"), danger: true, action: () => changePrefs(deleteFolder(state.prefs, folderId)) },
  ]);
}

async function renameAgent(agent) {
  const name = (await promptDialog(tr("prompt.rename.title"), tr("prompt.agent.rename.ph"), agent.name ?? ""))?.trim();
  if (!name || name === agent.name) return;
  try {
    const list = await invoke("bridge_rename_agent", { agentId: agent.id, name });
    if (Array.isArray(list)) state.agents = list;
    renderSidebar();
    if (splitAddress(state.openId).agentId === agent.id) drawHeader();
  } catch (e) {
    showToast(tr("agent.rename.failed", { err: userErrorText(e) }));
  }
}
