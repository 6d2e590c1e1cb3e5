/*
 * Reads the file name of a raw upload. It refuses a request that has no byte body, then takes the
 * "x-file-name" header and allows only tab and printable ASCII in it. It percent-decodes the
 * header into a byte string and requires the result to be UTF-8, failing with kNoName on any bad
 * step.
 */
#include "commands/raw_file_request.hpp"

#include "model/unicode.hpp"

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
    // Example "%41": hi is 4 and lo is 1, so the byte is 4*16+1 = 65. Then i += 2 skips both
    // digits, and the loop's own ++i moves past them.
    name += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // An escape can produce any byte, including ones the ASCII check above refused, so UTF-8
  // validity can only be checked after decoding.
  if (!model::is_valid_utf8(name)) return fail(kNoName);
  return name;
}

}  // namespace novra::commands
