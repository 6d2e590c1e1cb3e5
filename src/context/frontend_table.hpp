// The web front end compiled into the program: one read-only table of files,
// each held as a Brotli stream, and the serving rule the web views and the
// test harness share. Nothing is read from disk to show a window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "result.hpp"

namespace novra::context {

struct FrontendFile {
  std::string_view key;              // "/index.html", "/assets/main-….js"
  std::span<const std::uint8_t> compressed;
  std::size_t size;                  // decompressed size
};

// Constant-time lookup by exact key; nullptr when absent. No allocation.
const FrontendFile* find_frontend_file(std::string_view key);

// Every entry, in key order.
std::span<const FrontendFile> frontend_files();

// 'sha256-…' sources for the inline scripts of one page (empty for a page
// without inline scripts or an unknown key).
std::span<const std::string_view> page_script_hashes(std::string_view key);

// The whole file, decompressed. Fails only on a damaged stream, which is a
// defect of the build.
Result<std::string> decompress_frontend_file(const FrontendFile& file);

// Content type served for a key, by its extension.
std::string_view frontend_content_type(std::string_view key);

// The policy header for one page: the built-in policy with script-src
// extended by that page's inline-script hashes.
std::string page_content_security_policy(std::string_view key);

struct FrontendResponse {
  int status = 200;                  // 200, or 404 when nothing matched
  std::string key;                   // the entry that answered
  std::string body;
  std::string content_type;
  std::string csp;                   // set for pages (.html), empty otherwise
};

// Answers one request of a web view (or the harness) for a path on the
// application's own origin. Unknown paths fall back to the main page, so
// routes the page handles itself still load it.
FrontendResponse serve_frontend_request(std::string_view path);

// Generated with the table.
std::span<const std::uint8_t> generated_window_icon_rgba();

}  // namespace novra::context
