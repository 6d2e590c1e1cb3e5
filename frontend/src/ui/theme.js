// Theme and accent colour.
import { storage } from "./storage.js";

export const ACCENTS = [
  { name: "ZURA", c: "#B9C8D8", deep: "#8FA3B8" },
  { name: "NOVRA", c: "#6d5ef8", deep: "#591ebb" },
  { name: "Ocean", c: "#3b82f6", deep: "#1e40af" },
  { name: "Emerald", c: "#10b981", deep: "#047857" },
  { name: "Sunset", c: "#f97316", deep: "#c2410c" },
  { name: "Rose", c: "#f43f5e", deep: "#be123c" },
  { name: "Gold", c: "#eab308", deep: "#a16207" },
];

export const themeFrom = (value) => (value === "light" ? "light" : "dark");

export function setTheme(theme) {
  const t = themeFrom(theme);
  document.documentElement.dataset.theme = t;
  storage.set("novra.theme", t);
}

const HEX6 = /^#[0-9a-fA-F]{6}$/;

function channel(v) {
  const s = v / 255;
  return s <= 0.03928 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
}

export function luminance(hex) {
  const n = parseInt(hex.slice(1), 16);
  return 0.2126 * channel((n >> 16) & 255) + 0.7152 * channel((n >> 8) & 255) + 0.0722 * channel(n & 255);
}

export function contrastRatio(a, b) {
  const la = luminance(a), lb = luminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

// The text colour on an accent: white or near-black, whichever contrasts
// more (near-black on a tie); white for a colour that is not #rrggbb.
export function onAccent(accent) {
  if (!HEX6.test(String(accent ?? ""))) return "#ffffff";
  return contrastRatio(accent, "#ffffff") > contrastRatio(accent, "#0A0D10") ? "#ffffff" : "#0A0D10";
}

// The stored accent {c, deep}, or null when none is stored. It is applied as
// stored; a colour that is not #rrggbb gets white text (onAccent).
export function readAccent(store = storage) {
  const v = store.getJson("novra.accent", null);
  if (v && typeof v === "object" && typeof v.c === "string" && typeof v.deep === "string") return { c: v.c, deep: v.deep };
  return null;
}

export function applyAccent(accent) {
  const a = accent ?? { c: ACCENTS[0].c, deep: ACCENTS[0].deep };
  const root = document.documentElement.style;
  root.setProperty("--accent", a.c);
  root.setProperty("--accent-deep", a.deep);
  root.setProperty("--on-accent", onAccent(a.c));
}

export function setAccent(accent) {
  applyAccent(accent);
  storage.setJson("novra.accent", { c: accent.c, deep: accent.deep });
}

// Letters on an agent's colour: near-black when white would read poorly.
export function initialColour(colour) {
  if (!HEX6.test(String(colour ?? ""))) return "#ffffff";
  return contrastRatio(colour, "#ffffff") < 3 ? "#0A0D10" : "#ffffff";
}
