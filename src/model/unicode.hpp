// The one text module: UTF-8 checks and lossy decoding, characters
// (counting and cutting), letters, case and white space. Every subsystem
// uses these rules, so a text is judged the same way wherever it goes: a
// name trimmed by the bridge code and by the file store, a peer's answer
// checked in one place and repaired in another.
//
// UTF-8 is read strictly, by Unicode's rules: no overlong forms, no
// surrogates (U+D800..U+DFFF), nothing past U+10FFFF, no cut-off sequence.
// A stretch that is not UTF-8 is taken as the longest prefix that could
// still have begun a valid sequence (at least one byte): "\xE2\x82" before
// an "a" is one such stretch, "\xED\xA0\x80" (a surrogate) three. Each
// stretch counts as one character that is neither a letter nor white space,
// and lossy decoding writes one U+FFFD for it — as the JSON writer does in
// the stored files. All functions are pure and safe on any bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace novra::model {

// ---- UTF-8 ----

// One character of a text, as read at a byte position.
struct TextChar {
  char32_t code;       // the code point; U+FFFD for a stretch that is not UTF-8
  std::size_t length;  // bytes taken, at least 1
  bool valid;          // false for a stretch that is not UTF-8
};

// The character that starts at text[i] (i < text.size()).
TextChar char_at(std::string_view text, std::size_t i);

// Whether the bytes are valid UTF-8 (the empty text is).
bool is_valid_utf8(std::string_view bytes);

// The text with every stretch that is not UTF-8 replaced by U+FFFD; valid
// text comes back unchanged. Paths and program output are bytes on this
// system; texts shown to the user and JSON must be UTF-8.
std::string lossy_utf8(std::string_view bytes);

// The number of characters.
std::size_t char_count(std::string_view text);

// The first `n` characters (all of the text when it has fewer); a character
// is never split, so valid UTF-8 stays valid.
std::string first_chars(std::string_view text, std::size_t n);

// ---- letters and white space ----

// A letter or a digit in the Unicode sense (any alphabet, any number form).
bool is_letter_or_digit(char32_t c);

// White space by Unicode's White_Space property: U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
// and U+3000. Nothing else (not U+200B, not U+FEFF).
bool is_unicode_space(char32_t c);

// The text without white space (is_unicode_space) at both ends, or at its
// end only.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);

// Empty after trim_unicode.
bool is_blank(std::string_view text);

// ---- case ----

// Full upper case of the first character, the rest unchanged
// ("ßa" -> "SSa", "ёлка" -> "Ёлка").
std::string upper_first(std::string_view text);
// Full lower case of the whole text; bytes that are not UTF-8 are kept.
std::string to_lower_full(std::string_view text);
// ASCII letters lowered, every other byte kept (scheme and host names,
// header values, fixed words of peers' answers).
std::string ascii_lower(std::string_view text);

// ---- counts ----

// The word for a count as Russian takes it: `one` for 1, 21, 101 …, `few`
// for 2-4, 22-24 …, `many` for 0, 5-20, 11-14, 25-30 … ("1 байт",
// "2 байта", "5 байт"). The same rule as the window's texts.
std::string_view count_word(std::uint64_t n, std::string_view one, std::string_view few, std::string_view many);

// ---- file names ----

// The text without the bidirectional controls U+202A..U+202E,
// U+2066..U+2069, U+200E, U+200F and U+061C. A name from outside that is
// written to disk must show what it is: "\u202Egnp.exe" is displayed as
// "exe.png". Bytes that are not UTF-8 stay as they are.
std::string drop_bidi_controls(std::string_view text);

// The file-name stem of a key: every letter or digit (Unicode sense) and
// every "-" stays; every other character ("_", ".", "/", "@", "\", white
// space …) becomes one "_". The number of characters does not change; case
// is kept; no length limit. Stored history, live and session files are named
// by this rule, so it must never change. Pure; see file_stems.hpp for the
// collision watch.
std::string safe_file_stem(std::string_view key);

}  // namespace novra::model
