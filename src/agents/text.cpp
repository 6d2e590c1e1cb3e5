/*
 * Text helpers for the status readers: trimming ASCII whitespace, splitting into lines with CRLF
 * handling, counting and cutting UTF-8 by code points, parsing whole-string integers and
 * formatting a local time. In the UTF-8 helpers each invalid byte counts as one character and is
 * kept as it is.
 */
#include "agents/text.hpp"

#include <charconv>

namespace novra::agents {
namespace {

// Only the six ASCII whitespace bytes count; bytes at or above 0x80 never match, so trimming
// cannot cut into a UTF-8 sequence.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
size_t decode(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t min;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut short by the end of s is invalid.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values past 0x10FFFF and
  // surrogate code points.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return trim_end(s);
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Empty input gives no lines, and a trailing newline adds no empty last line: "a\n" gives one
// line, while "a\n\nb" gives three with an empty middle one.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // A '\r' is dropped only before a '\n', so a final line without a newline keeps its '\r'.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string_view first_line(std::string_view s) {
  size_t nl = s.find('\n');
  if (nl == std::string_view::npos) return s;
  auto line = s.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// n counts code points, so "aé" with n = 1 gives "a"; an invalid byte counts as one and is copied
// unchanged.
std::string utf8_prefix(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    char32_t cp;
    size_t len = decode(s, i, cp);
    i += len ? len : 1;
    ++count;
  }
  return std::string(s.substr(0, i));
}

// Counts the same way as utf8_prefix, so utf8_prefix(s, utf8_length(s)) returns all of s.
size_t utf8_length(std::string_view s) {
  size_t i = 0, count = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t len = decode(s, i, cp);
    i += len ? len : 1;
    ++count;
  }
  return count;
}

std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits: "12x" gives nullopt, and so does a value above UINT32_MAX
  // (result_out_of_range).
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> parse_i64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Rejects a second sign such as "+-5", which from_chars would otherwise read as -5 once the '+'
  // is removed.
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  // Parse with the sign in place so INT64_MIN stays representable.
  std::string text = (neg ? "-" : "") + std::string(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::string> local_time_text(int64_t unix_seconds) {
  // Years beyond four digits are not calendar dates any reader expects.
  if (unix_seconds < -62135596800LL || unix_seconds > 253402300799LL) return std::nullopt;
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // Converts with the process's time zone; a failed conversion gives nullopt.
  if (!::localtime_r(&t, &tm)) return std::nullopt;
  char buf[64];
  // %z writes the offset as ±hhmm without a colon.
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  if (n == 0) return std::nullopt;
  return std::string(buf, n);
}

}  // namespace novra::agents
