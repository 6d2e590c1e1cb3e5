#include "model/unicode.hpp"

#include <glib.h>

#include "model/utf8.hpp"

namespace novra::model {

namespace {

// Decodes one character at text[i]; an invalid byte gives U+FFFF-free
// sentinel (0xFFFFFFFF) and a length of 1.
constexpr char32_t kInvalid = 0xFFFFFFFF;

char32_t next_char(std::string_view text, std::size_t i, std::size_t& len) {
  auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  utf8::Step s = utf8::decode(p, text.size() - i);
  len = s.length;
  if (!s.valid) return kInvalid;
  char32_t cp = c & (0xFF >> (s.length + 1));
  for (std::size_t k = 1; k < s.length; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return cp;
}

}  // namespace

bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return g_ascii_isalnum(static_cast<char>(c));
  if (c == kInvalid) return false;
  return g_unichar_isalnum(static_cast<gunichar>(c));
}

bool is_unicode_space(char32_t c) {
  if (c == kInvalid) return false;
  if (c == 0x85) return true;  // NEXT LINE is white space though a control
  return g_unichar_isspace(static_cast<gunichar>(c));
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len;
    if (!is_unicode_space(next_char(text, begin, len))) break;
    begin += len;
  }
  // From the end: find the last non-space character by walking forward
  // (UTF-8 cannot be decoded backwards safely when it may be invalid).
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < text.size()) {
    std::size_t len;
    char32_t c = next_char(text, i, len);
    i += len;
    if (!is_unicode_space(c)) end = i;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

std::string upper_first(std::string_view text) {
  if (text.empty()) return {};
  std::size_t len;
  char32_t c = next_char(text, 0, len);
  if (c == kInvalid) return std::string(text);
  gchar* up = g_utf8_strup(text.data(), static_cast<gssize>(len));
  std::string out(up);
  g_free(up);
  out.append(text.substr(len));
  return out;
}

std::string to_lower_full(std::string_view text) {
  // GLib needs valid UTF-8: lower-case valid runs, keep invalid bytes.
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    while (i < text.size()) {
      std::size_t len;
      if (next_char(text, i, len) == kInvalid) break;
      i += len;
    }
    if (i > start) {
      gchar* low = g_utf8_strdown(text.data() + start, static_cast<gssize>(i - start));
      out.append(low);
      g_free(low);
    }
    if (i < text.size()) out.push_back(text[i++]);
  }
  return out;
}

std::string safe_file_stem(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  std::size_t i = 0;
  while (i < key.size()) {
    std::size_t len;
    char32_t c = next_char(key, i, len);
    if (c == '-' || is_letter_or_digit(c)) out.append(key.substr(i, len));
    else out.push_back('_');
    i += len;
  }
  return out;
}

}  // namespace novra::model
