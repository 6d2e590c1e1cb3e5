// The company brand in the sidebar: drawn from the brand kept for the
// current account scope, pulled from the bridge after a sign-in.
import { invoke } from "../shared/ipc.js";
import { byId } from "../ui/dom.js";
import { readBrand, storeBrand } from "../ui/prefs.js";
import { slots, state, tenantId } from "./state.js";

export function brandScope(login = state.login, tenant = tenantId()) {
  const t = String(tenant ?? "").trim().toLowerCase();
  if (t) return `t:${t}`;
  const l = String(login ?? "").trim().toLowerCase();
  return l ? `u:${l}` : "local";
}

// Only data URLs of pictures count as a logo.
export const cleanLogo = (logo) => (/^data:image\//i.test(String(logo ?? "")) ? String(logo) : "");

let shown = { name: "", logo: "" };
// The brand drawn now ({name, logo}; both empty without one).
export const shownBrand = () => ({ ...shown });

export function drawBrand(brand = readBrand(brandScope())) {
  const name = String(brand.name ?? "").trim();
  const logo = cleanLogo(brand.logo) || (name && shown.name === name ? shown.logo : "");
  shown = { name, logo };
  const has = Boolean(name || logo);
  byId("app-logo")?.classList.toggle("hidden", has);
  const img = byId("app-brand-logo");
  if (img) {
    img.classList.toggle("hidden", !logo);
    if (logo) img.src = logo;
    else img.removeAttribute("src");
  }
  const label = byId("app-brand-label");
  if (label) {
    label.classList.toggle("hidden", !name);
    label.textContent = name;
  }
}

let pull = 0;

export async function fetchBrand() {
  if (!state.login) return;
  const id = ++pull;
  const scope = brandScope();
  let brand;
  try {
    brand = await invoke("bridge_brand_get");
  } catch {
    return;
  }
  if (id !== pull || scope !== brandScope()) return;
  const b = { name: String(brand?.name ?? "").trim(), logo: cleanLogo(brand?.logo) };
  // A big logo is not kept in local storage; it is drawn from this answer
  // and pulled again at the next start.
  storeBrand(scope, b);
  drawBrand(b);
}

export function wireBrand() {
  slots.brandRedraw.add(() => drawBrand());
  slots.brandFetch.add(fetchBrand);
}
