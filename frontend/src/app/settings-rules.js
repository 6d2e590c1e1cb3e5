// Rules of the settings dialog and its neighbours without a page: the
// configuration object a save sends, hot keys as the recorder reads them
// and as key caps show them, the lock screen's countdown, and which release
// notes were seen.

// The whole configuration to store: the one last read with the form's keys
// replaced. Numbers that are missing or out of range take the form's
// defaults.
export function configToSave(held, form) {
  const num = (text) => {
    const t = String(text ?? "").trim();
    return t === "" ? NaN : Number(t);
  };
  const conc = num(form.maxConcurrent);
  const timeout = num(form.claudeTimeoutSec);
  const port = num(form.apiPort);
  const base = held && typeof held === "object" ? held : {};
  return {
    ...base,
    maxConcurrent: Number.isFinite(conc) ? Math.max(1, Math.trunc(conc)) : 1,
    claudeTimeoutSec: Number.isFinite(timeout) && timeout !== 0 ? Math.max(10, Math.trunc(timeout)) : 180,
    apiPort: Number.isFinite(port) && port !== 0 ? Math.trunc(port) : 8741,
    apiEnabled: Boolean(form.apiEnabled),
    supportAgentUrl: String(form.supportAgentUrl ?? "").trim(),
    supportAgentId: base.supportAgentId || "suppdsk",
  };
}

const NAMED_CODES = {
  Space: "Space", Enter: "Enter", Tab: "Tab", Backspace: "Backspace", Delete: "Delete", Home: "Home", End: "End",
  PageUp: "PageUp", PageDown: "PageDown", ArrowUp: "Up", ArrowDown: "Down", ArrowLeft: "Left", ArrowRight: "Right",
  Minus: "-", Equal: "=", Comma: ",", Period: ".", Slash: "/", Backquote: "`", BracketLeft: "[", BracketRight: "]",
  Semicolon: ";", Quote: "'", Backslash: "\\",
};

// The key name of a physical key (its code, whatever the layout), or "" for
// a modifier and for keys a hot key cannot use (the keypad among them).
export function keyNameOf(code) {
  const c = String(code ?? "");
  if (/^(Meta|Control|Alt|Shift|OS)/.test(c)) return "";
  if (/^Key[A-Z]$/.test(c)) return c.slice(3);
  if (/^Digit[0-9]$/.test(c)) return c.slice(5);
  if (/^F([1-9]|1[0-9]|2[0-4])$/.test(c)) return c;
  return NAMED_CODES[c] ?? "";
}

// One key press while recording a hot key: the modifiers held, in the
// accelerator's order, and the key.
export function hotkeyPress(e) {
  const mods = [];
  if (e.metaKey) mods.push("CmdOrCtrl");
  if (e.ctrlKey && !e.metaKey) mods.push("Ctrl");
  if (e.altKey) mods.push("Alt");
  if (e.shiftKey) mods.push("Shift");
  const key = keyNameOf(e.code);
  if (!key) return { done: false, shown: mods.join("+"), needMod: false };
  if (!mods.length) return { done: false, shown: null, needMod: true };
  return { done: true, shown: [...mods, key].join("+"), needMod: false };
}

export function isMacLike(platform = "", ua = "") {
  const p = String(platform).toLowerCase();
  const u = String(ua).toLowerCase();
  return p.includes("mac") || u.includes("mac os") || u.includes("macintosh");
}

// An accelerator as the user reads it: the stored "CmdOrCtrl" (kept in the
// configuration as written) is Ctrl away from a Mac.
export function hotkeyShown(accel, mac = false) {
  const text = String(accel ?? "").trim();
  if (mac) return text;
  return text.split("+").map((p) => (/^(cmdorctrl|commandorcontrol)$/i.test(p.trim()) ? "Ctrl" : p)).join("+");
}

// What goes to the native side for the text in the field: the stored
// accelerator itself while the field still shows it, else what was typed.
export function hotkeyToApply(fieldText, stored, mac = false) {
  const typed = String(fieldText ?? "").trim();
  return stored && typed === hotkeyShown(stored, mac) ? String(stored).trim() : typed;
}

// An accelerator as key caps.
export function keyCaps(accel, mac, lang) {
  const text = String(accel ?? "").trim() || "CmdOrCtrl+Shift+Space";
  return text.split("+").map((p) => p.trim()).filter(Boolean).map((part) => {
    const low = part.toLowerCase();
    if (low === "cmdorctrl" || low === "commandorcontrol") return mac ? "⌘" : "Ctrl";
    if (["cmd", "command", "super", "meta"].includes(low)) return mac ? "⌘" : "Win";
    if (low === "ctrl" || low === "control") return mac ? "⌃" : "Ctrl";
    if (low === "alt" || low === "option") return mac ? "⌥" : "Alt";
    if (low === "shift") return mac ? "⇧" : "Shift";
    if (low === "space") return lang === "en" ? "Space" : "Пробел";
    if (low === "enter" || low === "return") return "Enter";
    if ([...part].length === 1) return part.toUpperCase();
    return /^Key[A-Z]$/.test(part) ? part.slice(3) : part;
  });
}

// The wait on the lock screen: minutes and two-digit seconds, rounded up.
export function waitText(ms) {
  const s = Math.max(0, Math.ceil(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

export function seenNotes(value) {
  let v;
  try {
    v = JSON.parse(value);
  } catch {
    return [];
  }
  return Array.isArray(v) ? v.filter((x) => typeof x === "string") : [];
}
