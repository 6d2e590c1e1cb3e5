// The share menu under an agent's message: copying its text, handing it to
// Telegram, and its files: share, show in the file manager, open.
import { clipboard, invoke, opener } from "../../shared/ipc.js";
import { errorText, userErrorText } from "../../ui/errors.js";
import { contextMenu, showToast } from "../../ui/feedback.js";
import { tr } from "../../ui/i18n.js";
import { openExternalUrl } from "../../ui/native.js";

// A long file name shortened to "…" and its last 20 characters.
export const shortName = (name) => {
  const s = String(name ?? "");
  return s.length > 24 ? `…${s.slice(-20)}` : s;
};

// The messenger's own web share address, for when its application is not there.
export const telegramWebShare = (text) => `https://t.me/share/url?url=&text=${encodeURIComponent(String(text ?? ""))}`;

async function copyText(text) {
  try {
    await clipboard.writeText(text);
  } catch (first) {
    try {
      await navigator.clipboard.writeText(text);
    } catch (e) {
      showToast(`${tr("share.copy.failed")}: ${errorText(e) || errorText(first)}`);
      return;
    }
  }
  showToast(tr("share.copied"));
}

async function shareTelegram(text) {
  try {
    await invoke("open_telegram_share", { text });
  } catch {
    await openExternalUrl(telegramWebShare(text));
  }
}

async function reveal(path) {
  try {
    await invoke("reveal_file", { path });
    return true;
  } catch (e) {
    try {
      await opener.revealItemInDir(path);
      return true;
    } catch {
      showToast(`${tr("share.failed")}: ${userErrorText(e)}`);
      return false;
    }
  }
}

async function shareFile(path) {
  try {
    await invoke("share_file_native", { path });
    return;
  } catch {}
  try {
    await invoke("reveal_file", { path });
    showToast(tr("share.reveal.hint", { fm: tr("share.fm") }));
  } catch (e) {
    showToast(`${tr("share.failed")}: ${userErrorText(e)}`);
  }
}

async function openFile(path) {
  try {
    await invoke("open_path_cmd", { path });
  } catch (e) {
    showToast(tr("file.open.failed", { err: userErrorText(e) }));
  }
}

// The menu's entries for a message {text, attachments}.
export function shareItems(m) {
  const items = [];
  const text = String(m?.text ?? "");
  if (text.trim()) {
    items.push({ icon: "content_copy", label: tr("share.copy"), action: () => copyText(text) });
    items.push({ icon: "send", label: tr("share.telegram"), action: () => shareTelegram(text) });
  }
  const files = (m?.attachments ?? []).filter((a) => a?.path);
  if (files.length) {
    const [first, ...rest] = files;
    if (items.length) items.push({ separator: true });
    items.push({ icon: "ios_share", label: tr("share.file"), action: () => shareFile(first.path) });
    items.push({ icon: "folder_open", label: tr("share.finder", { fm: tr("share.fm") }), action: () => reveal(first.path) });
    items.push({ icon: "open_in_new", label: tr("share.open"), action: () => openFile(first.path) });
    for (const a of rest)
      items.push({ icon: "folder", label: tr("share.fm.item", { fm: tr("share.fm.name"), name: shortName(a.name || a.path) }), action: () => reveal(a.path) });
  }
  return items;
}

export function openShareMenu(btn, m) {
  const items = shareItems(m);
  if (!items.length) return;
  const r = btn.getBoundingClientRect();
  // After the click that asked for it has finished, which would close it.
  setTimeout(() => contextMenu(r.left, r.bottom + 4, items), 0);
}
