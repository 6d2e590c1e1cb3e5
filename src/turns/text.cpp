/*
 * Decodes UTF-8 strictly, one sequence at a time, and counts or cuts text by these characters;
 * each invalid byte counts as one character.
 */
#include "turns/text.hpp"

namespace novra::turns {

std::optional<char32_t> decode_utf8(std::string_view s, std::size_t i, std::size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x80) return c;
  // Lead bytes C2–DF, E0–EF and F0–F4 start 2, 3 and 4 byte sequences; C0, C1, F5 and above are
  // rejected.
  int n = c >= 0xF0 && c <= 0xF4 ? 4 : (c >= 0xE0 && c < 0xF0) ? 3 : (c >= 0xC2 && c < 0xE0) ? 2 : 0;
  if (n == 0 || i + static_cast<std::size_t>(n) > s.size()) return std::nullopt;
  // For é (C3 A9) the mask 0x1F gives 0x03, then (0x03<<6)|0x29 = 0xE9.
  char32_t cp = c & (0xFF >> (n + 1));
  for (int k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return std::nullopt;
  len = static_cast<std::size_t>(n);
  return cp;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    std::size_t len = 1;
    decode_utf8(text, i, len);
    i += len;
  }
  return n;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) {
    std::size_t len = 1;
    decode_utf8(text, i, len);
    i += len;
  }
  return std::string(text.substr(0, i));
}

}  // namespace novra::turns
