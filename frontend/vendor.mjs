// Copies what the pages need at run time out of npm packages: the PDF
// library's worker and data files, and the fonts.
//
// The fonts that the pages use are copied out of their npm packages into
// <out>/fonts/ under stable names, and writes <out>/fonts/fonts.css with
// their @font-face rules (unicode ranges kept, so a page loads only the
// subsets its text needs). Nothing is fetched from the network at run time.
import { cpSync, copyFileSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createHash } from "node:crypto";
import { dirname, join } from "node:path";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const packageDir = (name) => dirname(require.resolve(`${name}/package.json`));

// family shown to CSS, package, CSS file, how a source file is renamed
const FONTS = [
  ...[400, 600, 700].map((w) => ({
    family: "Inter", pkg: "@fontsource/inter", css: `${w}.css`,
    name: (f) => f.replace(/^inter-(.+)-(\d+)-normal\.woff2$/, "Inter-$2-$1.woff2"),
  })),
  { family: "Geist", pkg: "@fontsource-variable/geist", css: "wght.css",
    name: (f) => f.replace(/^geist-(.+)-wght-normal\.woff2$/, "Geist-$1.woff2"),
    subsets: ["cyrillic-ext", "cyrillic", "latin-ext", "latin"] },
  { family: "JetBrains Mono", pkg: "@fontsource/jetbrains-mono", css: "400.css",
    name: (f) => f.replace(/^jetbrains-mono-(.+)-(\d+)-normal\.woff2$/, "JetBrainsMono-$2-$1.woff2") },
  // The icons are drawn at one weight, so the static face of that weight:
  // the variable one is more than twice the size and its decoded form stays
  // in the page's memory for as long as the window lives.
  { family: "Material Symbols Outlined", pkg: "@fontsource/material-symbols-outlined", css: "400.css",
    name: () => "MaterialSymbolsOutlined-400.woff2", block: true },
];

function faces(cssText) {
  const out = [];
  const re = /@font-face\s*\{([^}]*)\}/g;
  for (let m; (m = re.exec(cssText)); ) {
    const body = m[1];
    const prop = (p) => (new RegExp(`${p}\\s*:\\s*([^;]+);`).exec(body) || [])[1]?.trim();
    const file = /url\(\.\/files\/([^)]+\.woff2)\)/.exec(body)?.[1];
    if (!file) continue;
    out.push({ file, weight: prop("font-weight"), style: prop("font-style"), range: prop("unicode-range") });
  }
  return out;
}

export function copyFonts(out) {
  const dir = join(out, "fonts");
  mkdirSync(dir, { recursive: true });
  const rules = [];
  for (const font of FONTS) {
    const pkg = packageDir(font.pkg);
    for (const face of faces(readFileSync(join(pkg, font.css), "utf8"))) {
      const target = font.name(face.file);
      if (font.subsets && !font.subsets.some((s) => target === `Geist-${s}.woff2`)) continue;
      if (target === face.file) throw new Error(`font name not mapped: ${face.file}`);
      copyFileSync(join(pkg, "files", face.file), join(dir, target));
      rules.push(`@font-face{font-family:"${font.family}";font-style:${face.style};font-weight:${face.weight};` +
        `font-display:${font.block ? "block" : "swap"};src:url(/fonts/${target}) format("woff2");` +
        (face.range ? `unicode-range:${face.range};` : "") + "}");
    }
  }
  writeFileSync(join(dir, "fonts.css"), rules.join("\n") + "\n");
  return rules.length;
}

// The PDF library's module worker under /assets/ with a content hash in its
// name, as the bundler names chunks; gives its address.
export function pdfWorkerAsset(out) {
  const source = join(packageDir("pdfjs-dist"), "build", "pdf.worker.min.mjs");
  const bytes = readFileSync(source);
  const hash = createHash("sha256").update(bytes).digest("base64url").slice(0, 8);
  mkdirSync(join(out, "assets"), { recursive: true });
  const name = `pdf.worker.min-${hash}.mjs`;
  writeFileSync(join(out, "assets", name), bytes);
  return `/assets/${name}`;
}

// The PDF library's packed character maps, standard fonts and decoders
// under /pdfjs/, with its version.
export function copyPdfAssets(out) {
  const pkg = packageDir("pdfjs-dist");
  const dir = join(out, "pdfjs");
  for (const sub of ["cmaps", "standard_fonts", "wasm"]) cpSync(join(pkg, sub), join(dir, sub), { recursive: true });
  writeFileSync(join(dir, ".version"), JSON.parse(readFileSync(join(pkg, "package.json"), "utf8")).version);
}
