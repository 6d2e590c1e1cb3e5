// Native error texts turned into sentences for the user.
import { currentLang, tr } from "./i18n.js";

const has = (text, words) => words.some((w) => text.includes(w));

// A connection that could not be made at all, so nothing of the request
// left (the office tells a mail that surely did not go by these).
export const CONNECTION_NOT_MADE = ["не удалось подключиться", "connection failed", "connection refused", "could not connect",
  "failed to connect", "no route to host", "unreachable", "(dns)", "os error 51", "os error 65", "os error 61",
  "os error 10065", "os error 10061", "os error 11001"];

// A connection that could not be made or broke off (the native HTTP client
// words these in Russian; other roads in the system's English): the
// window's one list of these words.
const CONNECTION_LOST = [...CONNECTION_NOT_MADE, "os error 10060", "os error 10054", "os error 10053", "wsaeconnreset",
  "operation timed out", "connection reset", "connection abort", "не удалось связаться", "время ожидания ответа истекло",
  "соединение разорвано", "dns", "network", "transport"];

// A stream of answers that broke off before its end.
const STREAM_DROPPED = ["обрыв sse-потока", "close_notify", "peer closed connection", "поток завершился без финального события"];

// An address (a URL) of this very computer: no internet lies on the way to
// it. A bare host in a program's own error (its service behind a local
// proxy) is not one.
const LOOPBACK = /https?:\/\/(127(\.\d{1,3}){3}|localhost|\[::1\])(?=$|[:/\s)\]])/;

// The kinds the native side gives a failure by a mark at the very start of
// its text: the class is told by the mark alone, whatever words the text
// quotes, and the text is shown without it.
const KINDS = [
  {
    // The assistant refused the turn before it began (run as root, not
    // signed in): the native text says why and what to do, and the
    // assistant's own line follows on a line of its own. Told whole.
    name: "assistantRefused",
    mark: "ASSISTANT_REFUSED:",
    whole: true,
  },
];

const CLASSES = [
  {
    // A missing assistant program: the native text already says what to
    // install, and a path in it ("/…/network/claude") must not pass for a
    // class of its own. Told as it is.
    name: "missingCli",
    test: (t) => t.includes("claude cli не найден ("),
  },
  {
    name: "session",
    test: (t) => t.includes("session") && has(t, ["expired", "not found", "missing", "restored", "восстанов", "сесси"]),
    ru: "Сессия обновилась — сообщение прошло. Если ответа нет, отправьте ещё раз.",
    en: "The session was renewed — your message went through. Try again if you don't see a reply.",
  },
  {
    name: "streamDrop",
    test: (t) => has(t, STREAM_DROPPED),
    ru: "Связь оборвалась, пока агент отвечал. Ответ не потерян — он появится, как только связь вернётся.",
    en: "The connection dropped while the agent was answering. The reply isn't lost — it will show up once you're back online.",
  },
  {
    name: "agentHostDown",
    test: (t) => has(t, ["нет связи с его машиной", "нет связи с машиной", "агент сейчас недоступен"]),
    ru: "Компьютер агента сейчас не на связи. Он ответит, когда снова появится в сети.",
    en: "The agent's computer is offline right now. It will answer once it's back.",
  },
  {
    name: "localDown",
    test: (t) => has(t, CONNECTION_LOST) && LOOPBACK.test(t),
    ru: "Агент на этом компьютере не отвечает. Проверьте, что он запущен, и повторите.",
    en: "The agent on this computer isn't answering. Check that it's running and try again.",
  },
  {
    name: "offline",
    test: (t) => has(t, CONNECTION_LOST),
    ru: "Связь пропала. Проверьте интернет и повторите.",
    en: "The connection dropped. Check your internet connection and try again.",
  },
  {
    name: "agentTimeout",
    test: (t) => has(t, ["timed out", "timeout", "таймаут", "время ожид", "не уложил"]),
    ru: "Агент не успел ответить за отведённое время. Попробуйте разбить задачу на части.",
    en: "The agent ran out of time. Try splitting the task into smaller parts.",
  },
  {
    name: "auth",
    test: (t) => has(t, ["permission denied", "authentication", "auth"]),
    ru: "Доступ запрещён. Проверьте SSH-ключ или данные для входа этого агента.",
    en: "Access denied. Check the SSH key or credentials for this agent.",
  },
  {
    name: "path",
    test: (t) => t.includes("no such file") || (t.includes("not found") && !has(t, ["сесси", "агент", "скрипт"])),
    ru: "Путь не найден. Проверьте папку конфигурации или путь к ключу.",
    en: "A path wasn't found. Double-check the config folder or key path.",
  },
];

export function errorText(err) {
  if (err === null || err === undefined) return "";
  if (typeof err === "string") return err;
  if (typeof err.message === "string") return err.message;
  return String(err);
}

// The class of an error text: one of the names above, or "other".
// The kind its mark gives, else the first class whose test the text passes,
// or none.
const kindOf = (text) => KINDS.find((k) => text.startsWith(k.mark));

function classOf(err) {
  const text = errorText(err);
  const kind = kindOf(text);
  if (kind) return kind;
  const t = text.toLowerCase();
  return t ? CLASSES.find((c) => c.test(t)) : undefined;
}

// The text of an error as a user reads it: without the mark of its kind.
export function shownErrorText(err) {
  const text = errorText(err);
  const kind = kindOf(text);
  return kind ? text.slice(kind.mark.length) : text;
}

export function errorClass(err) {
  return classOf(err)?.name ?? "other";
}

export const isOfflineError = (err) => errorClass(err) === "offline";
// The connection broke off, or was never made, or a stream of answers ended
// early (on the way to this computer or beyond).
export const connectionLost = (err) => ["streamDrop", "localDown", "offline"].includes(errorClass(err));
export const connectionNotMade = (err) => has(errorText(err).toLowerCase(), CONNECTION_NOT_MADE);
export const worthRetry = (err) => !["streamDrop", "agentTimeout", "session"].includes(errorClass(err));

export function classSentence(err, lang = currentLang()) {
  return classOf(err)?.[lang === "en" ? "en" : "ru"] ?? "";
}

let onConsentRequired = () => {};
// The consent dialog registers what opens it.
export function setConsentRequiredHandler(fn) {
  onConsentRequired = fn;
}

// The sentence shown for a command's failure.
export function userErrorText(err, lang = currentLang()) {
  const text = errorText(err);
  if (text.includes("CONSENT_REQUIRED")) {
    try {
      onConsentRequired();
    } catch {}
    return tr("consent.blocked", undefined, undefined, lang);
  }
  const c = classOf(text);
  if (c?.whole) return shownErrorText(text).trim();
  return c?.[lang === "en" ? "en" : "ru"] || errorLine(text, lang);
}

// A failure told as it is, without a class sentence: its first line, at most
// 200 characters.
export function errorLine(err, lang = currentLang()) {
  const text = shownErrorText(err);
  if (!text.trim()) return lang === "en" ? "Unknown error." : "Неизвестная ошибка.";
  const first = text.split(/\r?\n/)[0];
  return first.length > 200 ? first.slice(0, 200) + "…" : first;
}

// The native side answers a name it does not know with "Command <name> not
// found"; a command whose body is not in this build answers a fixed text.
export const NOT_AVAILABLE_TEXT = "Эта функция пока недоступна в этой версии приложения.";

export function isMissingCommand(err, name) {
  const t = errorText(err);
  if (t === NOT_AVAILABLE_TEXT) return true;
  const low = t.toLowerCase();
  return low.includes(name.toLowerCase()) && has(low, ["not found", "not allowed", "unknown command"]);
}

// No office to keep a user's things in: the call is outside its allowed
// list, nobody is signed in, or this computer's own office is still
// starting (the native side's words for these).
const NO_OFFICE = ["белом списке", "белого списка", "Сессия не найдена", "ещё запускается"];

export const isNoOffice = (err) => has(errorText(err), NO_OFFICE);
