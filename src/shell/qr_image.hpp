// QR code pictures for the pairing and connection cards.
#pragma once

#include <string>
#include <string_view>

#include "result.hpp"

namespace novra {

// The UTF-8 bytes of `text` as a QR code (error correction M, the smallest of
// versions 1-40 that holds it, automatic segment modes), drawn as an 8-bit
// greyscale PNG about 320 pixels wide: a 4-module white quiet zone, black
// modules of ceil(320 / (n + 8)) pixels. Returned as standard Base64, ready
// for "data:image/png;base64,". Errors: "Не удалось сгенерировать QR: {}"
// ("data too long" when version 40 cannot hold the text) and
// "Не удалось закодировать PNG: {}". Keeps no state; any thread may call it.
Result<std::string> qr_png_base64(std::string_view text);

}  // namespace novra
