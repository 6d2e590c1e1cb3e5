/*
 * Formats name_hash of the bytes as sixteen lower-case hex digits, filled from the last digit
 * backwards.
 */
#include "model/name_hash.hpp"

namespace novra::model {

std::string name_hash_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::uint64_t h = name_hash(bytes);
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = kDigits[h & 15];
  return out;
}

}  // namespace novra::model
