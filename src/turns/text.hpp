// Text helpers of the turn code on UTF-8 text. Letters, case and white space
// follow the model's one Unicode rule; this adds counting and cutting by
// characters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "model/unicode.hpp"

namespace novra::turns {

// Decodes the UTF-8 character at `i`: its code point, or nullopt for an
// invalid byte; `len` gets the number of bytes taken (1 when invalid).
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t i, std::size_t& len);

inline std::string lower_text(std::string_view text) { return model::to_lower_full(text); }
inline std::string trim_text(std::string_view text) { return std::string(model::trim_unicode(text)); }
inline bool is_blank(std::string_view text) { return model::is_blank(text); }

// Number of characters (invalid bytes count one each).
std::size_t char_count(std::string_view text);
// The first `n` characters, never splitting one.
std::string first_chars(std::string_view text, std::size_t n);

inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace novra::turns
