// Text helpers of the turn code: Unicode-aware lower-casing, trimming and
// counting characters, on UTF-8 text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace novra::turns {

// Decodes the UTF-8 character at `i`: its code point, or nullopt for an
// invalid byte; `len` gets the number of bytes taken (1 when invalid).
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t i, std::size_t& len);

// Full Unicode lower case (invalid bytes are kept as they are).
std::string lower_text(std::string_view text);

// Whether the code point is a letter or a digit in the Unicode sense.
bool is_unicode_alnum(char32_t cp);

// White space (Unicode) removed at both ends.
std::string trim_text(std::string_view text);
bool is_blank(std::string_view text);

// Number of characters (invalid bytes count one each).
std::size_t char_count(std::string_view text);
// The first `n` characters, never splitting one.
std::string first_chars(std::string_view text, std::size_t n);

bool starts_with(std::string_view text, std::string_view prefix);
bool contains(std::string_view text, std::string_view part);

}  // namespace novra::turns
