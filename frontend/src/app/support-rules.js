// Rules of the support dialog, without a page.

// The native side's sentence about an undelivered request, without the part
// the dialog says itself: the dialog names the saved file ("Сохранено
// локально: <path>.") before it, and the same words again after it read as
// a fault. What is left is the cause ("URL агента поддержки не настроен.",
// "Не удалось отправить (HTTP 502).") and the advice around it.
export function undeliveredDetail(detail, savedPath) {
  const text = String(detail ?? "");
  const path = String(savedPath ?? "");
  if (!path) return text.trim();
  const said = `Сохранено локально: ${path}.`;
  const at = text.indexOf(said);
  if (at < 0) return text.trim();
  return `${text.slice(0, at).trimEnd()} ${text.slice(at + said.length).trimStart()}`.trim();
}
