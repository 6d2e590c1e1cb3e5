// The DOCX view, loaded on first use: size checks first, then the document
// converted to HTML without its own style map and without access to any
// file outside it, then the sanitiser.
import mammoth from "mammoth";
import { hasContent, sanitizeHtml } from "../../ui/sanitize.js";
import { docxRefusal } from "./doc-rules.js";

// Resolves {html: the converter's markup, to be put in through the
// sanitiser, and hasContent: whether the sanitised markup shows anything};
// fails with a text.
export async function renderDocx(bytes) {
  const refusal = docxRefusal(bytes);
  if (refusal) throw refusal;
  const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  let result;
  try {
    result = await mammoth.convertToHtml({ arrayBuffer: buffer }, { includeDefaultStyleMap: true, includeEmbeddedStyleMap: false, externalFileAccess: false });
  } catch (e) {
    throw String(e?.message ?? e);
  }
  return { html: result.value, hasContent: hasContent(sanitizeHtml(result.value)) };
}
