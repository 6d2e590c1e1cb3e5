// Standard Base64 (alphabet A-Z a-z 0-9 + /, "=" padding) as the window
// sends files and pictures and reads them back.
#pragma once

#include <string>
#include <string_view>

#include "result.hpp"

namespace novra::files {

// The Base64 text of the bytes.
std::string base64_encode(std::string_view bytes);

// Strict decoding: only the alphabet, canonical "=" padding required (the
// length is a multiple of four), and no stray bits in the last character.
// The error is an English description of the first fault, with its offset.
Result<std::string> base64_decode(std::string_view text);

// What the window hands over: a whole data URL ("data:...;base64,XXXX") or
// bare Base64. Only the text after the first "base64," is decoded when the
// marker occurs. Errors: "Не удалось декодировать base64: {}".
Result<std::string> decode_base64_payload(std::string_view text);

}  // namespace novra::files
