// Unicode text helpers shared by every subsystem, so that one rule of
// letters, case and white space holds everywhere (file names, search,
// blank checks). Input is UTF-8; bytes that are not valid UTF-8 are treated
// as single characters that are neither letters nor white space.
#pragma once

#include <string>
#include <string_view>

namespace novra::model {

// A letter or a digit in the Unicode sense (any alphabet, any number form).
bool is_letter_or_digit(char32_t c);
// White space in the Unicode sense (space, tab, line breaks, no-break and
// other spaces, U+0085, U+2028, U+2029 …).
bool is_unicode_space(char32_t c);

// The text without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view text);
// Empty after trim_unicode.
bool is_blank(std::string_view text);

// Full upper case of the first character, the rest unchanged
// ("ßa" -> "SSa", "ёлка" -> "Ёлка").
std::string upper_first(std::string_view text);
// Full lower case of the whole text.
std::string to_lower_full(std::string_view text);

// The file-name stem of a key: every letter or digit (Unicode sense) and
// every "-" stays; every other character ("_", ".", "/", "@", "\", white
// space …) becomes one "_". The number of characters does not change; case
// is kept; no length limit. Stored history, live and session files are named
// by this rule, so it must never change. Pure; see file_stems.hpp for the
// collision watch.
std::string safe_file_stem(std::string_view key);

}  // namespace novra::model
