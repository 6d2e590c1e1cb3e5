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

// Each page names its module entries as <script type="module" src="src/….js">
// (or with "async" before src, for a small module that must not wait for the
// page's style sheets).
const pages = ["index.html", "pill.html"];
const moduleTag = /<script\s+type="module"\s+(async\s+)?src="\.?\/?(src\/[^"]+)"\s*><\/script>/g;
const entriesOf = {};
for (const page of pages) {
  const html = readFileSync(join(root, page), "utf8");
  entriesOf[page] = [...html.matchAll(moduleTag)].map((m) => m[2]);
  if (!entriesOf[page].length) throw new Error(`${page}: no module script entry`);
}

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });

// The PDF library's worker goes beside the chunks under a content-hashed
// name that the viewer is built with; its fonts, character maps and
// decoders go under /pdfjs/ (copyPdfAssets).
const pdfWorker = pdfWorkerAsset(out);

const result = await build({
  absWorkingDir: root,
  entryPoints: [...new Set(Object.values(entriesOf).flat())],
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

// A page's bundled style sheets go at the end of its head, wherever its
// module tags stand: a sheet linked from the body does not hold the first
// layout, so the engine lays out and draws the whole unstyled markup (every
// screen at once) before it arrives, which cost more than half the start.
for (const page of pages) {
  const sheets = [];
  let html = readFileSync(join(root, page), "utf8").replace(moduleTag, (_, async, entry) => {
    const [file, info] = outputFor(entry);
    const preloads = info.imports.filter((i) => i.kind === "import-statement").map((i) => webPath(i.path));
    let tags = `<script type="module"${async ? " async" : ""} crossorigin src="${webPath(file)}"></script>`;
    for (const p of preloads) tags += `\n    <link rel="modulepreload" crossorigin href="${p}">`;
    if (info.cssBundle) sheets.push(`<link rel="stylesheet" crossorigin href="${webPath(info.cssBundle)}">`);
    return tags;
  });
  if (sheets.length) {
    if (!html.includes("</head>")) throw new Error(`${page}: no </head> for the style sheets`);
    html = html.replace("</head>", `  ${sheets.join("\n    ")}\n  </head>`);
  }
  writeFileSync(join(out, page), html);
}

if (existsSync(join(root, "public"))) cpSync(join(root, "public"), out, { recursive: true });
copyFonts(out);
copyPdfAssets(out);
console.log(`front end built into ${out}`);
