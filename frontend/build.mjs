// Builds the web front end into dist/ (or the folder given with --out):
// the pages with their module scripts bundled by esbuild (content-hashed
// names, one shared chunk for what both pages import), and everything
// under public/ copied as it is. The program embeds that folder whole.
import { build } from "esbuild";
import { cpSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { copyFonts, copyPdfAssets, pdfWorkerAsset } from "./vendor.mjs";

const root = dirname(fileURLToPath(import.meta.url));
const outIdx = process.argv.indexOf("--out");
const out = resolve(outIdx > 0 ? process.argv[outIdx + 1] : join(root, "dist"));

// Each page names its module entry as <script type="module" src="src/….js">.
const pages = ["index.html", "pill.html"];
const entryOf = {};
for (const page of pages) {
  const html = readFileSync(join(root, page), "utf8");
  const m = html.match(/<script\s+type="module"\s+src="\.?\/?(src\/[^"]+)"\s*><\/script>/);
  if (!m) throw new Error(`${page}: no module script entry`);
  entryOf[page] = m[1];
}

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });

// The PDF library's worker goes beside the chunks under a content-hashed
// name that the viewer is built with; its fonts, character maps and
// decoders go under /pdfjs/ (copyPdfAssets).
const pdfWorker = pdfWorkerAsset(out);

const result = await build({
  absWorkingDir: root,
  entryPoints: [...new Set(Object.values(entryOf))],
  bundle: true,
  splitting: true,
  format: "esm",
  target: ["es2022"],
  minify: true,
  sourcemap: false,
  outdir: join(out, "assets"),
  entryNames: "[name]-[hash]",
  chunkNames: "[name]-[hash]",
  assetNames: "[name]-[hash]",
  loader: { ".png": "file", ".woff2": "file", ".svg": "file" },
  metafile: true,
  logLevel: "warning",
  legalComments: "none",
  define: { __NOVRA_PDF_WORKER__: JSON.stringify(pdfWorker) },
});

// For each entry: its output file, the chunks it imports statically (to
// preload) and its bundled style sheet.
const outputs = result.metafile.outputs;
function outputFor(entry) {
  for (const [file, info] of Object.entries(outputs)) if (info.entryPoint === entry) return [file, info];
  throw new Error(`no output for ${entry}`);
}
const webPath = (file) => "/" + relative(out, resolve(root, file)).split("\\").join("/");

for (const page of pages) {
  const [file, info] = outputFor(entryOf[page]);
  const preloads = info.imports.filter((i) => i.kind === "import-statement").map((i) => webPath(i.path));
  let tags = `<script type="module" crossorigin src="${webPath(file)}"></script>`;
  for (const p of preloads) tags += `\n    <link rel="modulepreload" crossorigin href="${p}">`;
  if (info.cssBundle) tags += `\n    <link rel="stylesheet" crossorigin href="${webPath(info.cssBundle)}">`;
  const html = readFileSync(join(root, page), "utf8").replace(
    /<script\s+type="module"\s+src="\.?\/?src\/[^"]+"\s*><\/script>/, tags);
  writeFileSync(join(out, page), html);
}

if (existsSync(join(root, "public"))) cpSync(join(root, "public"), out, { recursive: true });
copyFonts(out);
copyPdfAssets(out);
console.log(`front end built into ${out}`);
