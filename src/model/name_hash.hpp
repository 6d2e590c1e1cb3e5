// The one 64-bit hash that names things outside the data folder after a
// key: the single-instance guard's folder (after the profile folder) and
// the notification progress tags on the session bus (after the chat key).
// A running instance and a notification server still hold the names an
// earlier run made, so the values must never change.
//
// FNV-1a over the key's bytes: for each byte, XOR it in, then multiply by
// 0x100000001b3 modulo 2^64; the starting value is the application's own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace novra::model {

inline constexpr std::uint64_t kNameHashStart = 0x14650fb0739d0383ull;

// FNV-1a, 64 bits, from `start` (lookup tables shared with a generator pass
// the usual offset basis instead).
constexpr std::uint64_t name_hash(std::string_view bytes, std::uint64_t start = kNameHashStart) {
  std::uint64_t h = start;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

// name_hash as 16 lower-case hexadecimal digits with leading zeros.
std::string name_hash_hex(std::string_view bytes);

}  // namespace novra::model
