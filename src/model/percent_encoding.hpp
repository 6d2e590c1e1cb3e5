// Percent-encoding of URL pieces: the one rule for every path segment and
// query value the application puts into an address (bridge paths, history
// queries, file URIs).
#pragma once

#include <string>
#include <string_view>

namespace novra::model {

// Percent-encodes every byte but ASCII letters, digits, "-._~" and the
// characters of `also_keep` (upper-case hex).
std::string percent_encode(std::string_view text, std::string_view also_keep = {});

// Each byte other than ASCII letters, digits and ! ' ( ) * - . _ ~ as %XX;
// a text that is exactly "." or ".." is encoded whole ("%2E", "%2E%2E").
std::string percent_encode_segment(std::string_view text);

}  // namespace novra::model
