import "./setup.mjs";
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  MAX_FILE_BYTES, RAW_FROM_BYTES, appendDictation, attachmentView, cardMeta, clockText, dropInside, encodeFileName,
  fileKind, lastPathPart, mimeOf, wavFromSamples, planAttach, playerTime, recorderType, recordingType, seekFraction, snippetOf,
} from "../../../frontend/src/app/chat/attach-rules.js";
import { base64Blob, makeFileCache } from "../../../frontend/src/app/chat/file-cache.js";
import { sizeText } from "../../../frontend/src/ui/i18n.js";

const MIB = 1024 * 1024;
const files = (...sizes) => sizes.map((size, i) => ({ name: `f${i}`, size }));
const shape = (steps) => steps.map((s) => s.refuse ?? s.way);

test("attaching: at most 10 pending, nothing over 200 MiB, raw bytes from 16 MiB", () => {
  const cases = [
    // [pending, sizes, outcome]
    [0, [1], ["json"]],
    [0, [RAW_FROM_BYTES - 1, RAW_FROM_BYTES, MAX_FILE_BYTES], ["json", "raw", "raw"]],
    [0, [MAX_FILE_BYTES + 1, 5], ["tooBig", "json"]],
    [9, [1, 2, 3], ["json", "tooMany"]],
    [10, [1], ["tooMany"]],
    [0, Array(11).fill(1), [...Array(10).fill("json"), "tooMany"]],
    // A refused file takes no place.
    [9, [MAX_FILE_BYTES + 1, 1], ["tooBig", "json"]],
    // A dropped path has no size.
    [0, [undefined], ["json"]],
  ];
  for (const [pending, sizes, want] of cases) assert.deepEqual(shape(planAttach(pending, files(...sizes))), want, `${pending} ${sizes}`);
});

test("names: header encoding and the last path part", () => {
  assert.equal(encodeFileName("отчёт 1.pdf"), "%D0%BE%D1%82%D1%87%D1%91%D1%82%201.pdf");
  assert.equal(decodeURIComponent(encodeFileName("a&b;c%.txt")), "a&b;c%.txt");
  for (const [path, want] of [["/home/u/Docs/план.docx", "план.docx"], ["C:\\Users\\u\\a.png", "a.png"], ["/tmp/dir/", "dir"], ["x", "x"]])
    assert.equal(lastPathPart(path), want);
});

test("a drag counts over the chat column only, in CSS pixels, off the drag regions", () => {
  const col = { left: 300, top: 0, right: 1000, bottom: 800 };
  const bar = { left: 300, top: 0, right: 1000, bottom: 40 };
  const cases = [
    [{ x: 600, y: 400 }, 1, true],
    [{ x: 1200, y: 800 }, 2, true], // 600,400 at twice the density
    [{ x: 200, y: 400 }, 1, false],
    [{ x: 600, y: 20 }, 1, false], // on the title bar
    [{ x: 1000, y: 400 }, 1, false], // the right edge is outside
    [null, 1, false],
    [{ x: 600, y: 400 }, 0, true], // an unknown ratio counts as 1
  ];
  for (const [pos, ratio, want] of cases) assert.equal(dropInside(pos, ratio, col, [bar]), want, JSON.stringify(pos));
});

test("kinds of files: pdf first, then the extension, then the MIME type", () => {
  const cases = [
    ["a.pdf", "", "pdf"], ["a.bin", "application/pdf", "pdf"], ["photo.JPG", "", "image"], ["clip.webm", "audio/webm", "video"],
    ["voice.ogg", "", "audio"], ["x.tar.gz", "", "archive"], ["t.csv", "", "sheet"], ["d.pages", "", "doc"],
    ["main.rs", "", "code"], ["notes.md", "", "text"], ["noext", "image/heic", "image"], ["noext", "audio/wav", "audio"],
    ["noext", "application/x-compressed", "archive"], ["noext", "application/vnd.ms-excel", "sheet"],
    ["noext", "application/msword", "doc"], ["noext", "application/json", "code"], ["noext", "text/plain", "text"],
    ["noext", "application/octet-stream", "other"], ["", "", "other"],
  ];
  for (const [name, mime, want] of cases) assert.equal(fileKind(name, mime), want, `${name} ${mime}`);
  // The record's own kind counts for how a message shows it.
  assert.equal(attachmentView({ kind: "image", name: "blob", mime: "" }), "image");
  assert.equal(attachmentView({ kind: "audio", name: "rec", mime: "" }), "audio");
  assert.equal(attachmentView({ kind: "document", name: "a.png" }), "image");
  assert.equal(attachmentView({ kind: "document", name: "a.zip" }), "file");
});

test("sizes, card lines and MIME types", () => {
  const sizes = [[0, "0 Б"], [1023, "1023 Б"], [1024, "1 КБ"], [1536, "1,5 КБ"], [10 * 1024 + 300, "10 КБ"], [5.25 * MIB, "5,3 МБ"],
    [200 * MIB, "200 МБ"], [3 * 1024 * MIB, "3 ГБ"], [5000 * 1024 * MIB, "5000 ГБ"]];
  for (const [n, want] of sizes) assert.equal(sizeText(n), want, String(n));
  assert.equal(sizeText(1536, "en"), "1.5 KB");
  assert.equal(cardMeta({ name: "a.pdf", size: 2048 }, "файл"), "PDF · 2 КБ");
  assert.equal(cardMeta({ name: "a.pdf" }, "файл"), "PDF");
  assert.equal(cardMeta({ name: "noext", mime: "application/x-thing;x=1" }, "файл"), "X-THING");
  assert.equal(cardMeta({ name: "noext" }, "файл"), "файл");
  assert.equal(mimeOf({ name: "a.png", mime: "" }), "image/png");
  assert.equal(mimeOf({ name: "a.png", mime: "image/webp" }), "image/webp");
  assert.equal(mimeOf({ name: "a.mp3", mime: "application/octet-stream" }), "audio/mpeg");
  assert.equal(mimeOf({ name: "a.xyz" }), "application/octet-stream");
});

test("snippets: six non-blank lines, at most 600 characters, sheets with dots", () => {
  assert.equal(snippetOf("a\n\n b\r\nc\nd\ne\nf\ng", "text"), "a\n b\nc\nd\ne\nf");
  assert.equal(snippetOf("x,y\n1,2", "sheet"), "x · y\n1 · 2");
  assert.equal(snippetOf("z".repeat(900), "code").length, 600);
  assert.equal(snippetOf("  \n\n", "text"), "");
});

test("player times: the length when idle, position and length while playing", () => {
  for (const [ms, want] of [[0, "0:00"], [999, "0:00"], [65000, "1:05"], [600000, "10:00"], [-5, "0:00"], [NaN, "0:00"]])
    assert.equal(clockText(ms), want);
  const cases = [
    [{ playing: false, positionMs: 0, lengthMs: 65000 }, "1:05"],
    [{ playing: true, positionMs: 12000, lengthMs: 65000 }, "0:12 / 1:05"],
    [{ playing: true, positionMs: 12000, lengthMs: 0 }, "0:12"],
    [{ playing: false, positionMs: 3000, lengthMs: NaN }, "0:03"],
  ];
  for (const [state, want] of cases) assert.equal(playerTime(state), want);
  assert.equal(seekFraction(150, 100, 200), 0.25);
  assert.equal(seekFraction(50, 100, 200), 0);
  assert.equal(seekFraction(500, 100, 200), 1);
  assert.equal(seekFraction(150, 100, 0), 0);
});

test("the recorder's type: the first supported of mp4, webm, ogg, wav", () => {
  const cases = [
    [["audio/webm", "audio/ogg"], "audio/webm"],
    [["audio/wav", "audio/mp4"], "audio/mp4"],
    [["audio/ogg"], "audio/ogg"],
    [[], ""],
  ];
  for (const [supported, want] of cases) assert.equal(recorderType((t) => supported.includes(t)), want);
  assert.equal(recorderType(() => { throw new Error("no"); }), "");
  assert.equal(recordingType("audio/webm;codecs=opus", "audio/webm"), "audio/webm;codecs=opus");
  assert.equal(recordingType("", "audio/ogg"), "audio/ogg");
  assert.equal(recordingType("", ""), "audio/webm");
});

test("dictated text joins the field after a blank", () => {
  const cases = [["", "привет", "привет"], ["Итак", " дальше ", "Итак дальше"], ["строка\n", "ещё", "строка\nещё"], ["есть", "  ", "есть"]];
  for (const [value, piece, want] of cases) assert.equal(appendDictation(value, piece), want);
});

// ---- the file cache ----

function rig(opts = {}) {
  const reads = [];
  const revoked = [];
  let n = 0;
  const sizes = opts.sizes ?? {};
  const cache = makeFileCache({
    read: async (path) => {
      reads.push(path);
      if (path.startsWith("bad")) throw "Доступ к файлу запрещён";
      await null;
      return path;
    },
    toBlob: (b64) => ({ size: sizes[b64] ?? 1 }),
    createUrl: () => `blob:${++n}`,
    revokeUrl: (u) => revoked.push(u),
    maxTotal: opts.maxTotal ?? 10,
    maxEntry: opts.maxEntry ?? 4,
  });
  return { cache, reads, revoked };
}

test("the cache reads a file once, keeps its URL, and evicts the least recently used", async () => {
  const { cache, reads, revoked } = rig({ sizes: { a: 4, b: 4, c: 4 } });
  const a = await cache.open("a");
  a.release();
  const a2 = await cache.open("a");
  assert.equal(a2.url, a.url);
  a2.release();
  assert.deepEqual(reads, ["a"]);
  (await cache.open("b")).release();
  (await cache.open("a")).release(); // a is now the newest
  (await cache.open("c")).release(); // 12 > 10: b leaves
  assert.deepEqual(revoked, ["blob:2"]);
  assert.equal(cache.has("b"), false);
  assert.deepEqual(cache.stats(), { count: 2, total: 8 });
});

test("the cache never keeps a file over the entry bound, and revokes it when its last lease ends", async () => {
  const { cache, reads, revoked } = rig({ sizes: { big: 5 } });
  const [x, y] = await Promise.all([cache.open("big"), cache.open("big")]);
  assert.equal(x.url, y.url);
  assert.deepEqual(reads, ["big"]);
  assert.equal(cache.has("big"), false);
  x.release();
  x.release(); // a second release of one lease changes nothing
  assert.deepEqual(revoked, []);
  y.release();
  assert.deepEqual(revoked, [x.url]);
  const z = await cache.open("big");
  assert.notEqual(z.url, x.url);
  assert.deepEqual(reads, ["big", "big"]);
  assert.deepEqual(cache.stats(), { count: 0, total: 0 });
});

test("a leased entry stays while the bound is passed, and leaves once released", async () => {
  const { cache, revoked } = rig({ sizes: { a: 4, b: 4, c: 4 } });
  const a = await cache.open("a");
  const b = await cache.open("b");
  (await cache.open("c")).release();
  // Over the bound with a and b in use: the only free entry, c, left.
  assert.deepEqual(revoked, ["blob:3"]);
  assert.deepEqual(cache.stats(), { count: 2, total: 8 });
  const c = await cache.open("c");
  assert.deepEqual(cache.stats(), { count: 3, total: 12 });
  a.release();
  assert.deepEqual(revoked, ["blob:3", a.url]);
  b.release();
  c.release();
  assert.deepEqual(cache.stats(), { count: 2, total: 8 });
});

test("a failed read is reported to every waiting caller and is not kept", async () => {
  const { cache, reads } = rig();
  const results = await Promise.allSettled([cache.open("bad1"), cache.open("bad1")]);
  assert.deepEqual(results.map((r) => r.reason), ["Доступ к файлу запрещён", "Доступ к файлу запрещён"]);
  await assert.rejects(cache.open("bad1"));
  assert.deepEqual(reads, ["bad1", "bad1"]);
  assert.deepEqual(cache.stats(), { count: 0, total: 0 });
});

test("clearing drops what is not in use", async () => {
  const { cache, revoked } = rig();
  const a = await cache.open("a");
  (await cache.open("b")).release();
  cache.clear();
  assert.deepEqual(revoked, ["blob:2"]);
  assert.equal(cache.has("a"), true);
  a.release();
});

test("Base64 text and data URLs become blobs of their bytes", async () => {
  const blob = base64Blob("aGVsbG8=", "text/plain");
  assert.equal(blob.size, 5);
  assert.equal(blob.type, "text/plain");
  assert.equal(await blob.text(), "hello");
  assert.equal(await base64Blob("data:text/plain;base64,aGk=", "text/plain").text(), "hi");
});

test("a WAV file from Web Audio samples: header, length and clamped 16-bit values", () => {
  const wav = wavFromSamples([new Float32Array([0, 1, -1]), new Float32Array([0.5, 2, -3])], 16000);
  const v = new DataView(wav.buffer);
  const text = (at, n) => String.fromCharCode(...wav.slice(at, at + n));
  assert.equal(wav.length, 44 + 12);
  assert.deepEqual([text(0, 4), text(8, 4), text(12, 4), text(36, 4)], ["RIFF", "WAVE", "fmt ", "data"]);
  assert.deepEqual([v.getUint32(4, true), v.getUint16(20, true), v.getUint16(22, true), v.getUint32(24, true), v.getUint32(28, true), v.getUint16(34, true), v.getUint32(40, true)],
    [48, 1, 1, 16000, 32000, 16, 12]);
  const samples = Array.from({ length: 6 }, (_, i) => v.getInt16(44 + i * 2, true));
  assert.deepEqual(samples, [0, 32767, -32768, 16384, 32767, -32768]);
  assert.equal(wavFromSamples([], 48000).length, 44);
});
