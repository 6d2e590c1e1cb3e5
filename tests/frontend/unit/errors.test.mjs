import "./setup.mjs";
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  errorClass, errorLine, isMissingCommand, isNoOffice, isOfflineError, setConsentRequiredHandler, shownErrorText, userErrorText,
  worthRetry,
} from "../../../frontend/src/ui/errors.js";
import { sendFailureText } from "../../../frontend/src/app/chat/turn-end.js";

test("error texts fall into the first matching class", () => {
  const cases = [
    ["Session expired, restored", "session"],
    ["сессия восстановлена after session refresh", "session"],
    ["Обрыв SSE-потока на 3-й секунде", "streamDrop"],
    ["peer closed connection without close_notify", "streamDrop"],
    ["Агент сейчас недоступен", "agentHostDown"],
    ["tcp connect error: (os error 10061)", "offline"],
    ["Connection refused", "offline"],
    ["DNS lookup failed", "offline"],
    ["Не удалось подключиться к мосту — проверьте сеть", "offline"],
    ["operation timed out", "offline"],          // the offline row comes before the time-out row
    // The native HTTP client's own Russian causes.
    ["Не удалось соединиться с мостом: не удалось подключиться к bridge.example:443: имя не найдено (DNS)", "offline"],
    ["Не удалось соединиться с мостом: bridge.example:443 не ответил вовремя — время ожидания ответа истекло (30 с)", "offline"],
    ["DROP:Обрыв: соединение разорвано при получении ответа от bridge.example:443", "offline"],
    // An address of this computer: nothing on the way to it is the internet.
    ["Не удалось соединиться с агентом по адресу http://127.0.0.1:4455/a (не удалось подключиться к 127.0.0.1:4455: в подключении отказано (на этом порту ничего не запущено)) — проверьте, что агент запущен", "localDown"],
    ["connect to http://localhost:3000 failed: connection refused", "localDown"],
    ["http://[::1]:8080/x: connection refused", "localDown"],
    ["http://127.0.0.1.example.com: connection refused", "offline"],
    ["API Error: connect ECONNREFUSED 127.0.0.1:443 (connection refused)", "offline"],
    ["Не удалось подключиться к http://127.0.0.1:4455/a/stream: узел недоступен — связи нет (connection failed) [в подключении отказано]", "localDown"],
    ["http://10.127.0.0.1: connection refused", "offline"],
    ["timed out waiting for claude", "agentTimeout"],
    ["Агент не уложился в 600 с", "agentTimeout"],
    ["Permission denied (publickey)", "auth"],
    ["No such file or directory", "path"],
    ["config dir not found", "path"],
    ["Агент 'x' не найден: not found", "other"],   // names the agent: not a path
    ["script not found в скрипте", "other"],
    ["что-то иное", "other"],
    ["", "other"],
  ];
  for (const [text, cls] of cases) assert.equal(errorClass(text), cls, text);
});

test("offline and retry predicates", () => {
  assert.ok(isOfflineError("connection reset by peer"));
  assert.ok(!isOfflineError("timeout"));
  assert.ok(!worthRetry("timeout"));
  assert.ok(!worthRetry("close_notify"));
  assert.ok(!worthRetry("session expired"));
  assert.ok(worthRetry("connection refused"));
  assert.ok(worthRetry("anything"));
});

test("an unreachable agent on this computer is not told to check the internet", () => {
  const text = "Не удалось соединиться с агентом по адресу http://127.0.0.1:4455/a (не удалось подключиться к 127.0.0.1:4455: в подключении отказано (на этом порту ничего не запущено)) — проверьте, что агент запущен";
  assert.equal(userErrorText(text, "ru"), "Агент на этом компьютере не отвечает. Проверьте, что он запущен, и повторите.");
  assert.equal(userErrorText(text, "en"), "The agent on this computer isn't answering. Check that it's running and try again.");
  assert.ok(!isOfflineError(text));
  assert.ok(worthRetry(text));
});

test("user error text", () => {
  assert.equal(userErrorText("x (os error 10061)", "ru"), "Связь пропала. Проверьте интернет и повторите.");
  assert.equal(userErrorText("x (os error 10061)", "en"), "The connection dropped. Check your internet connection and try again.");
  assert.equal(userErrorText("", "ru"), "Неизвестная ошибка.");
  assert.equal(userErrorText(null, "en"), "Unknown error.");
  const long = "я".repeat(300);
  assert.equal(userErrorText(long, "ru"), "я".repeat(200) + "…");
  assert.equal(userErrorText("первая строка\nвторая", "ru"), "первая строка");
  assert.equal(userErrorText(new Error("boom"), "ru"), "boom");
  // Told as it is, a class's sentence is not used: a renewed session that
  // cannot be shown to have stored the message is an ordinary failure.
  assert.equal(userErrorText("Error: session expired\nat step 2", "ru"), "Сессия обновилась — сообщение прошло. Если ответа нет, отправьте ещё раз.");
  assert.equal(errorLine("Error: session expired\nat step 2", "ru"), "Error: session expired");
  assert.equal(errorLine("я".repeat(300), "ru"), "я".repeat(200) + "…");
  assert.equal(errorLine("", "en"), "Unknown error.");
});

test("a missing assistant program is shown as the native side words it, on every road", () => {
  const texts = [
    "Claude CLI не найден ('claude') — установите claude или проверьте PATH",
    // Over SSH the program is the remote path, whatever words it holds.
    "Claude CLI не найден ('/opt/homebrew/bin/claude') — установите claude или проверьте PATH",
    "Claude CLI не найден ('/srv/network/auth/no such file/claude') — установите claude или проверьте PATH",
  ];
  for (const text of texts) {
    assert.equal(errorClass(text), "missingCli", text);
    for (const lang of ["ru", "en"]) assert.equal(userErrorText(text, lang), text, `${lang}: ${text}`);
    assert.equal(sendFailureText(true, text), text);
    assert.equal(sendFailureText(false, text), text);
  }
  // The old start failure still reads as a path problem; only the named
  // missing program is kept whole.
  assert.equal(errorClass("Ошибка запуска: Не удалось запустить claude: No such file or directory (os error 2)"), "path");
});

// What the assistant itself printed, as quoted from the real program: as
// root (its error output), and not signed in (its result line).
const ROOT_LINE = "--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons";
const LOGIN_LINE = "Not logged in · Please run /login";

// The native side marks an assistant's refusal as such at the very start of
// its text.
const REFUSED = "ASSISTANT_REFUSED:";

test("an assistant's refusal is told by its mark and shown whole without it: the reason and advice, then the assistant's own line", () => {
  const texts = [
    "Claude CLI отказался работать от имени root: агентам NOVRA Raveve нужен флаг --dangerously-skip-permissions, а под root и sudo он запрещён. Закройте приложение и запустите его от имени обычного пользователя, не через sudo.\n" + ROOT_LINE,
    "Claude CLI на машине агента отказался работать от имени root: агентам NOVRA Raveve нужен флаг --dangerously-skip-permissions, а под root и sudo он запрещён. Подключайтесь к агенту по SSH под обычным пользователем.\n" + ROOT_LINE,
    "Claude CLI на этом компьютере не выполнил вход в аккаунт. Откройте терминал, запустите claude и войдите (для папки этого агента: CLAUDE_CONFIG_DIR=/home/anna/.claude-eva claude), затем отправьте сообщение снова.\n" + LOGIN_LINE,
    // The mark alone tells it, whatever the words; a repeat of the same
    // message adds its note to the text.
    "Claude CLI отказался: connection refused, timeout, session not found\n" + ROOT_LINE,
    "Claude CLI на машине агента не выполнил вход в аккаунт.\n" + LOGIN_LINE + "\n\nАгента заново не запускали: задание с этим сообщением уже выполнялось.",
  ];
  for (const text of texts) {
    const marked = REFUSED + text;
    assert.equal(errorClass(marked), "assistantRefused", text);
    for (const lang of ["ru", "en"]) assert.equal(userErrorText(marked, lang), text, `${lang}: ${text}`);
    assert.equal(userErrorText(new Error(marked), "ru"), text);
    assert.equal(sendFailureText(true, marked), text);
    assert.equal(sendFailureText(false, marked), text);
    assert.equal(errorLine(marked, "ru"), errorLine(text, "ru"));
    assert.equal(shownErrorText(marked), text);
    assert.ok(worthRetry(marked) && !isOfflineError(marked));
  }
  // The assistant's own lines alone are no such refusal of ours.
  assert.notEqual(errorClass(ROOT_LINE), "assistantRefused");
  assert.notEqual(errorClass(LOGIN_LINE), "assistantRefused");
});

test("a failure that quotes a refusal's words without its mark is no refusal, told as any failure", () => {
  // An agent's reply that quotes the assistant's lines and the window's
  // Russian sentences, then a failure of another kind.
  const quoting = [
    "Claude CLI на этом компьютере не выполнил вход в аккаунт. Откройте терминал, запустите claude и войдите, затем отправьте сообщение снова.\n" + LOGIN_LINE,
    "Claude CLI отказался работать от имени root: агентам NOVRA Raveve нужен флаг --dangerously-skip-permissions.\n" + ROOT_LINE,
    "Так выглядят отказы:\n" + LOGIN_LINE + "\n" + ROOT_LINE + "\nClaude CLI на этом компьютере не выполнил вход в аккаунт.",
  ];
  for (const text of quoting) {
    assert.equal(errorClass(text), "other", text);
    assert.equal(userErrorText(text, "ru"), text.split("\n")[0]);
    assert.equal(sendFailureText(true, text), text.split("\n")[0]);
  }
  // A mark inside the text, not at its start, is no kind either.
  assert.equal(errorClass("Агент пишет: " + REFUSED + "x"), "other");
  assert.equal(shownErrorText("Агент пишет: " + REFUSED + "x"), "Агент пишет: " + REFUSED + "x");
  // Other classes are still told by their words.
  assert.equal(errorClass("Connection refused"), "offline");
  assert.equal(errorClass("Claude CLI не найден ('claude') — установите claude или проверьте PATH"), "missingCli");
});

test("CONSENT_REQUIRED opens the consent dialog and explains", () => {
  let opened = 0;
  setConsentRequiredHandler(() => opened++);
  assert.equal(userErrorText("CONSENT_REQUIRED: нужно согласие", "ru"), "Работа с агентами закрыта, пока не дано согласие");
  assert.equal(opened, 1);
  setConsentRequiredHandler(() => {});
});

test("a command missing from this build is told apart from its refusal", () => {
  assert.ok(isMissingCommand("Command open_url_cmd not found", "open_url_cmd"));
  assert.ok(isMissingCommand("unknown command chat_stream", "chat_stream"));
  assert.ok(isMissingCommand("Эта функция пока недоступна в этой версии приложения.", "reveal_file"));
  assert.ok(!isMissingCommand("open_url: в адресе нет узла: http://", "open_url_cmd"));
  assert.ok(!isMissingCommand("Файл не найден: /x", "reveal_file"));
  assert.ok(!isMissingCommand("Command other not found", "open_url_cmd"));
});

test("an office that is not there to answer is told apart from its refusal", () => {
  const absent = [
    "Офис: путь вне белого списка",
    "Офис: такого запроса нет в белом списке",
    "Сессия не найдена — выполните вход",
    "Офис на этом компьютере ещё запускается. Подождите несколько секунд и попробуйте снова",
    new Error("Сессия не найдена — выполните вход"),
  ];
  for (const e of absent) assert.ok(isNoOffice(e), String(e));
  for (const e of ["Офис ответил 500", "Сессия истекла", "connection refused", "", null]) assert.ok(!isNoOffice(e), String(e));
});
