#include "turns/text.hpp"

#include <locale.h>
#include <wctype.h>

namespace novra::turns {
namespace {

// Unicode classes and case come from the C library's UTF-8 tables, so the
// results do not depend on the process's locale.
locale_t utf8_ctype() {
  static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_space(char32_t cp) {
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D)) return true;
  if (cp < 0x80) return false;
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::optional<char32_t> decode_utf8(std::string_view s, std::size_t i, std::size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x80) return c;
  int n = c >= 0xF0 && c <= 0xF4 ? 4 : (c >= 0xE0 && c < 0xF0) ? 3 : (c >= 0xC2 && c < 0xE0) ? 2 : 0;
  if (n == 0 || i + static_cast<std::size_t>(n) > s.size()) return std::nullopt;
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

bool is_unicode_alnum(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  locale_t loc = utf8_ctype();
  return loc != static_cast<locale_t>(0) && ::iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}

std::string lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = utf8_ctype();
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    auto cp = decode_utf8(text, i, len);
    if (!cp) {
      out.push_back(text[i]);
    } else if (*cp < 0x80) {
      out.push_back(static_cast<char>(*cp >= 'A' && *cp <= 'Z' ? *cp + 32 : *cp));
    } else {
      char32_t lower = loc != static_cast<locale_t>(0)
                           ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(*cp), loc))
                           : *cp;
      append_utf8(out, lower);
    }
    i += len;
  }
  return out;
}

std::string trim_text(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::size_t len = 1;
    auto cp = decode_utf8(text, begin, len);
    if (!cp || !is_space(*cp)) break;
    begin += len;
  }
  // Walk back over whole characters.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 1;
    auto cp = decode_utf8(text, start, len);
    if (!cp || start + len != end || !is_space(*cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

bool is_blank(std::string_view text) { return trim_text(text).empty(); }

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

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace novra::turns
