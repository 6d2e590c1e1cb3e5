// Host mode's parts for a browser test: a resource folder holding Debian's
// node, the stand-in bridge server and the stand-in tunnel client (the ones
// the native host-mode tests use), and the harness variables that point the
// application at it and shorten its supervision passes.
import { copyFileSync, mkdirSync, symlinkSync } from "node:fs";
import { join } from "node:path";
import { sourceDir, testBinDir } from "./rig.mjs";

export function hostResources(home) {
  const root = join(home, "res");
  const host = join(root, "resources", "host");
  mkdirSync(join(host, "bridge"), { recursive: true });
  symlinkSync("/usr/bin/node", join(host, "node"));
  copyFileSync(join(sourceDir, "tests/support/host/server.js"), join(host, "bridge", "server.js"));
  symlinkSync(join(testBinDir, "viriruv-client"), join(host, "viriruv-client"));
  return { NOVRA_RESOURCE_DIR: root, NOVRA_TEST_HOST_PASS_MS: "300" };
}

// Decodes the QR code in a PNG file with zbarimg; gives its text.
export async function decodeQr(file) {
  const { execFile } = await import("node:child_process");
  return new Promise((ok, fail) => {
    execFile("zbarimg", ["--raw", "-q", file], { timeout: 30000 }, (err, out) => (err ? fail(err) : ok(out.replace(/\n$/, ""))));
  });
}
