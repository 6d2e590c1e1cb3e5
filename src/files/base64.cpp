/*
 * Encodes bytes as standard Base64 and decodes it back strictly, using one 64-character alphabet
 * and a reverse lookup table built from it at compile time. Decoding first validates every symbol,
 * the length and the padding, and only then produces bytes, six bits per symbol. At the end it
 * rejects non-zero leftover bits. decode_base64_payload strips a data-URL prefix and wraps any
 * failure in the window's Russian error text.
 */
#include "files/base64.hpp"

#include <array>
#include <cstdint>

namespace novra::files {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte maps to -1 except the 64 alphabet characters, which map to their index; '=' also
// stays -1, so padding has to be cut off before the lookup.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

std::string at(std::size_t offset) { return " at offset " + std::to_string(offset); }

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  // Each full group of three bytes becomes four symbols, six bits apiece from the 24-bit value.
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // Example: 4 input bytes make one full group and a rest of 1, giving 4 + 4 = 8 characters, the
  // last two "==".
  std::size_t rest = bytes.size() - i;
  // One leftover byte carries 8 bits, written as two symbols (12 bits, the low four zero) followed
  // by "==".
  if (rest == 1) {
    std::uint32_t v = byte(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    // Two leftover bytes carry 16 bits, written as three symbols (18 bits) and one "=".
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  // Find where padding starts; everything before it must be the alphabet.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::size_t body = text.size() - pad;
  // The symbols are checked before the length, so a misplaced "=" inside the text is reported as
  // an invalid symbol with its offset.
  for (std::size_t i = 0; i < body; ++i)
    if (kTable[static_cast<unsigned char>(text[i])] < 0) return fail("Invalid symbol " + std::to_string(static_cast<int>(static_cast<unsigned char>(text[i]))) + at(i));
  if (text.size() % 4 != 0) return fail("Invalid padding: the length " + std::to_string(text.size()) + " is not a multiple of 4");
  if (pad > 0 && body % 4 < 2) return fail("Invalid padding" + at(body));

  std::string out;
  out.reserve(body / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  // acc is never masked; older bits shift out of the 32-bit value, which is harmless because only
  // the bits just above `bits` are read.
  for (std::size_t i = 0; i < body; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(kTable[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // Bits left over must be zero, or the text is not the canonical form.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail("Invalid last symbol" + at(body - 1) + ": trailing bits are not zero");
  return out;
}

// Only the text after the first "base64," is decoded; anything before it is dropped unchecked, so
// "data:image/png;base64,AAAA" decodes "AAAA".
Result<std::string> decode_base64_payload(std::string_view text) {
  constexpr std::string_view kMarker = "base64,";
  if (auto pos = text.find(kMarker); pos != std::string_view::npos) text.remove_prefix(pos + kMarker.size());
  auto decoded = base64_decode(text);
  if (!decoded) return fail("Не удалось декодировать base64: " + decoded.error());
  return decoded;
}

}  // namespace novra::files
