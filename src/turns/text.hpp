// The turn code's names for the one text rule (model/unicode.hpp): letters,
// case, white space, counting and cutting by characters.
#pragma once

#include <string>
#include <string_view>

#include "model/unicode.hpp"

namespace novra::turns {

inline std::string lower_text(std::string_view text) { return model::to_lower_full(text); }
inline std::string trim_text(std::string_view text) { return std::string(model::trim_unicode(text)); }
using model::char_count;
using model::first_chars;
using model::is_blank;

inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace novra::turns
