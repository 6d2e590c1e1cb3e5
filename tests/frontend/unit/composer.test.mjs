import "./setup.mjs";
import assert from "node:assert/strict";
import { test } from "node:test";
import { dictionaries } from "../../../frontend/src/i18n/index.js";
import { SLASH, slashMatches } from "../../../frontend/src/app/chat/composer-rules.js";

// The composer's own words, byte for byte in both languages: a changed
// letter here is a changed product.
const TEXTS = [
  ["chat.reply.to", "Ответ {who}", "Reply to {who}"],
  ["chat.attach.stub", "📎 вложение", "📎 attachment"],
  ["composer.drop", "Отпустите файл — прикрепим к сообщению", "Drop the file — it will be attached"],
  ["files.attach.tooMany", "В одном сообщении можно отправить не больше {max} файлов", "You can send up to {max} files in one message"],
  ["files.attach.tooBig", "Файл {name} слишком большой: агенту можно отправить файл до {max} МБ", "{name} is too large: you can send files up to {max} MB to an agent"],
  ["files.attach.failed", "Не удалось прикрепить {name}: {err}", "Couldn't attach {name}: {err}"],
  ["mic.select.agent", "Сначала выберите агента", "Select an agent first"],
  ["mic.no.access", "Нет доступа к микрофону: {err}", "No microphone access: {err}"],
  ["mic.recognizing", "Распознаю…", "Transcribing…"],
  ["mic.failed", "Распознавание не удалось: {err}", "Transcription failed: {err}"],
  ["welcome.composer.ph", "Выберите или подключите агента, чтобы начать…", "Select or connect an agent to start…"],
  ["net.queued", "Нет сети — сообщение уйдёт при подключении", "Offline — message will send when connected"],
  ["slash.report", "Сводный отчёт по задаче", "Summary report on the task"],
  ["slash.summary", "Итоги диалога тезисами", "Bullet-point conversation summary"],
  ["slash.plan", "Пошаговый план действий", "Step-by-step action plan"],
  ["slash.files", "Показать созданные файлы", "Show created files"],
  ["slash.status", "Чем агент сейчас занят", "What the agent is working on"],
  ["slash.translate", "Перевести текст на английский", "Translate text to English"],
];

test("the composer's texts in both languages", () => {
  for (const [key, ru, en] of TEXTS) {
    assert.equal(dictionaries.ru[key], ru, `ru ${key}`);
    assert.equal(dictionaries.en[key], en, `en ${key}`);
  }
});

test("each command of the menu describes itself with a dictionary text, the same command in both languages", () => {
  for (const lang of ["ru", "en"]) {
    const all = slashMatches("/", lang);
    assert.equal(all.length, 6, lang);
    for (const c of all) assert.ok(dictionaries[lang][c.descKey], `${lang} ${c.name} ${c.descKey}`);
  }
  assert.deepEqual(SLASH.ru.map((c) => c[1]), SLASH.en.map((c) => c[1]));
});
