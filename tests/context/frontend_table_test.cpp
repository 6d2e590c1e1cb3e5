// The embedded front end as the web views see it: lookups, the fallback to
// the main page, content types, the policy header and the stored bytes.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "context/config.hpp"
#include "context/frontend_table.hpp"

using namespace novra::context;

namespace {

// Reads the build output file for a table key, dropping the key's leading slash so the path joins
// under frontend/dist. A missing file yields an empty string rather than an exception, so the
// comparison fails instead of aborting the loop.
std::string read_dist(const std::string& key) {
  const std::filesystem::path path = std::filesystem::path(NOVRA_SOURCE_DIR) / "frontend" / "dist" / key.substr(1);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(FrontendTable, EveryEntryDecompressesToTheBuildOutput) {
  ASSERT_FALSE(frontend_files().empty());
  for (const FrontendFile& f : frontend_files()) {
    SCOPED_TRACE(std::string(f.key));
    // Looking up each entry's own key must return that very entry; a duplicate key would make the
    // later copy fail here.
    ASSERT_EQ(find_frontend_file(f.key), &f);
    auto bytes = decompress_frontend_file(f);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    // The stored size is the uncompressed length, checked before the byte-for-byte comparison with
    // the build output.
    EXPECT_EQ(bytes->size(), f.size);
    EXPECT_EQ(*bytes, read_dist(std::string(f.key)));
  }
}

// Keys match exactly: there is no added leading slash, no case folding, no extension guessing and
// no directory entries. Those fallbacks belong to serve_frontend_request, not to the table lookup.
TEST(FrontendTable, LookupIsByExactKey) {
  EXPECT_NE(find_frontend_file("/index.html"), nullptr);
  EXPECT_NE(find_frontend_file("/pill.html"), nullptr);
  for (const char* miss : {"index.html", "/INDEX.HTML", "/index.htm", "", "/", "/assets"})
    EXPECT_EQ(find_frontend_file(miss), nullptr) << miss;
}

TEST(FrontendTable, DamagedStreamIsAnError) {
  const FrontendFile* real = find_frontend_file("/index.html");
  ASSERT_NE(real, nullptr);
  std::vector<std::uint8_t> broken(real->compressed.begin(), real->compressed.end());
  // Halving the compressed stream makes it incomplete, so decompression must fail, and the error
  // text must name the file's key.
  broken.resize(broken.size() / 2);
  FrontendFile damaged{real->key, broken, real->size};
  auto r = decompress_frontend_file(damaged);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("/index.html"), std::string::npos);
}

// Every row answers 200. The query and fragment are stripped, percent escapes are decoded, one
// trailing slash is removed and .html is tried. Any path still unknown falls back to the main page
// instead of giving a 404.
TEST(FrontendServing, PathsResolveWithFallbacks) {
  struct Case { const char* path; const char* key; };
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/pill.html", "/pill.html"},
      {"/pill", "/pill.html"},          // path + ".html"
      {"/pill/", "/pill.html"},         // one trailing slash removed
      {"/settings", "/index.html"},     // unknown: the main page
      {"/deep/route/x", "/index.html"},
      {"/%70ill.html", "/pill.html"},   // percent-escapes decoded
      {"/pill.html?x=1#y", "/pill.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FrontendResponse r = serve_frontend_request(c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.key, c.key);
  }
}

TEST(FrontendServing, ContentTypesByExtension) {
  struct Case { const char* key; const char* type; };
  const Case cases[] = {
      {"/index.html", "text/html"},        {"/a/b.js", "text/javascript"},
      {"/w.min.mjs", "text/javascript"},   {"/s.css", "text/css"},
      {"/d.wasm", "application/wasm"},     {"/logo.png", "image/png"},
      {"/fonts/Inter-400-latin.woff2", "font/woff2"},
      {"/pdfjs/cmaps/UniGB-UCS2-H.bcmap", "application/octet-stream"},
      {"/pdfjs/.version", "application/octet-stream"},
      {"/dir.v2/LICENSE", "application/octet-stream"},
  };
  // Only the last extension of the file name counts, so .min.mjs is script. A dot in a folder
  // name, a name that starts with a dot, or an unknown extension all give the octet-stream
  // default.
  for (const Case& c : cases) EXPECT_EQ(frontend_content_type(c.key), c.type) << c.key;
  for (const FrontendFile& f : frontend_files()) {
    if (std::string_view(f.key).ends_with(".js")) {
      EXPECT_EQ(serve_frontend_request(f.key).content_type, "text/javascript");
      // The policy header goes on pages; scripts are served without one.
      EXPECT_TRUE(serve_frontend_request(f.key).csp.empty());
    }
  }
}

TEST(FrontendServing, PagesCarryThePolicyWithTheirScriptHashes) {
  const std::string base(content_security_policy());
  // Pins the length of the base policy, so any edit to it has to be acknowledged here.
  EXPECT_EQ(base.size(), 489u);

  FrontendResponse pill = serve_frontend_request("/pill.html");
  EXPECT_EQ(pill.csp, base);  // no inline script, nothing added

  FrontendResponse index = serve_frontend_request("/");
  auto hashes = page_script_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 2u);  // the first calls' script and the theme script
  for (std::string_view h : hashes) EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='")) << h;
  EXPECT_NE(hashes[0], hashes[1]);
  // The page's hashes are inserted into script-src after 'self' blob:, each preceded by one space,
  // in the order page_script_hashes returns them.
  EXPECT_NE(index.csp.find("script-src 'self' blob: " + std::string(hashes[0]) + " " + std::string(hashes[1]) + ";"),
            std::string::npos);
  // Styles keep 'unsafe-inline' untouched: a hash there would disable it.
  EXPECT_NE(index.csp.find("style-src 'self' 'unsafe-inline';"), std::string::npos);
  // Worked length: a hash such as 'sha256-…=' is 53 characters (8 for the prefix, 44 for the
  // base64 and 1 for the closing quote). With a base of 489 the index policy is therefore 489 + 2
  // + 53 + 53 = 597.
  EXPECT_EQ(index.csp.size(), base.size() + 2 + hashes[0].size() + hashes[1].size());
}

// Pins the built-in main window record, the icon byte count, the number of bundle icons and the
// updater settings, so any configuration change must update these values.
TEST(BuiltInConfiguration, MainWindowAndIcon) {
  const WindowRecord& w = main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "NOVRA Raveve");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 820);
  EXPECT_EQ(w.min_width, 800);
  EXPECT_EQ(w.min_height, 640);
  EXPECT_EQ(w.additional_browser_args.size(), 202u);
  EXPECT_EQ(default_window_icon_rgba().size(), 4096u);
  EXPECT_EQ(bundle_icons().size(), 5u);
  const std::string updater(updater_settings_json());
  // The manifest path must be followed directly by another https endpoint in the same list, so the
  // order of the endpoints matters.
  EXPECT_NE(updater.find("/dl/novra-agents/latest.json\",\"https://"), std::string::npos);
  // The key starts just after the ten characters of "pubkey":" and runs to the next quote; only
  // its length is pinned.
  const auto key_at = updater.find("\"pubkey\":\"") + 10;
  EXPECT_EQ(updater.find('"', key_at) - key_at, 152u);
}
