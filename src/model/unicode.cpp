/*
 * Implements the text rules over raw bytes. valid_run_end finds where valid UTF-8 stops: it skips
 * ASCII eight bytes at a time and hands each non-ASCII sequence to utf8::decode. char_at reads one
 * character, or one invalid stretch, at a position. The other functions walk the text by char_at
 * lengths or by valid runs, so an invalid stretch always moves as one unit that is replaced,
 * copied, counted or turned into '_' whole. Letter and case questions go to GLib, which is handed
 * only valid runs, one valid character or a code point no higher than U+10FFFF.
 */
#include "model/unicode.hpp"

#include <glib.h>

#include <cstdint>
#include <cstring>

#include "model/utf8.hpp"

namespace novra::model {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementText = "\xEF\xBF\xBD";

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// True when the 8 bytes at p are all ASCII: long runs of plain text are
// skipped a word at a time (histories of many megabytes are checked whole).
bool ascii_word(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  // Each byte's top bit is masked: any byte of 0x80 or above leaves a bit set, so zero means all
  // eight are ASCII.
  return (w & 0x8080808080808080ULL) == 0;
}

// The end of the valid UTF-8 that starts at `i`: the first byte of a stretch
// that is not UTF-8, or text.size().
std::size_t valid_run_end(std::string_view text, std::size_t i) {
  const unsigned char* p = bytes_of(text);
  const std::size_t n = text.size();
  while (i < n) {
    while (i + 8 <= n && ascii_word(p + i)) i += 8;
    if (i >= n) break;
    // ASCII bytes before a non-ASCII one in the same word, or in a tail shorter than eight bytes,
    // are passed one at a time.
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    utf8::Step s = utf8::decode(p + i, n - i);
    // The start of the invalid stretch is returned, not its end; callers step over it with
    // char_at's length.
    if (!s.valid) return i;
    i += s.length;
  }
  return n;
}

// The start of the last character of a non-empty text that ends in valid
// UTF-8, or npos when its last byte belongs to a stretch that is not UTF-8.
// A valid sequence begins at the nearest byte that is not a continuation
// byte, so at most three steps back decide it.
std::size_t last_char_start(std::string_view text) {
  const unsigned char* p = bytes_of(text);
  std::size_t start = text.size() - 1;
  if (p[start] < 0x80) return start;
  while (start > 0 && text.size() - start < 4 && (p[start] & 0xC0) == 0x80) --start;
  // Example: for "a\xD0\xB0" start moves from 2 back to 1, char_at reads a valid two-byte
  // character there, and 1 + 2 reaches the end, so 1 is returned.
  TextChar c = char_at(text, start);
  // A valid character that ends before the text does means the last bytes are stray continuation
  // bytes, which gives npos.
  return c.valid && start + c.length == text.size() ? start : std::string_view::npos;
}

}  // namespace

TextChar char_at(std::string_view text, std::size_t i) {
  const unsigned char* p = bytes_of(text) + i;
  if (p[0] < 0x80) return {p[0], 1, true};
  utf8::Step s = utf8::decode(p, text.size() - i);
  // The stretch keeps decode's length, so callers skip exactly its bytes.
  if (!s.valid) return {kReplacement, s.length, false};
  // The lead byte keeps its low 7 - length bits, and each continuation adds six: D0 B0 gives (0xD0
  // & 0x1F) << 6 | 0x30 = 0x430.
  char32_t cp = p[0] & (0xFF >> (s.length + 1));
  for (std::size_t k = 1; k < s.length; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return {cp, s.length, true};
}

bool is_valid_utf8(std::string_view bytes) { return valid_run_end(bytes, 0) == bytes.size(); }

std::string lossy_utf8(std::string_view bytes) {
  std::size_t run_end = valid_run_end(bytes, 0);
  // Fully valid input is copied whole, with no piecewise build.
  if (run_end == bytes.size()) return std::string(bytes);
  std::string out;
  // The result can outgrow the input because each replacement takes three bytes, even for a
  // one-byte stretch.
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    out.append(bytes.substr(i, run_end - i));
    if (run_end == bytes.size()) break;
    out.append(kReplacementText);
    // Example: "a\xE2\x82b" appends "a" and one replacement, skips the two-byte stretch to reach
    // 3, then appends "b".
    i = run_end + char_at(bytes, run_end).length;
    run_end = valid_run_end(bytes, i);
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  // An invalid stretch counts as one character, so "a\xE2\x82b" gives 3.
  for (std::size_t i = 0; i < text.size(); ++count) i += char_at(text, i).length;
  return count;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  // n = 0 gives the empty text; an invalid stretch is taken whole as one character.
  for (std::size_t k = 0; k < n && i < text.size(); ++k) i += char_at(text, i).length;
  return std::string(text.substr(0, i));
}

bool is_letter_or_digit(char32_t c) {
  // ASCII uses GLib's locale-independent test; code points past U+10FFFF are refused before the
  // gunichar cast.
  if (c < 0x80) return g_ascii_isalnum(static_cast<char>(c));
  if (c > 0x10FFFF) return false;
  return g_unichar_isalnum(static_cast<gunichar>(c));
}

bool is_unicode_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  // One comparison rejects the rest of ASCII and everything below U+0085.
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_end(std::string_view text) {
  while (!text.empty()) {
    std::size_t start = last_char_start(text);
    // Each pass drops one trailing space character; an invalid last stretch (npos) or any
    // non-space ends the loop.
    if (start == std::string_view::npos || !is_unicode_space(char_at(text, start).code)) break;
    text = text.substr(0, start);
  }
  return text;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    TextChar c = char_at(text, begin);
    // An invalid stretch is never space, so leading trimming stops at it.
    if (!c.valid || !is_unicode_space(c.code)) break;
    begin += c.length;
  }
  return trim_unicode_end(text.substr(begin));
}

bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

std::string upper_first(std::string_view text) {
  if (text.empty()) return {};
  TextChar c = char_at(text, 0);
  // An invalid first stretch is returned untouched rather than handed to GLib.
  if (!c.valid) return std::string(text);
  // Only the first character's bytes are upper-cased, and the result may take more bytes than
  // c.length.
  gchar* up = g_utf8_strup(text.data(), static_cast<gssize>(c.length));
  std::string out(up);
  // GLib allocates the result, so it is copied into out before being freed.
  g_free(up);
  out.append(text.substr(c.length));
  return out;
}

std::string to_lower_full(std::string_view text) {
  // GLib needs valid UTF-8: lower-case valid runs, keep the other bytes.
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = valid_run_end(text, i);
    // end equals i when the text at i begins with an invalid stretch; then nothing is lowered and
    // only the stretch is copied below.
    if (end > i) {
      gchar* low = g_utf8_strdown(text.data() + i, static_cast<gssize>(end - i));
      out.append(low);
      g_free(low);
    }
    if (end == text.size()) break;
    // The invalid stretch is copied byte for byte, and the scan resumes right after it.
    std::size_t len = char_at(text, end).length;
    out.append(text.substr(end, len));
    i = end + len;
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string drop_bidi_controls(std::string_view text) {
  auto is_control = [](char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F ||
           c == 0x061C;
  };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    TextChar c = char_at(text, i);
    // Only valid characters are tested against the list; invalid stretches are kept whole.
    if (!(c.valid && is_control(c.code))) out.append(text.substr(i, c.length));
    i += c.length;
  }
  return out;
}

std::string safe_file_stem(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  std::size_t i = 0;
  while (i < key.size()) {
    TextChar c = char_at(key, i);
    // An invalid stretch yields one '_' whatever its byte length, so the stem keeps the key's
    // character count: "a.é\xFF" gives "a_é_".
    if (c.valid && (c.code == '-' || is_letter_or_digit(c.code))) out.append(key.substr(i, c.length));
    else out.push_back('_');
    i += c.length;
  }
  return out;
}

std::string_view count_word(std::uint64_t n, std::string_view one, std::string_view few, std::string_view many) {
  const std::uint64_t last = n % 10, last_two = n % 100;
  // Example: n = 21 has last 1 and last_two 21, so one; n = 112 has last 2 but last_two 12, so
  // many; n = 0 gives many.
  if (last == 1 && last_two != 11) return one;
  if (last >= 2 && last <= 4 && (last_two < 12 || last_two > 14)) return few;
  return many;
}

}  // namespace novra::model
