// Pure rules of the branding section, kept apart so they can be tested alone.
import { errorText } from "../ui/errors.js";

const EXT = { "image/webp": "webp", "image/png": "png", "image/jpeg": "jpg", "image/jpg": "jpg" };

// What of the logo goes with a name to the bridge: the file, only when the
// logo is new and of a type the bridge keeps; else nothing.
export function logoUpload(logo, storedLogo, chosen) {
  const m = /^data:([^;,]+)[^,]*;base64,(.*)$/is.exec(String(logo ?? ""));
  if (!chosen || !m || logo === storedLogo) return {};
  const ext = EXT[m[1].trim().toLowerCase()];
  if (!ext) return {};
  return { filename: `logo.${ext}`, contentBase64: m[2] };
}

// A refusal of the bridge because the user is not the company's owner.
export function ownerRefusal(err) {
  const t = errorText(err).toLowerCase();
  return /(^|[^0-9a-zа-яё])403([^0-9a-zа-яё]|$)/i.test(t) || t.includes("только её владелец") || t.includes("только владелец")
    || t.includes("only the owner");
}
