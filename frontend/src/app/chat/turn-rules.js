// Pure rules of a turn's end: how a final is read, the watchdog's texts and
// the log words, and the text of a reply as it is spoken aloud.

// A turn with no final for this long is looked at: awaited when its
// question was stored, failed otherwise. Awaited chats give up after as long.
export const WATCHDOG_MS = 31 * 60 * 1000;
export const AWAIT_GIVE_UP_MS = 31 * 60 * 1000;

// The watchdog's failure text; n is the watchdog time in whole minutes.
export function watchdogText(online, lang = "ru", n = Math.floor(WATCHDOG_MS / 60000)) {
  const texts = online
    ? {
      ru: `Агент работает больше ${n} мин и ответа так и не прислал. Попробуйте разбить задачу на части.`,
      en: `The agent has been working for over ${n} minutes and sent no reply. Try splitting the task into smaller parts.`,
    }
    : {
      ru: `Ответа нет уже ${n} мин: связь потеряна. Агент продолжает работать — ответ появится, когда связь вернётся.`,
      en: `No reply for ${n} minutes — the connection is down. The agent keeps working; the reply will show up once you're back online.`,
    };
  return lang === "en" ? texts.en : texts.ru;
}

// What a final means, read with the text that streamed in before it:
//   pending  an error the native side dropped after the turn had started
//            (the reply may still come: the chat awaits it)
//   error    any other error, with the final's full text
//   answer   the streamed text, else the final's full text
export function readFinal({ isError, dropped, fullText, streamed, started }) {
  if (isError && dropped && (started || String(streamed ?? "") !== "")) return { kind: "pending", text: "" };
  if (isError) return { kind: "error", text: String(fullText ?? "") };
  const s = String(streamed ?? "");
  return { kind: "answer", text: s.trim() ? s : String(fullText ?? "") };
}

// The word a log line uses for how a turn ended.
export function finalWord({ kind, inserted, interrupted }) {
  if (inserted) return "вставлено в ход";
  if (interrupted) return "ход прерван";
  if (kind === "error") return "ошибка";
  if (kind === "pending") return "ожидание";
  return "ответ";
}

const SPEAK_MAX = 600;

// A reply as it is spoken: without code, link targets, addresses and the
// marks of markdown; emoji, arrows and symbols become blanks; at most 600
// characters, cut after the last sentence end inside them.
export function speakableText(text) {
  let t = String(text ?? "");
  t = t.replace(/```[\s\S]*?(```|$)/g, " ");
  t = t.replace(/`([^`\n]*)`/g, "$1");
  t = t.replace(/!?\[([^\]]*)\]\([^)]*\)/g, "$1");
  t = t.replace(/\b(?:https?:\/\/|www\.)\S*/gi, " ");
  t = t.replace(/(\*\*|__|~~)(.+?)\1/g, "$2");
  t = t.replace(/(^|[^\w*])[*_]([^*_\n]+)[*_](?=[^\w*]|$)/g, "$1$2");
  t = t.replace(/^[ \t]*#{1,6}[ \t]+/gm, "");
  t = t.replace(/^[ \t]*>[ \t]?/gm, "");
  t = t.replace(/^[ \t]*(?:[-*+•▪]|\d+[.)])[ \t]+/gm, "");
  t = t.replace(/[✅❌✔☑➡•▪…·●○◦‣⁃]/gu, " ");
  t = t.replace(/[\p{Extended_Pictographic}\u{1F1E6}-\u{1F1FF}\u{FE0F}\u{200D}\u{20E3}]/gu, " ");
  t = t.replace(/[\u2190-\u21FF\u27F0-\u27FF\u2900-\u297F\u2B00-\u2BFF\u2600-\u27BF\u25A0-\u25FF]/gu, " ");
  t = t.replace(/[*_#>|~^]+/g, " ");
  t = t.replace(/\s+/g, " ").trim();
  if (t.length <= SPEAK_MAX) return t;
  const head = t.slice(0, SPEAK_MAX);
  const end = Math.max(head.lastIndexOf("."), head.lastIndexOf("!"), head.lastIndexOf("?"), head.lastIndexOf("…"));
  return end > 0 ? head.slice(0, end + 1) : head;
}
