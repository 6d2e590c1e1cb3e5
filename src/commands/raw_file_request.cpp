#include "commands/raw_file_request.hpp"

#include <cstdint>

namespace novra::commands {

namespace {

constexpr const char* kNotBytes = "Файл пришёл не байтами";
constexpr const char* kNoName = "Нет имени файла";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

Result<std::string> raw_upload_file_name(const Request& request) {
  if (!request.bytes) return fail(kNotBytes);
  auto header = request.header("x-file-name");
  if (!header) return fail(kNoName);
  for (char c : *header) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 32 && u <= 126))) return fail(kNoName);
  }
  std::string name;
  name.reserve(header->size());
  for (std::size_t i = 0; i < header->size(); ++i) {
    char c = (*header)[i];
    if (c != '%') {
      name += c;
      continue;
    }
    if (i + 2 >= header->size()) return fail(kNoName);  // fewer than two characters after "%"
    int hi = hex_digit((*header)[i + 1]);
    int lo = hex_digit((*header)[i + 2]);
    if (hi < 0 || lo < 0) return fail(kNoName);
    name += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (!valid_utf8(name)) return fail(kNoName);
  return name;
}

}  // namespace novra::commands
