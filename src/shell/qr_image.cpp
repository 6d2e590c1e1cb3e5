#include "shell/qr_image.hpp"

#include <openssl/evp.h>
#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace novra {
namespace {

constexpr int kQuietZone = 4;
constexpr int kTargetPixels = 320;

struct QrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};
using QrPtr = std::unique_ptr<QRcode, QrFree>;

std::string qr_error_text(int err) {
  switch (err) {
    case ERANGE: return "data too long";
    case EINVAL: return "invalid input";
    case ENOMEM: return "out of memory";
    default: return std::strerror(err);
  }
}

Result<QrPtr> encode(std::string_view text) {
  errno = 0;
  QRcode* code = nullptr;
  if (text.empty()) {
    // Both encoders refuse empty input, yet an empty symbol is valid: it
    // is built from an input holding no segment at all.
    QRinput* input = QRinput_new2(0, QR_ECLEVEL_M);
    if (input) {
      code = QRcode_encodeInput(input);
      QRinput_free(input);
    }
  } else if (text.find('\0') == std::string_view::npos) {
    // The string encoder splits the data into numeric, alphanumeric and
    // byte segments where that makes the symbol smaller.
    std::string z(text);
    code = QRcode_encodeString(z.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  } else {
    // A NUL byte would end the string encoder's input early; the data
    // encoder takes the bytes as they are, in one byte segment.
    code = QRcode_encodeData(static_cast<int>(text.size()),
                             reinterpret_cast<const unsigned char*>(text.data()), 0,
                             QR_ECLEVEL_M);
  }
  if (!code) {
    int err = errno ? errno : EINVAL;
    return fail("Не удалось сгенерировать QR: " + qr_error_text(err));
  }
  QrPtr owned(code);
  if (code->version < 1 || code->version > 40)
    return fail("Не удалось сгенерировать QR: " + qr_error_text(ERANGE));
  return owned;
}

std::string base64(const std::vector<unsigned char>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

Result<std::string> qr_png_base64(std::string_view text) {
  QrPtr code = TRY(encode(text));
  const int n = code->width;
  const int s = std::max(1, (kTargetPixels + n + 2 * kQuietZone - 1) / (n + 2 * kQuietZone));
  const int side = (n + 2 * kQuietZone) * s;

  std::vector<unsigned char> pixels(static_cast<std::size_t>(side) * side, 255);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (!(code->data[y * n + x] & 1)) continue;
      for (int py = 0; py < s; ++py) {
        unsigned char* row =
            pixels.data() + static_cast<std::size_t>((y + kQuietZone) * s + py) * side;
        std::memset(row + (x + kQuietZone) * s, 0, static_cast<std::size_t>(s));
      }
    }
  }

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(side);
  image.height = static_cast<png_uint_32>(side);
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // First pass measures, second pass writes.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), side, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return fail("Не удалось закодировать PNG: " + why);
  }
  std::vector<unsigned char> png(size);
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), side, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return fail("Не удалось закодировать PNG: " + why);
  }
  png.resize(size);
  return base64(png);
}

}  // namespace novra
