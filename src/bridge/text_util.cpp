/*
 * Implements the bridge's address and peer-text helpers; peer_text leaves trimming and the
 * 200-character cut to the model's Unicode functions.
 */
#include "bridge/text_util.hpp"

#include "model/unicode.hpp"

namespace novra::bridge {

std::string trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string peer_text(std::string_view s) { return model::first_chars(model::trim_unicode(s), 200); }

}  // namespace novra::bridge
