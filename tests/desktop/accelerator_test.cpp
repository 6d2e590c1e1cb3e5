// Accelerator texts as the settings dialog stores them, read the same way
// whatever the desktop.
#include <gtest/gtest.h>

#include "desktop/pill_hotkey.hpp"

using novra::desktop::parse_accelerator;

// Each text is parsed and its to_gtk form compared. The cases cover modifier names in any letter
// case and with spaces around '+', CmdOrCtrl becoming Control, key names such as KeyM, Digit5,
// ArrowUp and PageDown reduced to bare key names, and '+' or '-' as the main key written as plus
// and minus.
TEST(Accelerator, ValidTextsAndTheirKeybinderForm) {
  struct Case { const char* text; const char* gtk; };
  const Case cases[] = {
      {"CmdOrCtrl+Shift+Space", "<Control><Shift>space"},
      {"Alt+Space", "<Alt>space"},
      {"CmdOrCtrl+Shift+M", "<Control><Shift>m"},
      {"CmdOrCtrl+Alt+Space", "<Control><Alt>space"},
      {"commandorcontrol+shift+m", "<Control><Shift>m"},
      {"Ctrl + Shift + K", "<Control><Shift>k"},
      {"Super+F12", "<Super>F12"},
      {"Shift+F1", "<Shift>F1"},
      {"Ctrl+PageDown", "<Control>Page_Down"},
      {"Alt+ArrowUp", "<Alt>Up"},
      {"Ctrl+Shift+KeyM", "<Control><Shift>m"},
      {"Ctrl+Digit5", "<Control>5"},
      {"Ctrl++", "<Control>plus"},
      {"Ctrl+Plus", "<Control>plus"},
      {"Ctrl+-", "<Control>minus"},
      {"Ctrl+Enter", "<Control>Return"},
      {"F5", "F5"},
  };
  for (const Case& c : cases) {
    auto a = parse_accelerator(c.text);
    // ASSERT and not EXPECT, because the next line dereferences the result and a failed parse has
    // no value; the message carries the parser's own error.
    ASSERT_TRUE(a.has_value()) << c.text << ": " << a.error();
    EXPECT_EQ(a->to_gtk(), c.gtk) << c.text;
  }
}

// Errors are matched by substring, so a message may grow as long as its fragment stays. The cases
// are blank input, modifiers only, a trailing '+', a repeated modifier, a modifier after the main
// key, two main keys, and unknown keys such as F25 or a Cyrillic letter.
TEST(Accelerator, InvalidTextsAreRefusedWithACause) {
  struct Case { const char* text; const char* cause; };
  const Case cases[] = {
      {"", "пустое"},
      {"   ", "пустое"},
      {"Ctrl+Shift", "нет основной клавиши"},
      {"Ctrl+", "нет клавиши"},
      {"Ctrl+Ctrl+A", "дважды"},
      {"A+Ctrl", "последней"},
      {"Ctrl+Hyper", "неизвестная клавиша"},
      {"Ctrl+F25", "неизвестная клавиша"},
      {"Ctrl+Ж", "неизвестная клавиша"},
      {"Ctrl+A+B", "последней"},
  };
  for (const Case& c : cases) {
    auto a = parse_accelerator(c.text);
    ASSERT_FALSE(a.has_value()) << c.text;
    EXPECT_NE(a.error().find(c.cause), std::string::npos) << c.text << ": " << a.error();
  }
}
