// A history with what its files can hold: Cyrillic and other scripts,
// quotes, backslashes, line breaks and control characters, emoji, bytes that
// are not UTF-8 (written as U+FFFD), attachments with and without a
// duration (0 included), and every optional field set and unset.
//
// golden/history_fixture.json and .compact.json hold what the earlier
// history store wrote for it (the whole list written at once): the indented
// file and get_history's answer.
#pragma once

#include <string>
#include <vector>

#include "turns/records.hpp"

namespace novra::turns::fixture {

inline std::vector<Message> history_messages() {
  Message a{"user", "Привет! Как дела?", "2026-03-14 09:26", {}, "m-a", "2026-03-14T09:26:53.041Z", std::nullopt};
  Message b{"agent",
            "Всё хорошо — «ответ» с \"кавычками\", \\ слешем,\nпереводом строки\tи табуляцией, \x01 и \x1f; "
            "日本語, עברית, ελληνικά, 😀👍",
            "2026-03-14 09:27",
            {{"image", "/home/u/.novra-agents/files/20260314-092701-001-фото.png", "фото.png", "image/png",
              std::nullopt},
             {"audio", "/home/u/.novra-agents/files/voice.ogg", "voice.ogg", "audio/ogg", 0},
             {"document", "/tmp/отчёт за март.pdf", "отчёт за март.pdf", "application/pdf", 123456}},
            std::nullopt,
            "2026-03-14T09:27:01.5Z",
            std::nullopt};
  Message c{"user", "", "2026-03-14 09:28", {}, std::nullopt, std::nullopt, "system"};
  Message d{"agent",
            std::string("Байты не из UTF-8: \xff\xfe и обрезанная буква \xD0 — ") + std::string(40, 'x') +
                " длинная строка: " + std::string(3, '\n') + "конец",
            "2026-03-14 09:29",
            {},
            std::nullopt,
            std::nullopt,
            std::nullopt};
  Message e{"user", "Вопрос с id", "2026-03-14 09:30", {}, "m-e", "2026-03-14T09:30:00Z", std::nullopt};
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += "Строка " + std::to_string(i) + ": текст ответа агента — «цитата»\n";
  Message f{"agent", long_text, "2026-03-14 09:31", {}, std::nullopt, std::nullopt, std::nullopt};
  return {a, b, c, d, e, f};
}

}  // namespace novra::turns::fixture
