/*
 * Serves the front end compiled into the program. A request path is normalised and tried as
 * several keys. Each key is looked up in the generated open-addressing slots. The matching entry's
 * Brotli stream is decompressed into a buffer of the size recorded at build time, and its content
 * type is picked from the extension. For HTML pages, the built-in content security policy is
 * extended with that page's inline-script hashes. A missing file or a damaged stream becomes a 404
 * or 500 response instead of an error.
 */
#include "context/frontend_table.hpp"

#include <brotli/decode.h>

#include "context/config.hpp"
#include "context/frontend_generated.hpp"

namespace novra::context {

namespace gen = generated;

// Linear probing from hash & mask, which works because kSlotCount is a power of two. An empty slot
// (-1) ends the search, since the key could not sit beyond the first gap in its probe run. The
// probe count bounds the loop, so even a table with no empty slot ends after kSlotCount steps.
const FrontendFile* find_frontend_file(std::string_view key) {
  const std::size_t mask = gen::kSlotCount - 1;
  for (std::size_t i = gen::key_hash(key) & mask, probes = 0; probes < gen::kSlotCount;
       i = (i + 1) & mask, ++probes) {
    const std::int32_t idx = gen::kSlots[i];
    if (idx < 0) return nullptr;
    if (gen::kFiles[idx].key == key) return &gen::kFiles[idx];
  }
  return nullptr;
}

std::span<const FrontendFile> frontend_files() { return {gen::kFiles, gen::kFileCount}; }

// Linear scan over the page table, where the first matching key wins. An unknown key gives an
// empty span, which page_content_security_policy treats as "no extra hashes".
std::span<const std::string_view> page_script_hashes(std::string_view key) {
  for (std::size_t i = 0; i < gen::kPageHashCount; ++i)
    if (gen::kPageHashes[i].key == key) return {gen::kPageHashes[i].hashes, gen::kPageHashes[i].count};
  return {};
}

// The length is assumed, not stored: kIconSize squared pixels at four bytes each (RGBA).
std::span<const std::uint8_t> generated_window_icon_rgba() {
  return {gen::kWindowIcon, static_cast<std::size_t>(kIconSize * kIconSize * 4)};
}

Result<std::string> decompress_frontend_file(const FrontendFile& file) {
  std::string out(file.size, '\0');
  std::size_t out_size = out.size();
  // One call: the decompressed size is known from the build, so the output
  // buffer is allocated once and a stream that does not fill it exactly is
  // rejected as damaged.
  const BrotliDecoderResult r = BrotliDecoderDecompress(
      file.compressed.size(), file.compressed.data(), &out_size,
      reinterpret_cast<std::uint8_t*>(out.data()));
  // The decoder reports in out_size how many bytes it wrote, so a stream that ends short of the
  // recorded size is rejected even when the decoder itself succeeds.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != file.size)
    return fail("Встроенный файл повреждён: " + std::string(file.key));
  return out;
}

// The extension counts only when the last dot comes after the last slash. For "/assets.v2/app" the
// dot at 7 is before the slash at 10, so the file is served as octet-stream. The match is
// case-sensitive, so "PNG" also falls through.
std::string_view frontend_content_type(std::string_view key) {
  const auto slash = key.rfind('/');
  const auto dot = key.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  const std::string_view ext = key.substr(dot + 1);
  struct Row { std::string_view ext, type; };
  // Module scripts and workers are refused by the web view under any type
  // other than a JavaScript one, so .mjs must not fall through.
  static constexpr Row kTypes[] = {
      {"html", "text/html"},       {"js", "text/javascript"},  {"mjs", "text/javascript"},
      {"css", "text/css"},         {"json", "application/json"}, {"wasm", "application/wasm"},
      {"png", "image/png"},        {"svg", "image/svg+xml"},   {"ico", "image/x-icon"},
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},     {"webp", "image/webp"},
      {"woff2", "font/woff2"},     {"woff", "font/woff"},      {"ttf", "font/ttf"},
      {"otf", "font/otf"},         {"txt", "text/plain"},      {"map", "application/json"},
  };
  for (const Row& r : kTypes)
    if (r.ext == ext) return r.type;
  return "application/octet-stream";
}

// Each hash is inserted with a leading space right after the "script-src 'self' blob:" prefix, for
// example "script-src 'self' blob: h1 h2 …". If the policy does not contain that prefix, it is
// returned unchanged.
std::string page_content_security_policy(std::string_view key) {
  std::string csp(content_security_policy());
  const auto hashes = page_script_hashes(key);
  if (hashes.empty()) return csp;
  std::string extra;
  for (std::string_view h : hashes) {
    extra += ' ';
    extra += h;
  }
  static constexpr std::string_view kScriptSrc = "script-src 'self' blob:";
  const auto at = csp.find(kScriptSrc);
  if (at != std::string::npos) csp.insert(at + kScriptSrc.size(), extra);
  return csp;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' followed by two hex digits becomes one byte. A '%' too near the end or followed by non-hex
// is kept literally, and '+' is not turned into a space.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

// Example: "/settings/?tab=2" becomes "settings". The keys tried are "/settings",
// "/settings.html", "/settings/index.html", and finally "/index.html". "/" reduces to
// "index.html". The trailing slash is stripped before decoding, so an encoded "%2F" at the end
// stays. A 404 is returned only when "/index.html" itself is absent.
FrontendResponse serve_frontend_request(std::string_view path) {
  // A query or fragment never names a file.
  if (const auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string p = percent_decode(path);
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  if (p.empty()) p = "index.html";

  const FrontendFile* file = nullptr;
  for (const std::string& candidate :
       {"/" + p, "/" + p + ".html", "/" + p + "/index.html", std::string("/index.html")}) {
    if ((file = find_frontend_file(candidate))) break;
  }
  FrontendResponse resp;
  if (!file) {
    resp.status = 404;
    resp.content_type = "text/plain";
    resp.body = "not found";
    return resp;
  }
  auto body = decompress_frontend_file(*file);
  if (!body) {
    resp.status = 500;
    resp.content_type = "text/plain";
    resp.body = body.error();
    return resp;
  }
  // The key is the entry that answered, which after the fallback may be "/index.html" rather than
  // the requested path.
  resp.key = std::string(file->key);
  resp.body = std::move(*body);
  resp.content_type = std::string(frontend_content_type(file->key));
  if (resp.content_type == "text/html") resp.csp = page_content_security_policy(file->key);
  return resp;
}

}  // namespace novra::context
