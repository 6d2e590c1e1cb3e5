// Text rules of the bridge's own: addresses without trailing slashes and
// texts taken from a peer's answer. Trimming, cutting and UTF-8 repair are
// the one text rule of model/unicode.hpp.
#pragma once

#include <string>
#include <string_view>

namespace novra::bridge {

// Removes every "/" at the end; an address of slashes only becomes empty.
std::string trim_trailing_slashes(std::string_view s);

// A text taken from a peer's answer: trimmed of white space, then cut to
// 200 characters.
std::string peer_text(std::string_view s);

}  // namespace novra::bridge
