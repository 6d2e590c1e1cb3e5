// Small text rules shared by the bridge code: trimming, trailing slashes and
// cutting peer texts without splitting a character.
#pragma once

#include <string>
#include <string_view>

namespace novra::bridge {

// Removes white space (ASCII and the Unicode White_Space characters) at both ends.
std::string_view trim(std::string_view s);

// Removes every "/" at the end; an address of slashes only becomes empty.
std::string trim_trailing_slashes(std::string_view s);

// The first `n` characters (UTF-8 code points) of `s`.
std::string cut_chars(std::string_view s, std::size_t n);

// A text taken from a peer's answer: trimmed, then cut to 200 characters.
std::string peer_text(std::string_view s);

// ASCII letters lowered, everything else kept.
std::string ascii_lower(std::string_view s);

// Bytes that are not valid UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view s);

}  // namespace novra::bridge
