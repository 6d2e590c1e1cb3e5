/*
 * Splits printed text into lines, parses decimal numbers strictly and formats a Unix time as local
 * time. Lines come back as views into the caller's text, except from last_lines, which copies them
 * into strings.
 */
#include "model/printed_text.hpp"

#include <charconv>

namespace novra::model {

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // Stopping once start reaches the end is why a final line feed adds no empty line; an empty text
  // gives no lines at all.
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // A carriage return is cut only before a line feed: "a\r\nb\r" gives "a" and "b\r".
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::vector<std::string> last_lines(std::string_view text, std::size_t count) {
  auto lines = split_lines(text);
  // A count of 0 gives no lines; a count above the number of lines gives all of them.
  auto from = lines.size() > count ? lines.end() - static_cast<std::ptrdiff_t>(count) : lines.begin();
  return {from, lines.end()};
}

std::string_view first_line(std::string_view s) {
  size_t nl = s.find('\n');
  if (nl == std::string_view::npos) return s;
  auto line = s.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<uint32_t> parse_u32(std::string_view s) {
  // from_chars takes no sign, so a leading plus is removed here; a minus still fails the parse.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> parse_i64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Rejects a second sign: without this check, "+-5" would parse as -5.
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
  if (!::localtime_r(&t, &tm)) return std::nullopt;
  char buf[64];
  // strftime returns 0 when the text does not fit the buffer.
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  if (n == 0) return std::nullopt;
  return std::string(buf, n);
}

}  // namespace novra::model
