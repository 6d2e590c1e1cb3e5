// Attachments and voice input against the real file store and a local agent
// run by the fake claude: files chosen, dropped (as paths from the desktop
// shell and as a page drop), refused over the limits, removed, sent without
// text; pictures, audio and text files drawn in the chat from the store;
// dictation through a fake microphone and the recogniser's stand-in.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Rig, commandBuilt, testBinDir, scaled } from "./rig.mjs";

const rig = new Rig("attach");
const binDir = testBinDir;
const configDir = join(rig.home, "claude-anna");
const mediaDir = join(rig.home, "media");
const speechWav = join(mediaDir, "speech.wav");
const resDir = join(rig.home, "res");
const whisperDir = join(resDir, "resources", "whisper");
let page;
let built = {};

const text = (t) => JSON.stringify({ type: "assistant", message: { content: [{ type: "text", text: t }] } });
const result = (session) => JSON.stringify({ type: "result", is_error: false, session_id: session, result: "" });
const scenario = (steps) => writeFileSync(join(configDir, "scenario.json"), JSON.stringify({ steps, exit_code: 0 }));
const lastCall = () => JSON.parse(readFileSync(join(configDir, "fake-claude-calls.jsonl"), "utf8").trim().split("\n").at(-1));
const toast = () => page.locator("#toast-inner").innerText();
const chips = () => page.locator("#attach-preview .attach-chip:not(.storing) .attach-chip-name").allInnerTexts();
const small = (name, body = name) => ({ name, mimeType: "text/plain", buffer: Buffer.from(body) });

async function clearPending() {
  while (await page.locator("#attach-preview [data-remove]").count()) await page.locator("#attach-preview [data-remove]").first().click();
}

async function until(check, ms = 5000) {
  const end = Date.now() + scaled(ms);
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`not reached in ${ms} ms`);
    await new Promise((ok) => setTimeout(ok, 50));
  }
}

async function waitToast(textWanted) {
  await page.waitForFunction((t) => document.querySelector("#toast-inner")?.innerText === t, textWanted);
}

before(async () => {
  mkdirSync(configDir, { recursive: true });
  mkdirSync(mediaDir, { recursive: true });
  process.env.PATH = `${binDir}:${process.env.PATH}`;
  // Media made here rather than kept in the repository: a picture, a tone,
  // and the "speech" the fake microphone plays.
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x200:rate=1", "-frames:v", "1", join(mediaDir, "pic.png"), "-y"]);
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-ar", "16000", "-ac", "1", join(mediaDir, "tone.wav"), "-y"]);
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=300:duration=4", "-ar", "48000", "-ac", "1", speechWav, "-y"]);
  rig.writeData("agents.json", []);
  // The recogniser's stand-in in a resource folder of its own.
  execFileSync(join(binDir, "speech_resources"), [resDir, "--text", "Позвони Анне завтра"]);
  process.env.NOVRA_RESOURCE_DIR = resDir;
  await rig.start({
    browserArgs: ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", `--use-file-for-fake-audio-capture=${speechWav}`, "--autoplay-policy=no-user-gesture-required"],
  });
  for (const cmd of ["save_file", "attach_file_from_path", "read_file_base64", "transcribe"]) built[cmd] = await commandBuilt(rig, cmd, {});
  built.send_files_to_agent = await commandBuilt(rig, "send_files_to_agent", { agentId: "nobody", attachments: [], message: "", topic: null, clientMsgId: null });
  page = await rig.page();
  await rig.open(page);
});

after(() => rig.stop());

test("voice input and sending need an open agent", async () => {
  assert.equal(await page.locator("#composer").getAttribute("placeholder"), "Выберите или подключите агента, чтобы начать…");
  await page.locator("#mic-btn").click();
  await waitToast("Сначала выберите агента");
  assert.equal(await page.locator("#send-btn").isDisabled(), true);
  rig.writeData("agents.json", [
    { id: "anna", name: "Анна", role: "Юрист", model: "sonnet", status: "online", avatarInitial: "А", color: "#6d5ef8",
      connector: { kind: "local", configDir } },
  ]);
  await page.reload();
  await page.waitForSelector('.agent-row.selected[data-agent="anna"]');
  assert.deepEqual(page.errors, []);
});

test("a chosen file is stored and listed with a remove button", async (t) => {
  if (!built.save_file) return t.skip("save_file is not built yet");
  await page.locator("#file-input").setInputFiles([small("договор.txt", "пункт 1\nпункт 2")]);
  await page.waitForFunction(() => document.querySelectorAll("#attach-preview .attach-chip:not(.storing)").length === 1);
  assert.deepEqual(await chips(), ["договор.txt"]);
  assert.equal(await page.locator("#attach-preview .attach-chip .icon").first().innerText(), "article");
  // Files alone may be sent.
  assert.equal(await page.locator("#send-btn").isDisabled(), false);
  await rig.shot(page, "one-file");
  await page.locator("#attach-preview [data-remove]").click();
  assert.ok(await page.locator("#attach-preview").evaluate((el) => el.classList.contains("hidden")));
  assert.equal(await page.locator("#send-btn").isDisabled(), true);
  assert.deepEqual(page.errors, []);
});

test("an eleventh file is refused, and so is a file over 200 MB", async (t) => {
  if (!built.save_file) return t.skip("save_file is not built yet");
  const eleven = Array.from({ length: 11 }, (_, i) => small(`f${i + 1}.txt`));
  await page.locator("#file-input").setInputFiles(eleven);
  await waitToast("В одном сообщении можно отправить не больше 10 файлов");
  await page.waitForFunction(() => document.querySelectorAll("#attach-preview .attach-chip:not(.storing)").length === 10);
  assert.deepEqual(await chips(), eleven.slice(0, 10).map((f) => f.name));
  await rig.shot(page, "ten-files");
  // One more, later, is refused as well.
  await page.locator("#file-input").setInputFiles([small("f12.txt")]);
  await waitToast("В одном сообщении можно отправить не больше 10 файлов");
  assert.equal((await chips()).length, 10);
  await clearPending();

  // The page cannot make a 200 MB file cheaply; its size is told instead.
  await page.evaluate(() => {
    const own = Object.getOwnPropertyDescriptor(Blob.prototype, "size");
    Object.defineProperty(File.prototype, "size", {
      configurable: true,
      get() {
        return this.name.startsWith("huge") ? 200 * 1024 * 1024 + 1 : own.get.call(this);
      },
    });
  });
  await page.locator("#file-input").setInputFiles([small("huge.iso"), small("ok.txt")]);
  await waitToast("Файл huge.iso слишком большой: агенту можно отправить файл до 200 МБ");
  await page.waitForFunction(() => document.querySelectorAll("#attach-preview .attach-chip:not(.storing)").length === 1);
  assert.deepEqual(await chips(), ["ok.txt"]);
  await clearPending();
  assert.deepEqual(page.errors, []);
});

test("a file of 16 MB and more goes as raw bytes with its name in a header", async (t) => {
  if (!built.save_file) return t.skip("save_file is not built yet");
  // Chosen from files on disk: a buffer handed to setInputFiles crosses the
  // browser's protocol as base64, which took over 30 s on a busy machine.
  const bigSize = 17 * 1024 * 1024;
  const bigFile = (name) => {
    const path = join(mediaDir, name);
    writeFileSync(path, Buffer.alloc(bigSize, 7));
    return path;
  };
  const seen = [];
  const onRequest = (r) => {
    if (r.url().includes("/__ipc/save_file")) seen.push([r.url().split("/__ipc/")[1], r.headers()["x-file-name"] ?? ""]);
  };
  page.on("request", onRequest);
  await page.locator("#file-input").setInputFiles(bigFile("большой архив.zip"), { timeout: scaled(120000) });
  await page.waitForFunction(() => document.querySelectorAll("#attach-preview .attach-chip:not(.storing)").length === 1, null, { timeout: scaled(60000) });
  page.off("request", onRequest);
  assert.deepEqual(seen, [["save_file_raw", encodeURIComponent("большой архив.zip")]]);
  const storedSize = (suffix) => readdirSync(join(rig.dataDir, "files")).filter((n) => n.endsWith(suffix))
    .map((n) => statSync(join(rig.dataDir, "files", n)).size);
  assert.deepEqual(storedSize("большой архив.zip"), [bigSize]);
  await clearPending();

  // When the raw way fails, the file goes as a data URL instead.
  seen.length = 0;
  page.on("request", onRequest);
  await page.route("**/__ipc/save_file_raw", (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify({ err: "нет пути" }) }));
  await page.locator("#file-input").setInputFiles(bigFile("запасной.zip"), { timeout: scaled(120000) });
  await page.waitForFunction(() => document.querySelectorAll("#attach-preview .attach-chip:not(.storing)").length === 1, null, { timeout: scaled(60000) });
  page.off("request", onRequest);
  await page.unroute("**/__ipc/save_file_raw");
  assert.deepEqual(seen.map(([cmd]) => cmd), ["save_file_raw", "save_file"]);
  assert.deepEqual(storedSize("запасной.zip"), [bigSize]);
  await clearPending();
  assert.deepEqual(page.errors, []);
});

test("files dropped on the chat column are attached by their paths", async (t) => {
  if (!built.attach_file_from_path) return t.skip("attach_file_from_path is not built yet");
  const outside = join(rig.home, "Рабочий стол");
  mkdirSync(outside, { recursive: true });
  writeFileSync(join(outside, "смета.csv"), "позиция,сумма\nкирпич,100\n");
  writeFileSync(join(outside, "фото.png"), readFileSync(join(mediaDir, "pic.png")));
  const emit = (event, payload) => rig.invoke("plugin:event|emit", { event, payload });
  // Over the sidebar nothing happens; over the chat column the zone shows.
  await emit("window-drag-enter", { paths: [], position: { x: 100, y: 400 } });
  await emit("window-drag-over", { position: { x: 100, y: 400 } });
  await page.waitForTimeout(300);
  assert.ok(await page.locator("#drop-zone").evaluate((el) => el.classList.contains("hidden")));
  await emit("window-drag-over", { position: { x: 700, y: 400 } });
  await page.waitForSelector("#drop-zone:not(.hidden)");
  assert.equal(await page.locator("#drop-zone").innerText(), "upload_file\nОтпустите файл — прикрепим к сообщению");
  await rig.shot(page, "drop-zone");
  await emit("window-drag-leave", null);
  await page.waitForSelector("#drop-zone.hidden", { state: "attached" });
  // The window losing or gaining the focus hides the zone too.
  for (const kind of ["blur", "focus"]) {
    await emit("window-drag-over", { position: { x: 700, y: 400 } });
    await page.waitForSelector("#drop-zone:not(.hidden)");
    await page.evaluate((k) => window.dispatchEvent(new Event(k)), kind);
    await page.waitForSelector("#drop-zone.hidden", { state: "attached" });
  }
  await emit("window-drag-over", { position: { x: 700, y: 400 } });
  await page.waitForSelector("#drop-zone:not(.hidden)");
  // The desktop shell records the dropped paths (only those may be attached) and then tells the window.
  const paths = [join(outside, "смета.csv"), join(outside, "фото.png"), join(outside, "нет такого.txt")];
  await rig.invoke("test_drop", { paths });
  await emit("window-drag-drop", { paths, position: { x: 700, y: 400 } });
  await page.waitForSelector("#drop-zone.hidden", { state: "attached" });
  await page.waitForFunction(() => document.querySelectorAll("#attach-preview .attach-chip:not(.storing)").length === 2
    && !document.querySelector("#attach-preview .attach-chip.storing"));
  assert.deepEqual(await chips(), ["смета.csv", "фото.png"]);
  assert.match(await toast(), /^Не удалось прикрепить нет такого\.txt: /);
  await rig.shot(page, "dropped");
  await clearPending();

  // A drop inside the page (the window served to a browser) gives the files themselves.
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(["заметка"], "заметка.md", { type: "text/markdown" }));
    const col = document.getElementById("chat-col");
    col.dispatchEvent(new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true }));
    col.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  await page.waitForFunction(() => document.querySelectorAll("#attach-preview .attach-chip:not(.storing)").length === 1);
  assert.deepEqual(await chips(), ["заметка.md"]);
  await clearPending();
  assert.deepEqual(page.errors, []);
});

test("a message of files only reaches the agent", async (t) => {
  if (!built.send_files_to_agent) return t.skip("send_files_to_agent is not built yet");
  // Files go through a one-shot turn (JSON output); the streamed form answers a streamed turn.
  writeFileSync(join(configDir, "scenario.json"), JSON.stringify({
    steps: [{ line: text("Файл получил.") }, { line: result("S1") }], exit_code: 0,
    json: { steps: [{ line: JSON.stringify({ type: "result", is_error: false, session_id: "S1", result: "Файл получил." }) }], exit_code: 0 },
  }));
  await page.locator("#file-input").setInputFiles([
    { name: "схема.png", mimeType: "image/png", buffer: readFileSync(join(mediaDir, "pic.png")) },
    small("план.txt", "шаг 1\n\nшаг 2\nшаг 3"),
  ]);
  await page.waitForFunction(() => document.querySelectorAll("#attach-preview .attach-chip:not(.storing)").length === 2);
  await rig.shot(page, "before-send");
  await page.locator("#send-btn").click();
  assert.ok(await page.locator("#attach-preview").evaluate((el) => el.classList.contains("hidden")));
  await page.waitForFunction(() => [...document.querySelectorAll("#messages .msg-row.agent .bubble")].some((b) => b.innerText.includes("Файл получил.")), null, { timeout: scaled(30000) });
  const mine = rig.readJson("history/anna.json").find((m) => m.role === "user");
  assert.deepEqual(mine.attachments.map((a) => a.name), ["схема.png", "план.txt"]);
  // The agent was told about both files.
  const prompt = lastCall().argv.at(-1);
  assert.match(prompt, /схема\.png/);
  assert.match(prompt, /план\.txt/);
  await rig.shot(page, "sent-files");
  assert.deepEqual(page.errors, []);
});

test("stored files in the chat: a thumbnail with its viewer, a text card with its first lines, a voice message, an unreadable picture", async (t) => {
  if (!built.read_file_base64) return t.skip("read_file_base64 is not built yet");
  const store = (name, mime, file) => rig.invoke("save_file", { dataBase64: `data:${mime};base64,${readFileSync(file).toString("base64")}`, name });
  writeFileSync(join(mediaDir, "plan.txt"), "шаг 1\n\nшаг 2\nшаг 3");
  const pic = await store("схема.png", "image/png", join(mediaDir, "pic.png"));
  const plan = await store("план.txt", "text/plain", join(mediaDir, "plan.txt"));
  const tone = await store("голос.wav", "audio/wav", join(mediaDir, "tone.wav"));
  const history = rig.readJson("history/anna.json") ?? [];
  history.push({ role: "user", text: "", ts: "2025-03-06 09:00", attachments: [pic, plan] });
  history.push({ role: "agent", text: "Послушайте", ts: "2025-03-06 10:00", attachments: [
    { ...tone, durationMs: 3000 },
    { kind: "image", path: join(rig.dataDir, "files", "нет-такого.png"), name: "нет-такого.png", mime: "image/png" },
  ] });
  rig.writeData("history/anna.json", history);
  await page.reload();
  const mine = page.locator("#messages .msg-row.user").last();
  await mine.locator(".att-thumb:not(.loading) img").waitFor();
  const size = await mine.locator(".att-thumb img").evaluate((img) => [img.naturalWidth, img.getBoundingClientRect().width]);
  assert.equal(size[0], 320);
  assert.ok(size[1] <= 260, String(size[1]));
  await mine.locator(".att-snippet:not(.hidden)").waitFor();
  assert.equal(await mine.locator(".att-snippet").innerText(), "шаг 1\nшаг 2\nшаг 3");
  assert.equal(await mine.locator(".att-meta").innerText(), "TXT");
  await rig.shot(page, "stored-files");
  await mine.locator(".att-thumb").click();
  await page.waitForSelector("#lightbox:not(.hidden) #lb-img[src^='blob:']");
  await page.locator("#lb-zoom-in").click();
  assert.equal(await page.locator("#lb-scale").innerText(), "125%");
  await rig.shot(page, "image-viewer");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#lightbox.hidden", { state: "attached" });

  const row = page.locator("#messages .msg-row.agent").last();
  await row.locator(".att-audio").waitFor();
  assert.equal(await row.locator(".aud-time").innerText(), "0:03");
  await row.locator(".att-file .att-name", { hasText: "нет-такого.png" }).waitFor();
  assert.equal(await row.locator(".att-thumb").count(), 0);
  await row.locator(".aud-play").click();
  await until(async () => /^0:0[1-3] \/ 0:03$/.test(await row.locator(".aud-time").innerText()));
  assert.equal(await row.locator(".aud-play .icon").innerText(), "pause");
  await rig.shot(page, "audio-playing");
  // Seeking to the middle while playing.
  const bar = await row.locator(".aud-bar").boundingBox();
  await page.mouse.click(bar.x + bar.width * 0.5, bar.y + bar.height / 2);
  const fill = Number(await row.locator(".aud-bar").getAttribute("aria-valuenow"));
  assert.ok(fill >= 45, String(fill));
  // It plays to its end and stands ready again with its length.
  await until(async () => (await row.locator(".aud-play .icon").innerText()) === "play_arrow", 10000);
  assert.equal(await row.locator(".aud-time").innerText(), "0:03");
  assert.deepEqual(page.errors, []);
});

test("dictation: the fake microphone's recording becomes text after what was typed", async (t) => {
  if (!built.transcribe) return t.skip("transcribe is not built yet");
  const input = page.locator("#composer");
  await input.fill("Напомни:");
  // Held back a little so the recognising state can be seen.
  await page.route("**/__ipc/transcribe", async (route) => {
    await new Promise((ok) => setTimeout(ok, 700));
    await route.continue();
  });
  await page.locator("#mic-btn").click();
  await page.waitForSelector("#mic-btn.recording");
  assert.equal(await page.locator("#mic-btn .icon").innerText(), "stop");
  assert.ok(await page.locator("#mic-ring").isVisible());
  await rig.shot(page, "recording");
  await page.waitForTimeout(1500);
  await page.locator("#mic-btn").click();
  await page.waitForSelector("#mic-btn.recognizing");
  assert.equal(await page.locator("#mic-btn").getAttribute("title"), "Распознаю…");
  assert.ok(await page.locator("#mic-btn .spinner").isVisible());
  await rig.shot(page, "recognizing");
  await page.waitForFunction(() => !document.querySelector("#mic-btn.recognizing"));
  await page.unroute("**/__ipc/transcribe");
  assert.equal(await input.inputValue(), "Напомни: Позвони Анне завтра");
  assert.ok(await input.evaluate((el) => document.activeElement === el));
  const drafts = JSON.parse(await page.evaluate(() => localStorage.getItem("novra.composer.drafts:local")));
  assert.equal(drafts.anna, "Напомни: Позвони Анне завтра");
  // The recogniser got the recording converted to 16 kHz mono.
  const calls = readFileSync(join(whisperDir, "whisper-cli.calls.jsonl"), "utf8").trim().split("\n").map((l) => JSON.parse(l));
  const audio = calls.at(-1).audio;
  assert.equal(audio.rate, 16000);
  assert.equal(audio.channels, 1);
  assert.ok(audio.frames > 8000, String(audio.frames));
  await rig.shot(page, "dictated");
  await input.fill("");
  assert.deepEqual(page.errors, []);
});

test("dictation failures: the recogniser failing, a recorder that cannot encode, no microphone", async (t) => {
  if (!built.transcribe) return t.skip("transcribe is not built yet");
  writeFileSync(join(whisperDir, "whisper-cli.scenario.json"), JSON.stringify({ text: "x", exit: 1 }));
  await page.locator("#mic-btn").click();
  await page.waitForSelector("#mic-btn.recording");
  await page.waitForTimeout(600);
  await page.locator("#mic-btn").click();
  await page.waitForFunction(() => document.querySelector("#toast-inner")?.innerText.startsWith("Распознавание не удалось: "));
  await page.waitForFunction(() => !document.querySelector("#mic-btn.recognizing"));
  assert.equal(await page.locator("#composer").inputValue(), "");
  await rig.shot(page, "dictation-failed");
  writeFileSync(join(whisperDir, "whisper-cli.scenario.json"), JSON.stringify({ text: "Позвони Анне завтра" }));

  // A build without the speech engine says so, without the folder searched.
  await page.route("**/__ipc/transcribe", (route) => route.fulfill({ contentType: "application/json",
    body: JSON.stringify({ err: "Встроенный движок распознавания не найден в /tmp/x/build/resources/whisper" }) }));
  await page.locator("#mic-btn").click();
  await page.waitForSelector("#mic-btn.recording");
  await page.waitForTimeout(600);
  await page.locator("#mic-btn").click();
  await page.waitForFunction(() => document.querySelector("#toast-inner")?.innerText === "Голосовой ввод недоступен: в этой сборке нет движка распознавания речи.");
  await page.waitForFunction(() => !document.querySelector("#mic-btn.recognizing"));
  await page.unroute("**/__ipc/transcribe");

  // A web view whose recorder cannot encode (its start throws): the samples
  // are taken through Web Audio and sent as a WAV file.
  const mimes = [];
  const onRequest = (r) => {
    if (r.url().endsWith("/__ipc/transcribe")) mimes.push(JSON.parse(r.postData()).mime);
  };
  page.on("request", onRequest);
  await page.evaluate(() => {
    MediaRecorder.prototype.start = () => {
      throw new DOMException("The operation is not supported.", "NotSupportedError");
    };
  });
  await page.locator("#mic-btn").click();
  await page.waitForSelector("#mic-btn.recording");
  await page.waitForTimeout(1200);
  await page.locator("#mic-btn").click();
  await page.waitForFunction(() => document.querySelector("#composer").value === "Позвони Анне завтра");
  page.off("request", onRequest);
  assert.deepEqual(mimes, ["audio/wav"]);
  const calls = readFileSync(join(whisperDir, "whisper-cli.calls.jsonl"), "utf8").trim().split("\n").map((l) => JSON.parse(l));
  assert.ok(calls.at(-1).audio.frames > 8000, JSON.stringify(calls.at(-1)));
  await page.locator("#composer").fill("");

  await page.evaluate(() => {
    navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException("Permission denied", "NotAllowedError"));
  });
  await page.locator("#mic-btn").click();
  await waitToast("Нет доступа к микрофону: Permission denied");
  assert.equal(await page.locator("#mic-btn.recording").count(), 0);
  assert.deepEqual(page.errors, []);
});
