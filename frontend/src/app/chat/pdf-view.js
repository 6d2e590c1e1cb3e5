// The PDF view, loaded on first use: pages drawn lazily into canvases as
// they come near the visible part, each canvas capped in pixels, and only a
// handful kept alive while the reader scrolls. Everything the library reads
// (its worker, fonts, character maps, decoders) comes from the embedded
// files; a document can never make the view fetch anything else.
import { GlobalWorkerOptions, getDocument } from "pdfjs-dist";
import { html, setHtml } from "../../ui/dom.js";
import { canvasRatio, currentPage, fitWidth, nextZoom, pagesInRange, pagesToFree, pdfScale, scrolledToEnd } from "./doc-rules.js";

/* global __NOVRA_PDF_WORKER__ */
GlobalWorkerOptions.workerSrc = __NOVRA_PDF_WORKER__;

// Draws the document into `container`; `pageLabel(n, total)` gives the
// label's text. Resolves {destroy}; fails with the library's message.
export async function renderPdf(container, bytes, pageLabel, { labels = {} } = {}) {
  const task = getDocument({
    data: bytes,
    cMapUrl: "/pdfjs/cmaps/",
    cMapPacked: true,
    standardFontDataUrl: "/pdfjs/standard_fonts/",
    wasmUrl: "/pdfjs/wasm/",
    isEvalSupported: false,
    enableScripting: false,
    stopAtErrors: false,
  });
  let doc;
  try {
    doc = await task.promise;
  } catch (e) {
    task.destroy();
    throw e;
  }
  const first = await doc.getPage(1);
  const base = first.getViewport({ scale: 1 });
  const total = doc.numPages;

  container.replaceChildren();
  const bar = document.createElement("div");
  bar.className = "pdf-bar";
  const button = (act, title, icon) => {
    const b = document.createElement("button");
    b.type = "button";
    b.className = "icon-btn";
    b.dataset.pdf = act;
    b.title = title ?? "";
    setHtml(b, html`<span class="icon">${icon}</span>`);
    return b;
  };
  const zoomOut = button("zoom-out", labels.zoomOut, "zoom_out");
  const scaleText = document.createElement("span");
  scaleText.className = "pdf-scale";
  const zoomIn = button("zoom-in", labels.zoomIn, "zoom_in");
  const label = document.createElement("span");
  label.className = "pdf-page-label";
  bar.append(zoomOut, scaleText, zoomIn, label);
  const area = document.createElement("div");
  area.className = "pdf-area";
  const pages = document.createElement("div");
  pages.className = "pdf-pages";
  area.append(pages);
  container.append(bar, area);

  const view = { zoom: 1, scale: 1, width: 0, height: 0, current: 1, drawn: new Map(), alive: true, frame: 0, slots: [] };
  for (let n = 1; n <= total; n++) {
    const slot = document.createElement("div");
    slot.className = "pdf-page";
    slot.dataset.page = String(n);
    pages.append(slot);
    view.slots.push(slot);
  }

  const tops = () => view.slots.map((s) => s.offsetTop);

  function free(n) {
    const d = view.drawn.get(n);
    if (!d) return;
    d.task?.cancel();
    d.canvas.width = 0;
    d.canvas.height = 0;
    d.canvas.remove();
    view.drawn.delete(n);
  }

  async function draw(n) {
    if (view.drawn.has(n)) return;
    const canvas = document.createElement("canvas");
    const entry = { canvas, task: null };
    view.drawn.set(n, entry);
    try {
      const page = n === 1 ? first : await doc.getPage(n);
      if (!view.alive || view.drawn.get(n) !== entry) return;
      const vp = page.getViewport({ scale: view.scale });
      const ratio = canvasRatio(vp.width, vp.height, window.devicePixelRatio || 1);
      canvas.width = Math.floor(vp.width * ratio);
      canvas.height = Math.floor(vp.height * ratio);
      canvas.style.width = `${vp.width}px`;
      canvas.style.height = `${vp.height}px`;
      view.slots[n - 1].append(canvas);
      entry.task = page.render({ canvasContext: canvas.getContext("2d"), viewport: vp, transform: ratio !== 1 ? [ratio, 0, 0, ratio, 0, 0] : null });
      await entry.task.promise;
    } catch {
      // A page that cannot be drawn (or whose drawing was cancelled) stays blank.
    }
  }

  function update() {
    view.frame = 0;
    if (!view.alive) return;
    const t = tops();
    view.current = currentPage(t, area.scrollTop, scrolledToEnd(area.scrollTop, area.clientHeight, area.scrollHeight));
    label.textContent = pageLabel(view.current, total);
    const range = pagesInRange(t, view.height, area.scrollTop, area.clientHeight);
    for (const n of range) draw(n);
    for (const n of pagesToFree([...view.drawn.keys()], view.current, range.length)) free(n);
  }

  const schedule = () => {
    if (!view.frame) view.frame = requestAnimationFrame(update);
  };

  function layout() {
    const fit = fitWidth(area.clientWidth, base.width);
    view.scale = pdfScale(fit, view.zoom);
    view.width = base.width * view.scale;
    view.height = base.height * view.scale;
    scaleText.textContent = `${Math.round(view.scale * 100)}%`;
    for (const slot of view.slots) {
      slot.style.width = `${view.width}px`;
      slot.style.height = `${view.height}px`;
    }
    for (const n of [...view.drawn.keys()]) free(n);
    schedule();
  }

  zoomIn.addEventListener("click", () => {
    view.zoom = nextZoom(view.zoom, 1);
    layout();
  });
  zoomOut.addEventListener("click", () => {
    view.zoom = nextZoom(view.zoom, -1);
    layout();
  });
  area.addEventListener("scroll", schedule, { passive: true });
  let lastWidth = 0;
  const resize = new ResizeObserver(() => {
    if (area.clientWidth !== lastWidth) {
      lastWidth = area.clientWidth;
      layout();
    }
  });
  resize.observe(area);
  layout();

  return {
    pages: total,
    // For tests and measurements: how many canvases are alive now.
    liveCanvases: () => view.drawn.size,
    destroy() {
      view.alive = false;
      cancelAnimationFrame(view.frame);
      resize.disconnect();
      for (const n of [...view.drawn.keys()]) free(n);
      container.replaceChildren();
      // Closing the document ends its worker's work; a failure there changes
      // nothing for the window.
      Promise.resolve().then(() => doc.destroy()).catch(() => {});
    },
  };
}
