// UTF-8 decoding steps shared by the JSON reader and writer (internal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// How many of the 16 bytes at p (p at the start of a character) are plain
// text: ASCII that needs no escape, and whole two-byte sequences (the
// letters of Cyrillic, Greek, Hebrew, Arabic ... text). 16 when all are;
// otherwise the index of the first character that needs a closer look.
inline std::size_t plain_prefix16(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  auto below = [&](int b) { return _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(b))); };
  auto equal = [&](char b) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(b)); };
  // Signed bytes: ASCII is 0..127, the rest negative.
  const __m128i high = below(0);
  const __m128i attention =
      _mm_or_si128(_mm_andnot_si128(high, below(0x20)), _mm_or_si128(equal('"'), equal('\\')));
  const __m128i lead2 = _mm_andnot_si128(below(0xC2 - 256), below(0xE0 - 256));  // C2..DF
  const __m128i cont = below(0xC0 - 256);                                          // 80..BF
  const unsigned a = static_cast<unsigned>(_mm_movemask_epi8(attention));
  const unsigned h = static_cast<unsigned>(_mm_movemask_epi8(high));
  const unsigned l = static_cast<unsigned>(_mm_movemask_epi8(lead2));
  const unsigned c = static_cast<unsigned>(_mm_movemask_epi8(cont));
  // Every continuation right after a lead and nowhere else; a lead in the
  // last byte would run past the block.
  const unsigned bad = a | (h & ~(l | c)) | (c ^ ((l << 1) & 0xFFFFu)) | (l & 0x8000u);
  if (bad == 0) return 16;
  unsigned j = static_cast<unsigned>(__builtin_ctz(bad));
  // A lead whose continuation is missing is where the look must start.
  if (j > 0 && ((l >> (j - 1)) & 1u)) --j;
  return j;
}
#endif

// The first index from i on whose byte needs a JSON reader's or writer's
// attention: a quote, a backslash, a control character, or the start of a
// sequence that is not valid UTF-8 (decode tells its length); n when there
// is none. Everything before it is plain text that is copied as it is.
inline std::size_t plain_run(const unsigned char* p, std::size_t i, std::size_t n) {
  while (i < n) {
#if defined(__SSE2__)
    if (i + 16 <= n) {
      std::size_t k = plain_prefix16(p + i);
      i += k;
      if (k == 16) continue;
    } else if (i + 8 <= n && plain_word(p + i)) {
      i += 8;
      continue;
    }
#else
    if (i + 8 <= n && plain_word(p + i)) {
      i += 8;
      continue;
    }
#endif
    unsigned char c = p[i];
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\') return i;
      ++i;
    } else {
      Step s = decode(p + i, n - i);
      if (!s.valid) return i;
      i += s.length;
    }
  }
  return n;
}

}  // namespace novra::model::utf8
