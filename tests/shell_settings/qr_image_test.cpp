/*
 * Checks qr_png_base64, which turns a text into a base64-encoded PNG of its QR code, by undoing
 * both layers with OpenSSL and libpng and measuring the picture. base64_decode and decode_png do
 * the undoing. Picture keeps one gray byte per pixel, row by row, for at() to sample. The tests
 * pin the picture size for chosen text lengths, the quiet zone and the first finder module,
 * numeric mode for digits, the length limit, and that arbitrary bytes still encode.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <png.h>

#include <cstring>
#include <string>
#include <vector>

#include "shell/qr_image.hpp"

namespace novra {
namespace {

// EVP_DecodeBlock counts each "=" of padding as a decoded zero byte, so those bytes are taken off:
// "QQ==" gives 3, less 2 for padding, leaving 1. Input it rejects gives an empty vector.
std::vector<unsigned char> base64_decode(const std::string& text) {
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

struct Picture {
  unsigned width = 0;
  unsigned height = 0;
  png_uint_32 format = 0;
  std::vector<unsigned char> gray;
  unsigned char at(unsigned x, unsigned y) const { return gray[y * width + x]; }
};

// The file's own format is recorded first, and then libpng is asked for 8-bit gray. On any failure
// width and height stay 0, which the tests read as no picture.
Picture decode_png(const std::vector<unsigned char>& png) {
  Picture p;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return p;
  p.format = image.format;
  image.format = PNG_FORMAT_GRAY;
  p.gray.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, p.gray.data(), 0, nullptr)) return p;
  p.width = image.width;
  p.height = image.height;
  return p;
}

// Side of the picture for a text of `len` lower-case letters, by version:
// modules n, module size ceil(320 / (n + 8)).
TEST(QrPngBase64, SmallestVersionAndModuleSize) {
  struct Case {
    std::size_t len;
    unsigned side;
    unsigned module;
  };
  // Worked for version 1: 21 + 8 = 29 modules across including the quiet zone, ceil(320 / 29) = 12
  // pixels each, so 29 * 12 = 348; version 40 gives 185 * 2 = 370.
  const Case cases[] = {
      {1, 348, 12},    // version 1: 21 modules
      {14, 348, 12},   // still version 1
      {15, 330, 10},   // version 2: 25 modules
      {26, 330, 10},
      {2331, 370, 2},  // version 40: 177 modules, the most byte data at level M
  };
  for (const auto& c : cases) {
    auto b64 = qr_png_base64(std::string(c.len, 'q'));
    ASSERT_TRUE(b64.has_value()) << c.len << ": " << b64.error();
    auto bytes = base64_decode(*b64);
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(0, std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8));
    Picture p = decode_png(bytes);
    EXPECT_EQ(p.width, c.side) << c.len;
    EXPECT_EQ(p.height, c.side) << c.len;
    EXPECT_EQ(p.format, static_cast<png_uint_32>(PNG_FORMAT_GRAY)) << c.len;
    // A wrong size would make the pixel checks below index outside the picture, so they are
    // skipped.
    if (p.width != c.side) continue;
    // Quiet zone white; the finder pattern's corner module black and filled
    // as a whole square; the ring inside it white.
    const unsigned q = 4 * c.module;
    // q is the four-module quiet zone in pixels, so pixel q is the first one of the finder
    // pattern.
    EXPECT_EQ(p.at(0, 0), 255);
    EXPECT_EQ(p.at(q - 1, q - 1), 255);
    EXPECT_EQ(p.at(q, q), 0);
    EXPECT_EQ(p.at(q + c.module - 1, q + c.module - 1), 0);
    EXPECT_EQ(p.at(q + c.module, q + c.module), 255);
    EXPECT_EQ(p.at(c.side - 1, c.side - 1), 255);
  }
}

TEST(QrPngBase64, DigitsUseTheDenserNumericMode) {
  // 34 digits fit version 1 at level M only in numeric mode.
  auto b64 = qr_png_base64(std::string(34, '7'));
  ASSERT_TRUE(b64.has_value());
  // 348 pixels is the version 1 size from the table above.
  EXPECT_EQ(decode_png(base64_decode(*b64)).width, 348u);
}

TEST(QrPngBase64, Failures) {
  // This is one character past the 2331 that still fit version 40 above.
  auto too_long = qr_png_base64(std::string(2332, 'q'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), "Не удалось сгенерировать QR: data too long");
}

TEST(QrPngBase64, ArbitraryBytesAndEmptyText) {
  // The texts are a link-like text, an embedded NUL byte, Cyrillic UTF-8 and the empty string.
  // Only the base64 alphabet and a decodable picture are checked.
  for (std::string text : {std::string("novra://connect/eyJ1cmwiOiJodHRwczovL2EifQ"),
                           std::string("a\0b", 3), std::string("Привет, мир"), std::string()}) {
    auto b64 = qr_png_base64(text);
    ASSERT_TRUE(b64.has_value()) << b64.error();
    EXPECT_EQ(b64->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_GT(decode_png(base64_decode(*b64)).width, 0u);
  }
}

}  // namespace
}  // namespace novra
