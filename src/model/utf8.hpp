// UTF-8 decoding steps shared by the JSON reader and writer (internal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace novra::model::utf8 {

// Result of decoding one sequence starting at a non-ASCII lead byte.
struct Step {
  std::size_t length;  // bytes taken: the whole sequence, or the maximal
                       // invalid prefix (at least 1) when `valid` is false
  bool valid;
};

// Decodes the sequence at p (p[0] >= 0x80), reading at most n bytes.
// Follows the Unicode rules: no overlong forms, no surrogates, at most
// U+10FFFF.
inline Step decode(const unsigned char* p, std::size_t n) {
  unsigned char c = p[0];
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  if (n < 2 || p[1] < lo || p[1] > hi) return {1, false};
  for (std::size_t i = 2; i < len; ++i) {
    if (i >= n || (p[i] & 0xC0) != 0x80) return {i, false};
  }
  return {len, true};
}

// True when the 8 bytes at p are all ASCII and none is '"', '\\' or a control
// character: the common case that both the reader and the writer skip over
// a word at a time.
inline bool plain_word(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto has_byte = [&](std::uint64_t b) {
    std::uint64_t x = w ^ (ones * b);
    return (x - ones) & ~x & highs;
  };
  std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return ((w & highs) | below_space | has_byte('"') | has_byte('\\')) == 0;
}

}  // namespace novra::model::utf8
