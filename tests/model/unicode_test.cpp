// The one text module (UTF-8, characters, white space, case) and the
// file-stem rule with its collision watch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "model/file_stems.hpp"
#include "model/unicode.hpp"

namespace novra::model {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

std::string fffd(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kFFFD;
  return out;
}

// Every rule that reads UTF-8 sees the same characters: a stretch that is not
// UTF-8 is one character, one U+FFFD when repaired.
struct Utf8Case {
  const char* what;
  std::string bytes;
  std::string lossy;  // equal to bytes exactly when they are valid
  std::size_t chars;
};

// chars counts valid characters plus one per invalid stretch, so it equals the number of
// characters after repair. In the last case, E2 followed by "(" is one cut stretch, "(" stays, and
// A1 is a stray continuation: 37 + 3 = 40.
const Utf8Case kUtf8Cases[] = {
    {"empty", "", "", 0},
    {"ASCII", "plain", "plain", 5},
    {"Cyrillic", "домашняя", "домашняя", 8},
    {"emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 1},
    {"last code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", 1},
    {"U+FFFF", "\xEF\xBF\xBF", "\xEF\xBF\xBF", 1},
    {"invalid byte inside", "a\xff" "b", "a" + kFFFD + "b", 3},
    {"stray continuation", "\x80", fffd(1), 1},
    {"lead byte at the end", "\xD0", fffd(1), 1},
    {"cut three-byte form", "\xE2\x82" "a", kFFFD + "a", 2},
    {"cut four-byte form", "x\xF0\x9F\x98", "x" + kFFFD, 2},
    {"overlong slash", "\xC0\xAF", fffd(2), 2},
    {"overlong space", "\xC0\xA0", fffd(2), 2},
    {"overlong C1", "\xC1\xBF", fffd(2), 2},
    {"overlong three bytes", "\xE0\x80\xAF", fffd(3), 3},
    {"overlong four bytes", "\xF0\x80\x80\xAF", fffd(4), 4},
    {"high surrogate", "\xED\xA0\x80", fffd(3), 3},
    {"low surrogate", "\xED\xBF\xBF", fffd(3), 3},
    {"past U+10FFFF", "\xF4\x90\x80\x80", fffd(4), 4},
    {"F5 lead", "\xF5\x80\x80\x80", fffd(4), 4},
    {"FE and FF", "\xFE\xFF", fffd(2), 2},
    {"long ASCII run then a fault", std::string(37, 'a') + "\xE2\x28\xA1", std::string(37, 'a') + kFFFD + "(" + kFFFD, 40},
};

TEST(Utf8, OneTableOfCases) {
  for (const Utf8Case& c : kUtf8Cases) {
    SCOPED_TRACE(c.what);
    // Text is valid exactly when repair leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.lossy);
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
    EXPECT_EQ(char_count(c.bytes), c.chars);
    // Repair keeps the count because each invalid stretch becomes exactly one U+FFFD.
    EXPECT_EQ(char_count(c.lossy), c.chars);
    EXPECT_TRUE(is_valid_utf8(c.lossy));
    // Cutting never splits a character: every prefix of repaired text is
    // valid, and cutting the raw bytes keeps whole stretches.
    for (std::size_t n = 0; n <= c.chars + 1; ++n) {
      std::string cut = first_chars(c.lossy, n);
      EXPECT_TRUE(is_valid_utf8(cut)) << n;
      EXPECT_EQ(char_count(cut), std::min(n, c.chars)) << n;
      // Cutting the raw bytes and then repairing must equal cutting the repaired text. That holds
      // only if first_chars counts an invalid stretch as one character and keeps it whole.
      EXPECT_EQ(lossy_utf8(first_chars(c.bytes, n)), cut) << n;
    }
  }
}

TEST(Utf8, CharAtDecodesCodePoints) {
  struct Case {
    std::string text;
    std::size_t at;
    TextChar expected;
  } cases[] = {
      {"a", 0, {U'a', 1, true}},
      {"ж", 0, {U'ж', 2, true}},
      {"x€", 1, {U'€', 3, true}},
      {"😀", 0, {U'😀', 4, true}},
      {"\xE2\x82" "a", 0, {0xFFFD, 2, false}},
      {"\xC0\xA0", 0, {0xFFFD, 1, false}},
  };
  for (const Case& c : cases) {
    TextChar got = char_at(c.text, c.at);
    EXPECT_EQ(got.code, c.expected.code) << c.text;
    EXPECT_EQ(got.length, c.expected.length) << c.text;
    EXPECT_EQ(got.valid, c.expected.valid) << c.text;
  }
}

TEST(Utf8, FirstCharsCountsCodePoints) {
  // Counting is by code point, so a combining mark counts on its own. A cut stretch (E2 82) counts
  // as one character and is kept whole.
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"домашняя", 3, "дом"},
      {"a😀b", 2, "a😀"},
      {"😀", 0, ""},
      {"ab", 5, "ab"},
      {"e\xCC\x81x", 1, "e"},  // a combining mark is a character of its own
      {"a\xE2\x82" "b", 2, "a\xE2\x82"},
  };
  for (const auto& [text, n, cut] : cases) EXPECT_EQ(first_chars(text, n), cut) << text << " " << n;
}

TEST(WhiteSpace, ExactlyTheUnicodeWhiteSpaceCharacters) {
  const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20,   0x85,   0xA0,   0x1680, 0x2000,
                             0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces) EXPECT_TRUE(is_unicode_space(c)) << std::hex << static_cast<unsigned>(c);
  // Each value sits next to a white-space character or range, or is a format or special character:
  // zero-width space, byte order mark, U+FFFD and a value above U+10FFFF.
  const char32_t others[] = {0x00,   0x08,   0x0E,   0x1C,   0x1F,   0x21,   0x84,   0x86,   0x9F,
                             0xA1,   0x167F, 0x1681, 0x180E, 0x1FFF, 0x200B, 0x2027, 0x202A, 0x202E,
                             0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0xFFFD, 0x110000};
  for (char32_t c : others) EXPECT_FALSE(is_unicode_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(WhiteSpace, Trimming) {
  struct Case {
    std::string text, trimmed, end_trimmed;
  } cases[] = {
      {"\xC2\xA0\t key \xE3\x80\x80\n", "key", "\xC2\xA0\t key"},
      {"\v x \v", "x", "\v x"},
      {"\xC2\x85" "a b\xE2\x80\xA8", "a b", "\xC2\x85" "a b"},
      {"\xE1\x9A\x80x\xE2\x80\x8A", "x", "\xE1\x9A\x80x"},
      {"\xE2\x80\xAFx \xE2\x81\x9F", "x", "\xE2\x80\xAFx"},
      {"   ", "", ""},
      {"\xE3\x80\x80", "", ""},
      {"", "", ""},
      // Not white space: zero-width space, byte order mark, separators.
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},
      {"\x1Cx\x1F", "\x1Cx\x1F", "\x1Cx\x1F"},
      // Bytes that are not UTF-8 are never white space, whatever they would
      // decode to leniently; trimming stops at them.
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
      {" x \xE2\x80", "x \xE2\x80", " x \xE2\x80"},
      {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},
      {"\x80\x80 ", "\x80\x80", "\x80\x80"},
      {"x\xE2\x80\x80", "x", "x"},  // U+2000 at the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_unicode(c.text), c.trimmed) << c.text;
    EXPECT_EQ(trim_unicode_end(c.text), c.end_trimmed) << c.text;
    // is_blank must agree with full trimming leaving nothing.
    EXPECT_EQ(is_blank(c.text), c.trimmed.empty()) << c.text;
  }
}

TEST(Unicode, SafeFileStemKeepsLettersDigitsAndDashes) {
  // Letters and digits of any script and '-' stay. Every other character, whatever its byte
  // length, becomes one '_': "№", the four-byte emoji and the byte 0xff each give one, and ".."
  // gives two.
  struct Case {
    const char* key;
    const char* stem;
  } cases[] = {
      {"ssh:mac/anna bot", "ssh_mac_anna_bot"},
      {"agent@topic-1", "agent_topic-1"},
      {"Агент_№5.v2", "Агент__5_v2"},
      {"a\\b\tc", "a_b_c"},
      {"日本語١٢", "日本語١٢"},
      {"😀", "_"},
      {"a\xff" "b", "a_b"},
      {"", ""},
      {"..", "__"},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_file_stem(c.key), c.stem) << c.key;
}

TEST(Unicode, BidirectionalControlsAreDroppedFromNames) {
  // Embeddings and overrides (U+202A–U+202E), isolates (U+2066–U+2069) and the LRM, RLM and ALM
  // marks are dropped. Text that is not valid UTF-8 is returned unchanged.
  struct Case {
    std::string name, kept;
  } cases[] = {
      {"\u202Egnp.exe", "gnp.exe"},  // shown as "exe.png"
      {"a\u202Ab\u202Bc\u202Cd\u202De\u202Ef", "abcdef"},
      {"\u2066x\u2067y\u2068z\u2069", "xyz"},
      {"\u200Eл\u200Fя\u061C.txt", "ля.txt"},
      // Neighbours of the controls, other formatting characters and Arabic
      // text stay.
      {"\u2029\u202F\u2065\u206A\u200D\u061B\u061Dعربي", "\u2029\u202F\u2065\u206A\u200D\u061B\u061Dعربي"},
      {"bad\xff\xE2\x80.bin", "bad\xff\xE2\x80.bin"},  // not UTF-8: kept as it is
      {"\xE2\x80\xAE", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(drop_bidi_controls(c.name), c.kept) << c.name;
}

TEST(Unicode, CaseAndWhiteSpace) {
  // upper_first uses full case mapping, so ß becomes the two letters "SS", and only the first
  // character changes.
  EXPECT_EQ(upper_first("ßa"), "SSa");
  EXPECT_EQ(upper_first("ёлка"), "Ёлка");
  EXPECT_EQ(upper_first("1x"), "1x");
  EXPECT_EQ(upper_first(""), "");
  EXPECT_EQ(to_lower_full("AccessTOKEN Сессия"), "accesstoken сессия");
  // Invalid bytes pass through lowercasing untouched, with the characters around them still
  // lowercased.
  EXPECT_EQ(to_lower_full("A\xff" "B"), "a\xff" "b");
  EXPECT_EQ(to_lower_full("Ё\xE2\x82Ж"), "ё\xE2\x82ж");
  // ascii_lower changes only ASCII letters, so Ё stays uppercase.
  EXPECT_EQ(ascii_lower("HTTPS://Ёлка"), "https://Ёлка");
  EXPECT_EQ(trim_unicode("\xC2\xA0\t key \xE3\x80\x80\n"), "key");
  EXPECT_EQ(trim_unicode("\xC2\x85" "a b\xE2\x80\xA8"), "a b");
  EXPECT_TRUE(is_blank(" \xE2\x80\x83\r\n"));
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_TRUE(is_blank(""));
}

// Counts take the Russian forms by the same rule as the window's texts.
TEST(Counts, RussianFormsByTheLastDigits) {
  // "one" takes a last digit of 1 unless the last two digits are 11. "few" takes 2–4 unless they
  // are 12–14. Everything else is "many". 3000000011 is beyond 32 bits and still ends in 11.
  const std::vector<std::pair<std::uint64_t, std::string>> forms = {
      {1, "one"}, {21, "one"}, {101, "one"}, {2, "few"}, {23, "few"}, {104, "few"},
      {1002, "few"}, {0, "many"}, {5, "many"}, {11, "many"}, {13, "many"}, {20, "many"}, {112, "many"},
      {1000, "many"}, {3000000011, "many"}};
  for (const auto& [n, want] : forms) EXPECT_EQ(count_word(n, "one", "few", "many"), want) << n;
}

TEST(FileStems, SecondKeyOfAStemIsReportedOnce) {
  std::vector<std::string> warnings;
  // The reporter is shared state set for the whole process. The "stem-test" keys are used only
  // here, since the watch remembers keys across calls.
  set_stem_collision_reporter([&](const std::string& m) { warnings.push_back(m); });
  EXPECT_EQ(file_stem_for_key("stem-test.one"), "stem-test_one");
  EXPECT_EQ(file_stem_for_key("stem-test.one"), "stem-test_one");
  EXPECT_TRUE(warnings.empty());
  // A second, distinct key with the same stem is reported once. Repeating that key, or the first
  // one, adds no further warning.
  EXPECT_EQ(file_stem_for_key("stem-test_one"), "stem-test_one");
  EXPECT_EQ(file_stem_for_key("stem-test_one"), "stem-test_one");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("«stem-test.one»"), std::string::npos);
  EXPECT_NE(warnings[0].find("«stem-test_one»"), std::string::npos);
  // The reporter is cleared before the captured vector goes out of scope, and with none set a
  // third colliding key reaches no vector.
  set_stem_collision_reporter(nullptr);
  EXPECT_EQ(file_stem_for_key("stem-test/one"), "stem-test_one");
  EXPECT_EQ(warnings.size(), 1u);
}

}  // namespace
}  // namespace novra::model
