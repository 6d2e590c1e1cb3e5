// Tooltips of the main window, drawn by the page itself. The engine's own
// tooltips are pop-ups that the shell places on its own: at the window's
// bottom and right edges they were cut, and over a button that opens a menu
// they covered the menu. These stay inside the window, take the side with
// room, and never show while a menu is open or after the press that opened
// one. Elements keep their `title` attribute as the source of the text (the
// shell switches the engine's tooltips off for this window).

const SHOW_MS = 500;
const CHAIN_MS = 300; // moving on from one tooltip shows the next at once
const MARGIN = 6;
const GAP = 8;

// Where a tooltip of `size` goes for an anchor rectangle within a view of
// `view` size: below and centred when it fits, else above, else on the side
// with more room; always pulled inside the view by MARGIN.
export function tipPlace(anchor, size, view) {
  const below = anchor.bottom + GAP;
  const above = anchor.top - GAP - size.height;
  let top;
  let side;
  if (below + size.height <= view.height - MARGIN) {
    top = below;
    side = "below";
  } else if (above >= MARGIN) {
    top = above;
    side = "above";
  } else {
    side = view.height - anchor.bottom >= anchor.top ? "below" : "above";
    top = side === "below" ? below : above;
  }
  top = Math.max(MARGIN, Math.min(top, view.height - MARGIN - size.height));
  const centre = (anchor.left + anchor.right) / 2;
  const left = Math.max(MARGIN, Math.min(centre - size.width / 2, view.width - MARGIN - size.width));
  return { left: Math.round(left), top: Math.round(top), side };
}

// Menus, pickers and pop-ups whose opening hides tooltips.
const OPEN_MENUS = '[role="menu"]:not(.hidden), [role="listbox"]:not(.hidden), .ctx-menu, .emoji-menu:not(.hidden), .op-picker';

function menuOpen() {
  for (const el of document.querySelectorAll(OPEN_MENUS)) if (el.getClientRects().length) return true;
  return false;
}

const tip = { el: null, anchor: null, timer: 0, shownAt: 0, hiddenAt: 0, pressed: null };

function box() {
  if (tip.el?.isConnected) return tip.el;
  const el = document.createElement("div");
  el.id = "tooltip";
  el.className = "tooltip hidden";
  el.setAttribute("role", "tooltip");
  document.body.appendChild(el);
  tip.el = el;
  return el;
}

function titleOf(el) {
  return String(el?.getAttribute?.("title") ?? "").trim();
}

export function hideTooltip() {
  clearTimeout(tip.timer);
  tip.timer = 0;
  if (tip.el && !tip.el.classList.contains("hidden")) {
    tip.el.classList.add("hidden");
    tip.hiddenAt = Date.now();
  }
  tip.anchor = null;
}

function showFor(anchor) {
  tip.timer = 0;
  const text = titleOf(anchor);
  if (!text || !anchor.isConnected || menuOpen() || tip.pressed === anchor) return;
  const el = box();
  el.textContent = text;
  el.classList.remove("hidden");
  el.style.left = "0px";
  el.style.top = "0px";
  const r = anchor.getBoundingClientRect();
  const size = el.getBoundingClientRect();
  const at = tipPlace(r, { width: size.width, height: size.height }, { width: window.innerWidth, height: window.innerHeight });
  el.style.left = `${at.left}px`;
  el.style.top = `${at.top}px`;
  el.dataset.side = at.side;
  tip.anchor = anchor;
  tip.shownAt = Date.now();
}

function onOver(e) {
  if (e.pointerType === "touch") return;
  const anchor = e.target?.closest?.("[title]");
  if (anchor === tip.anchor) return;
  const chained = tip.anchor !== null || Date.now() - tip.hiddenAt < CHAIN_MS;
  hideTooltip();
  if (tip.pressed && tip.pressed !== anchor) tip.pressed = null;
  if (!anchor || !titleOf(anchor)) return;
  tip.anchor = anchor;
  if (chained) showFor(anchor);
  else tip.timer = setTimeout(() => showFor(anchor), SHOW_MS);
}

function onOut(e) {
  if (!tip.anchor) return;
  const to = e.relatedTarget;
  if (to && tip.anchor.contains(to)) return;
  hideTooltip();
}

// A press hides the tooltip, and the pressed element shows none again until
// the pointer has left it: the menu it opened stays uncovered.
function onPress(e) {
  tip.pressed = e.target?.closest?.("[title]") ?? null;
  hideTooltip();
}

export function wireTooltips() {
  document.addEventListener("pointerover", onOver, true);
  document.addEventListener("pointerout", onOut, true);
  document.addEventListener("pointerdown", onPress, true);
  document.addEventListener("keydown", hideTooltip, true);
  document.addEventListener("wheel", hideTooltip, { capture: true, passive: true });
  // Only a scroll that moves the anchor hides its tooltip: a chat that
  // scrolls as an answer streams in leaves the composer's tooltips alone.
  document.addEventListener("scroll", (e) => {
    const moved = e.target === document ? document.documentElement : e.target;
    if (tip.anchor && moved?.contains?.(tip.anchor)) hideTooltip();
  }, { capture: true, passive: true });
  window.addEventListener("blur", hideTooltip);
  window.addEventListener("resize", hideTooltip);
}
