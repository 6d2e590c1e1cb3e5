// The settings dialog's branding section: the company's name and logo in
// the header. Without a sign-in the brand is this computer's own; signed in,
// only the company's owner changes it, on the bridge first.
import { invoke } from "../shared/ipc.js";
import { byId, hide, html, setHtml, show } from "../ui/dom.js";
import { userErrorText } from "../ui/errors.js";
import { showToast } from "../ui/feedback.js";
import { tr } from "../ui/i18n.js";
import { MAX_STORED_LOGO, readBrand, storeBrand } from "../ui/prefs.js";
import { brandScope, cleanLogo, drawBrand } from "./brand.js";
import { employeesAccess, onEmployeesAccess, refreshEmployees } from "./employees.js";
import { onSettingsOpen } from "./settings-frame.js";
import { slots, state } from "./state.js";
import { logoUpload, ownerRefusal } from "./branding-rules.js";

const MAX_LOGO_BYTES = 2 * 1024 * 1024;
const UPLOAD_DELAY_MS = 800;

const upload = { timer: null, seq: 0, busy: false };
let chosenLogo = null; // the logo chosen in this drawing of the section

// "local", "owner", "denied" or "unknown".
function rights() {
  if (!state.login) return "local";
  const access = employeesAccess();
  return access === "owner" || access === "denied" ? access : "unknown";
}
const mayEdit = () => ["local", "owner"].includes(rights());
const settingsOpen = () => !byId("settings-modal")?.classList.contains("hidden");

function drawPreview(logo) {
  const box = byId("settings-brand-logo-preview");
  if (!box) return;
  if (logo) setHtml(box, html`<img alt="" src="${logo}">`);
  else setHtml(box, html`<span class="icon muted">image</span>`);
}

function drawSection() {
  const brand = readBrand(brandScope());
  chosenLogo = null;
  drawPreview(cleanLogo(brand.logo) || currentShownLogo(brand));
  const field = byId("settings-brand-name");
  if (field) field.value = brand.name;
  const edit = mayEdit();
  for (const id of ["settings-brand-name", "settings-brand-logo-btn", "settings-brand-reset"]) {
    const el = byId(id);
    if (el) el.disabled = !edit;
  }
  const lock = byId("settings-brand-lock");
  if (edit) hide(lock);
  else if (lock) {
    lock.textContent = tr(rights() === "unknown" ? "brand.rights.checking" : "brand.rights.owner.only");
    show(lock);
  }
}

// A logo too big to keep is shown from the header while it lasts.
function currentShownLogo(brand) {
  const img = byId("app-brand-logo");
  const src = img && !img.classList.contains("hidden") ? img.getAttribute("src") ?? "" : "";
  return brand.name && byId("app-brand-label")?.textContent === brand.name ? cleanLogo(src) : "";
}

function apply(brand) {
  drawBrand(brand);
  if (settingsOpen() && !upload.busy && upload.timer === null) drawSection();
}

// A picture as a data URL no bigger than `limit` characters: drawn smaller
// and re-encoded until it fits, so a local logo survives in local storage
// without crowding out the outbox and drafts. Gives "" when it cannot fit.
export async function shrinkLogo(dataUrl, limit = MAX_STORED_LOGO) {
  if (dataUrl.length <= limit) return dataUrl;
  let img;
  try {
    img = await new Promise((ok, fail) => {
      const i = new Image();
      i.onload = () => ok(i);
      i.onerror = fail;
      i.src = dataUrl;
    });
  } catch {
    return "";
  }
  for (const side of [256, 192, 128, 96, 64]) {
    const scale = Math.min(1, side / Math.max(img.naturalWidth || side, img.naturalHeight || side));
    const canvas = document.createElement("canvas");
    canvas.width = Math.max(1, Math.round((img.naturalWidth || side) * scale));
    canvas.height = Math.max(1, Math.round((img.naturalHeight || side) * scale));
    canvas.getContext("2d").drawImage(img, 0, 0, canvas.width, canvas.height);
    for (const [type, q] of [["image/webp", 0.85], ["image/png", undefined], ["image/jpeg", 0.8]]) {
      const out = canvas.toDataURL(type, q);
      if (out.startsWith(`data:${type}`) && out.length <= limit) return out;
    }
  }
  return "";
}

function report(err) {
  if (ownerRefusal(err)) {
    showToast(tr("brand.forbidden"));
    refreshEmployees();
  } else {
    showToast(tr("brand.push.failed", { err: userErrorText(err) }));
  }
  if (settingsOpen()) drawSection();
}

// Sends one change of the brand to the bridge. True when it was taken and
// is still this edit's (no newer edit, reset or account change since); a
// failure of this edit is reported.
async function write(seq, scope, command, args) {
  const current = () => seq === upload.seq && scope === brandScope();
  try {
    await invoke(command, args);
  } catch (e) {
    if (!current()) return false;
    upload.busy = false;
    report(e);
    return false;
  }
  if (!current()) return false;
  upload.busy = false;
  return true;
}

function cancelUpload() {
  clearTimeout(upload.timer);
  upload.timer = null;
  upload.seq += 1;
  upload.busy = false;
}

async function commit({ wait }) {
  const r = rights();
  if (r !== "local" && r !== "owner") return;
  const scope = brandScope();
  const stored = readBrand(scope);
  const brand = { name: (byId("settings-brand-name")?.value ?? "").trim(), logo: chosenLogo ?? cleanLogo(stored.logo) };
  if (r === "local") {
    const kept = { ...brand, logo: brand.logo ? await shrinkLogo(brand.logo) : "" };
    storeBrand(scope, kept);
    drawBrand(kept);
    return;
  }
  clearTimeout(upload.timer);
  const seq = ++upload.seq;
  upload.busy = true;
  const send = async () => {
    upload.timer = null;
    if (seq !== upload.seq || scope !== brandScope()) return;
    const args = { name: brand.name, ...logoUpload(brand.logo, cleanLogo(readBrand(scope).logo), chosenLogo !== null) };
    if (await write(seq, scope, "bridge_brand_set", args)) {
      storeBrand(scope, brand);
      apply(brand);
    }
  };
  if (wait) upload.timer = setTimeout(send, UPLOAD_DELAY_MS);
  else send();
}

function readFile(file) {
  return new Promise((ok, fail) => {
    const reader = new FileReader();
    reader.onload = () => ok(String(reader.result ?? ""));
    reader.onerror = () => fail(reader.error);
    reader.readAsDataURL(file);
  });
}

async function chooseLogo(input) {
  const file = input.files?.[0];
  input.value = "";
  if (!file || !mayEdit()) return;
  if (file.size > MAX_LOGO_BYTES) return showToast(tr("brand.logo.toobig"));
  if (rights() === "owner" && !["image/png", "image/jpeg", "image/webp"].includes(String(file.type).toLowerCase()))
    return showToast(tr("brand.logo.badtype"));
  let url;
  try {
    url = await readFile(file);
  } catch {
    return showToast(tr("brand.logo.readerr"));
  }
  chosenLogo = cleanLogo(url);
  drawPreview(chosenLogo);
  commit({ wait: false });
}

async function reset() {
  const r = rights();
  const scope = brandScope();
  if (r === "local") {
    storeBrand(scope, { name: "", logo: "" });
    apply({ name: "", logo: "" });
    drawSection();
    showToast(tr("brand.reset.done"));
    return;
  }
  if (r !== "owner") return;
  cancelUpload();
  const seq = upload.seq;
  upload.busy = true;
  if (!(await write(seq, scope, "bridge_brand_clear", {}))) return;
  storeBrand(scope, { name: "", logo: "" });
  apply({ name: "", logo: "" });
  drawSection();
  showToast(tr("brand.reset.done"));
}

export function wireBranding() {
  onSettingsOpen(drawSection);
  onEmployeesAccess(() => {
    if (settingsOpen()) drawSection();
  });
  byId("settings-brand-name")?.addEventListener("input", () => commit({ wait: true }));
  byId("settings-brand-logo-btn")?.addEventListener("click", () => {
    if (mayEdit()) byId("settings-brand-logo-file")?.click();
  });
  byId("settings-brand-logo-file")?.addEventListener("change", (e) => chooseLogo(e.target));
  byId("settings-brand-reset")?.addEventListener("click", reset);
  // A sign-in or sign-out drops an upload of the previous account. The
  // section shows a logo too big to keep from the header, so the header is
  // drawn for the new account first, whichever answer of the slot ran before.
  slots.brandRedraw.add(() => {
    cancelUpload();
    if (!settingsOpen()) return;
    drawBrand();
    drawSection();
  });
}
