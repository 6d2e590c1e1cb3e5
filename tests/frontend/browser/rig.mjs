// A browser test rig: the command harness (real dispatcher and command
// bodies) in a private HOME, serving the embedded front end on loopback,
// and Debian's chromium driven by playwright-core.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from "node:fs";
import { createRequire } from "node:module";
import { availableParallelism, cpus, loadavg, tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const sourceDir = resolve(here, "../../..");
const requireFrontend = createRequire(join(sourceDir, "frontend", "package.json"));
const { chromium } = requireFrontend("playwright-core");

// Absolute, so that a relative NOVRA_HARNESS still names the same files once
// the harness's children run in other folders.
export const harnessPath = resolve(process.env.NOVRA_HARNESS ?? join(sourceDir, "build", "novra-harness"));
// The stand-ins for outside programs (the fake claude, ...) built beside it.
export const testBinDir = join(dirname(harnessPath), "test-bin");
export const artifactsDir = process.env.NOVRA_ARTIFACTS ?? join(sourceDir, "build", "test-artifacts");
const chromiumPath = process.env.NOVRA_CHROMIUM ?? "/usr/bin/chromium";

// How much longer than on an idle machine a wait may take here, by the rule
// of tests/support/test_time.hpp: NOVRA_TEST_TIME_SCALE when it is a number
// >= 1, else the machine's load per core or, on a process allowed fewer than
// four cores, 4 / those cores, whichever is larger; between 1 and 8. A wait
// that succeeds ends at once, so the room costs nothing on a quiet machine.
export function timeScale() {
  const fixed = Number(process.env.NOVRA_TEST_TIME_SCALE);
  if (process.env.NOVRA_TEST_TIME_SCALE && Number.isFinite(fixed) && fixed >= 1) return Math.min(fixed, 8);
  const busy = loadavg()[0] / Math.max(1, cpus().length);
  const allowed = availableParallelism();
  const small = allowed < 4 ? 4 / allowed : 1;
  return Math.min(8, Math.max(1, busy, small));
}

// `ms` given the room of timeScale(): for every bound a test only waits
// within, never for one that a test checks the product against.
export function scaled(ms) {
  return Math.round(ms * timeScale());
}

// Playwright's own bound for an action or a wait that names none.
const DEFAULT_WAIT_MS = 30000;

// A context whose waits and navigations have the machine's room.
function roomy(context) {
  context.setDefaultTimeout(scaled(DEFAULT_WAIT_MS));
  context.setDefaultNavigationTimeout(scaled(DEFAULT_WAIT_MS));
  return context;
}

// A profile that has seen the first start's welcome dialog (for every
// account) and the current release note, so that they do not lie over what
// a test clicks; a test of those dialogs asks for a first run instead.
async function seenFirstRun(context) {
  await context.addInitScript(() => {
    const read = Storage.prototype.getItem;
    Storage.prototype.getItem = function (key) {
      const value = read.call(this, key);
      if (value !== null || this !== globalThis.localStorage) return value;
      if (String(key).startsWith("novra.intro.seen.v1:")) return "1";
      if (key === "novra.whatsnew.seen.v1") return '["vhod-po-ssylke-0590"]';
      return value;
    };
  });
}

// A page's uncaught errors, kept in page.errors.
function watchErrors(page) {
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(String(e)));
  return page;
}

export class Rig {
  // `harnessPath`: another copy of the harness to run (a test that updates
  // the program's own folder runs one from a folder of its own).
  constructor(name, { harnessPath: program } = {}) {
    this.name = name;
    this.harnessPath = program;
    this.home = mkdtempSync(join(tmpdir(), `novra-fe-${name}-`));
    this.dataDir = join(this.home, ".novra-agents");
    mkdirSync(this.dataDir, { recursive: true, mode: 0o700 });
    this.proc = null;
    this.browser = null;
  }

  writeData(file, value) {
    writeFileSync(join(this.dataDir, file), typeof value === "string" ? value : JSON.stringify(value, null, 2), { mode: 0o600 });
  }

  readData(file) {
    const p = join(this.dataDir, file);
    return existsSync(p) ? readFileSync(p, "utf8") : null;
  }

  readJson(file) {
    const t = this.readData(file);
    return t === null ? null : JSON.parse(t);
  }

  logText() {
    return this.readData("logs/app.log") ?? "";
  }

  // `browserArgs`: further chromium switches (a fake microphone, say);
  // `env`: further variables of the harness; `scrollBars`: pages draw their
  // scroll bars (a headless browser hides them by default).
  async start({ browserArgs = [], env = {}, scrollBars = false } = {}) {
    await this.startHarness(0, env);
    this.browser = await chromium.launch({
      executablePath: chromiumPath,
      headless: true,
      ignoreDefaultArgs: scrollBars ? ["--hide-scrollbars"] : [],
      args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
        "--disable-sync", "--no-first-run", ...browserArgs],
    });
    return this;
  }

  // The harness in this rig's HOME, serving on `port` (0: a free one).
  async startHarness(port, env = {}) {
    // The harness's own test commands (test_emit) let a test stand in for
    // events that only a remote agent sends.
    this.proc = spawn(this.harnessPath ?? harnessPath, ["--serve", String(port), "--test-commands"], {
      env: { ...process.env, HOME: this.home, XDG_CONFIG_HOME: join(this.home, ".config"), XDG_DATA_HOME: join(this.home, ".local/share"),
        // Calls out to built-in addresses (the update check, ...) fail at once
        // instead of asking the machine's resolver.
        NOVRA_TEST_LOOPBACK_ONLY: "1",
        // The status and control scripts of agents on this computer ask tmux:
        // a server of the rig's own, never the user's.
        TMUX_TMPDIR: this.home, TMUX: undefined, ...env },
      stdio: ["pipe", "pipe", "pipe"],
    });
    this.stderr = "";
    this.proc.stderr.on("data", (d) => (this.stderr += d));
    this.lines = createInterface({ input: this.proc.stdout });
    this.url = await new Promise((ok, fail) => {
      const timer = setTimeout(() => fail(new Error(`harness gave no address: ${this.stderr}`)), scaled(20000));
      this.lines.once("line", (line) => {
        clearTimeout(timer);
        ok(line.trim());
      });
      this.proc.once("exit", (code) => fail(new Error(`harness exited ${code}: ${this.stderr}`)));
    });
    // What the opener, the file manager and the clipboard were asked, as the
    // harness prints it ({"opened"}, {"revealed"}, {"clipboard"}).
    this.asked = [];
    this.lines.on("line", (line) => {
      if (!/^\{"(opened|revealed|clipboard)":/.test(line)) return;
      try {
        this.asked.push(JSON.parse(line));
      } catch {}
    });
    this.base = this.url.replace(/\/\?token=.*$/, "");
    this.token = new URL(this.url).searchParams.get("token");
    this.port = Number(new URL(this.url).port);
  }

  // Waits until the opener, the file manager or the clipboard (`kind`) was
  // asked something that `match` accepts; gives that value.
  async waitAsked(kind, match = () => true, ms = 10000) {
    const end = Date.now() + scaled(ms);
    while (Date.now() < end) {
      const hit = this.asked.find((a) => kind in a && match(a[kind]));
      if (hit) return hit[kind];
      await new Promise((ok) => setTimeout(ok, 50));
    }
    throw new Error(`the ${kind} line never came; saw ${JSON.stringify(this.asked)}`);
  }

  // Ends the harness and starts it again on the same address (so pages keep
  // their local storage), as a restart of the application does.
  async restartHarness(env = {}) {
    await this.stopHarness();
    await this.startHarness(this.port, env);
  }

  // Writes one steering line to the harness and resolves with the value of
  // the first answer line that starts with {"<key>":.
  steer(line, key) {
    const answered = new Promise((ok) => {
      const on = (text) => {
        if (!text.startsWith(`{"${key}":`)) return;
        this.lines.off("line", on);
        ok(JSON.parse(text)[key]);
      };
      this.lines.on("line", on);
    });
    this.proc.stdin.write(JSON.stringify(line) + "\n");
    return answered;
  }

  // What the shell's clipboard holds.
  async clipboard() {
    return this.steer({ clipboard: true }, "clipboard");
  }

  // The addresses and files the shell was asked to open so far.
  async opened() {
    return this.steer({ opened: true }, "opened");
  }

  // What the opener was asked, once `check(list)` holds: a press hands its
  // address over asynchronously, so the list may trail the click.
  async openedWhen(check, ms = 30000) {
    const until = Date.now() + scaled(ms);
    for (;;) {
      const list = await this.opened();
      if (check(list) || Date.now() > until) return list;
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  // Events of these names stop reaching the windows (an empty list lets
  // them through again), as when an event is lost on its way.
  async dropEvents(names) {
    return this.steer({ drop: names }, "dropping");
  }

  // Presses a global hot key the native side registered, as the desktop
  // does; resolves whether one was registered.
  async pressHotkey(accelerator) {
    return this.steer({ hotkey: accelerator }, "pressed");
  }

  // One browser context (one local storage) for both windows' pages, as the
  // application's two windows share theirs.
  async windows({ width = 1280, height = 820, firstRun = false } = {}) {
    const context = roomy(await this.browser.newContext({ viewport: { width, height }, locale: "ru-RU", timezoneId: "Europe/Moscow" }));
    if (!firstRun) await seenFirstRun(context);
    const main = watchErrors(await context.newPage());
    const pill = watchErrors(await context.newPage());
    await pill.setViewportSize({ width: 460, height: 520 });
    return { context, main, pill };
  }

  async openPill(page) {
    await page.goto(`${this.base}/pill.html?token=${this.token}`);
    await page.waitForSelector("#pill");
    return page;
  }

  // A fresh page (own storage) with the given local storage and an
  // overridable navigator.onLine; the first start's dialogs count as seen
  // unless `firstRun`.
  async page({ storage = {}, width = 1280, height = 820, clock = false, firstRun = false } = {}) {
    const context = roomy(await this.browser.newContext({ viewport: { width, height }, locale: "ru-RU", timezoneId: "Europe/Moscow" }));
    if (!firstRun) await seenFirstRun(context);
    await context.addInitScript(({ entries }) => {
      try {
        if (!sessionStorage.getItem("__seeded")) {
          for (const [k, v] of entries) localStorage.setItem(k, v);
          sessionStorage.setItem("__seeded", "1");
        }
      } catch {}
      let online = true;
      Object.defineProperty(Navigator.prototype, "onLine", { configurable: true, get: () => online });
      window.__setOnline = (v) => {
        online = v;
        window.dispatchEvent(new Event(v ? "online" : "offline"));
      };
    }, { entries: Object.entries(storage) });
    const page = watchErrors(await context.newPage());
    if (clock) await page.clock.install();
    return page;
  }

  async open(page) {
    await page.goto(this.url);
    await page.waitForSelector("#agent-list");
    return page;
  }

  // Calls a command as the window would, outside the page.
  async invoke(cmd, args = {}) {
    const res = await fetch(`${this.base}/__ipc/${cmd}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Window": "main", "X-Harness-Token": this.token },
      body: JSON.stringify(args),
    });
    const r = await res.json();
    if ("err" in r) throw r.err;
    return r.ok;
  }

  async shot(page, name) {
    mkdirSync(artifactsDir, { recursive: true });
    await page.screenshot({ path: join(artifactsDir, `${this.name}-${name}.png`) });
  }

  async stopHarness() {
    if (this.proc && this.proc.exitCode === null) {
      const proc = this.proc;
      proc.stdin.end();
      await new Promise((ok) => {
        const t = setTimeout(() => {
          proc.kill("SIGKILL");
          ok();
        }, scaled(5000));
        proc.once("exit", () => {
          clearTimeout(t);
          ok();
        });
      });
    }
  }

  async stop() {
    await this.browser?.close().catch(() => {});
    await this.stopHarness();
    rmSync(this.home, { recursive: true, force: true });
  }
}

export const NOT_AVAILABLE = "Эта функция пока недоступна в этой версии приложения.";

// True when the named command's body is in this build.
export async function commandBuilt(rig, cmd, args = {}) {
  try {
    await rig.invoke(cmd, args);
    return true;
  } catch (e) {
    return e !== NOT_AVAILABLE;
  }
}
